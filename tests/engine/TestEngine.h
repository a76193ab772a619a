/*
 * Implements the engine hooks over plain members, so core tests can run requests without a server.
 * DoExecRequest calls the first-request callback only on the first call and the per-request
 * callback on every call. Each write goes to the base engine first; it is copied into Sent only if
 * the base then reports that output reaches the client. Variables is looked up by name, an absent
 * name giving an empty string, and every form field returns its default.
 */
#pragma once
// A minimal concrete engine for the core's tests: variables from a map, output into a string.

#include "engine/HttpEng.h"

#include <map>
#include <string>

namespace zd::test {

class TTestEngine : public THttpEngine {
public:
    explicit TTestEngine(TComponent* owner = nullptr)
        : THttpEngine(owner) {}

    std::map<std::string, std::string> Variables;
    // What reached the "client", in order.
    std::string Sent;
    bool Active = true;
    // Counts DoExecRequest calls; the post-increment makes the comparison see 0 only on the first
    // call.
    int FirstRequests = 0;

    void DoExecRequest() override {
        if (FirstRequests++ == 0 && OnFirstExecRequest()) {
            OnFirstExecRequest()(this);
        }
        if (OnExecRequest()) {
            OnExecRequest()(this);
        }
    }
    std::string GetVariable(const std::string& name) const override {
        const auto it = Variables.find(name);
        return it == Variables.end() ? std::string() : it->second;
    }
    std::string GetField(const std::string& /*name*/,
                         const std::string& defaultValue) const override {
        return defaultValue;
    }
    std::vector<std::string> GetFieldNames() const override { return {}; }
    bool IsActiveEngine() const override { return Active; }

    void WriteText(std::string_view text) override {
        // The base engine runs first so that ShouldSendToClient reflects its state after this
        // write.
        THttpEngine::WriteText(text);
        if (ShouldSendToClient()) {
            Sent.append(text);
        }
    }
    void WriteData(const void* buffer, std::int32_t count) override {
        THttpEngine::WriteData(buffer, count);
        // A zero or negative count appends nothing.
        if (ShouldSendToClient() && count > 0) {
            Sent.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
        }
    }
};

} // namespace zd::test
