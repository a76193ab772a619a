#pragma once
// TFastCgiEngine: serves requests that a web server sends over FastCGI connections, in the
// responder role. One engine serves every worker thread of the process at once; each thread serves
// one connection at a time and keeps its request's data in its own thread state, as the ISAPI
// engine does. Nothing of a request is shared between threads; the engine's own fields are set
// before the workers start and only read afterwards.

#include "engine/HttpEng.h"
#include "fastcgi/FastCgiRecord.h"
#include "platform/StreamServer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zd {

// Bounds on what a peer may send, each logged when hit. The defaults leave room for what nginx,
// lighttpd and Apache send for an ordinary request and a 10 MB upload in records of any size.
struct TFastCgiLimits {
    // Bytes of one request's PARAMS stream (its header lines and CGI variables).
    std::size_t MaxParamsBytes = 256 * 1024;
    // Records of one request, of any type: a peer that sends a body one byte per record is
    // stopped long before it costs more than the body would.
    std::size_t MaxRecordsPerRequest = 1'000'000;
    // A connection on which nothing arrives for this long is closed, in a request or between two.
    // Longer than nginx's keepalive_timeout (60 s), so that a web server that keeps connections
    // closes its idle ones itself and the log line is left to peers that stall.
    int IdleTimeoutMs = 75'000;
    // A peer that takes no response bytes for this long is given up.
    int WriteTimeoutMs = 60'000;
    // Body bytes read and thrown away after the response, so that the connection can carry the
    // next request; a longer rest closes the connection instead.
    std::size_t MaxDrainBytes = 64 * 1024 * 1024;
};

class TFastCgiConnection;

// How a connection kept open between requests (FCGI_KEEP_CONN) gives its thread back: a web
// server may hold more idle connections than there are threads, and a new connection waiting on
// the listening socket must not wait for an idle one's time-out. While no request is in flight,
// the connection also watches `ListenFd`; when a connection waits there and `ShouldYield()`
// agrees (no other thread is free to take it), the idle connection is closed.
struct TFastCgiIdleYield {
    int ListenFd = -1;
    std::function<bool()> ShouldYield;
};

// This unit's part of the calling thread's request.
struct FastCgiRequestState {
    TFastCgiConnection* Connection = nullptr;
    std::vector<TFcgiPair> Params;
};

FastCgiRequestState& ThreadFastCgiState() noexcept;

class TFastCgiEngine : public THttpEngine {
public:
    explicit TFastCgiEngine(TComponent* owner);

    // The selector's settings record; the engine belongs to `owner`.
    static TFastCgiEngine* CreateWithSettings(TComponent* owner, const TEngineSettings& settings);

    const TFastCgiLimits& Limits() const noexcept { return FLimits; }
    void SetLimits(const TFastCgiLimits& limits) { FLimits = limits; }
    // What FCGI_GET_VALUES answers for FCGI_MAX_CONNS and FCGI_MAX_REQS: the worker threads.
    int MaxConnections() const noexcept { return FMaxConnections; }
    void SetMaxConnections(int value) noexcept { FMaxConnections = value; }

    // Serves the connection `socket` on the calling thread until the peer closes it, a request
    // without FCGI_KEEP_CONN ends, a bound is hit, or `stop` is raised while no request is in
    // flight. Never throws; every failure is logged.
    void ServeConnection(FileHandle socket, const TStopSignal& stop,
                         const TFastCgiIdleYield* yield = nullptr) noexcept;

    // The core's form data, the body streamed from FCGI_STDIN as it arrives. Throws
    // EHttpStatusError (400) when the body did not arrive whole: the request was aborted, its
    // connection closed or its stream ended early, so the application must not act on part of a
    // form.
    std::string ReadFormData() override;
    // Every FastCGI server reads the status from a "Status:" header line, never from a status
    // line; none is written for 200.
    void WriteStatusLine() override;
    void WriteText(std::string_view text) override;
    void WriteData(const void* buffer, std::int32_t count) override;
    // Body bytes from FCGI_STDIN until `count` have arrived or the stream ends: the number read,
    // -1 when nothing could be read because the request was aborted or its connection is gone.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override;
    // The request's PARAMS value: `name` upper-cased with "_" for blanks.
    std::string GetVariable(const std::string& name) const override;
    // True on a thread that serves a FastCGI connection.
    bool IsActiveEngine() const override;

private:
    TFastCgiLimits FLimits;
    int FMaxConnections = 1;
};

} // namespace zd
