#pragma once
// TFastCgiEngine: the engine's side of FastCGI's responder role. Connections and records are
// TFastCgiConnection's; the engine is the handler it runs a request through. One engine serves
// every worker thread of the process at once; a request's connection and variables are kept in
// the serving thread's state, as the ISAPI engine does, and the engine's own fields are set
// before the workers start and only read afterwards.

#include "engine/HttpEng.h"
#include "fastcgi/FastCgiConnection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zd {

// This unit's part of the calling thread's request.
struct FastCgiRequestState {
    TFastCgiConnection* Connection = nullptr;
};

FastCgiRequestState& ThreadFastCgiState() noexcept;

class TFastCgiEngine : public THttpEngine, public TFastCgiHandler {
public:
    explicit TFastCgiEngine(TComponent* owner);

    // The selector's settings record; the engine belongs to `owner`.
    static TFastCgiEngine* CreateWithSettings(TComponent* owner, const TEngineSettings& settings);

    // The core's rule for the body CONTENT_LENGTH announces: read whole before the request
    // runs, none, or refused unread.
    TBodyUse BodyUse(const std::vector<TFcgiPair>& params) override;
    // Runs the core's request on the calling thread; never throws.
    void ServeRequest(TFastCgiConnection& connection) override;
    // The engine log.
    void Log(std::string_view line) noexcept override;

    // The core's form data. Throws EHttpStatusError (400) when the body did not arrive whole:
    // the request was aborted, its connection closed or its stream ended early, so the
    // application must not act on part of a form.
    std::string ReadFormData() override;
    // A body over the read limit is thrown away by the connection as it arrives (BodyUse): the
    // answer goes without waiting for it.
    void DiscardBody(std::int64_t /*length*/) override {}
    // Every FastCGI server reads the status from a "Status:" header line, never from a status
    // line; none is written for 200.
    void WriteStatusLine() override;
    void WriteText(std::string_view text) override;
    void WriteData(const void* buffer, std::int32_t count) override;
    // Body bytes until `count` have arrived or the stream ends: the number read, -1 when nothing
    // could be read because the request was aborted or its connection is gone.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override;
    // The request's PARAMS value: `name` upper-cased with "_" for blanks.
    std::string GetVariable(const std::string& name) const override;
    // True on a thread that serves a FastCGI request.
    bool IsActiveEngine() const override;
};

} // namespace zd
