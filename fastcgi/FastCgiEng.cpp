/*
 * Adapts the HTTP engine to FastCGI. ServeRequest stores the connection in thread-local state for
 * the length of RunRequest, and every override here finds it through ThreadFastCgiState, so one
 * engine object serves requests on several threads at once. Variables and body come from the
 * connection's PARAMS and ReadBody; writes go to the base engine and, when ShouldSendToClient
 * allows, to WriteStdout. Outside ServeRequest the connection is null: variables read as empty and
 * ReadClient returns -1.
 */
#include "fastcgi/FastCgiEng.h"

#include "platform/SysUtils.h"

namespace zd {

FastCgiRequestState& ThreadFastCgiState() noexcept {
    // One per thread, created on first use; Connection stays null until ServeRequest sets it.
    thread_local FastCgiRequestState state;
    return state;
}

TFastCgiEngine::TFastCgiEngine(TComponent* owner)
    : THttpEngine(owner) {}

TFastCgiEngine* TFastCgiEngine::CreateWithSettings(TComponent* owner,
                                                   const TEngineSettings& settings) {
    auto* engine = new TFastCgiEngine(owner);
    engine->ApplySettings(settings);
    return engine;
}

TFastCgiHandler::TBodyUse TFastCgiEngine::BodyUse(const std::vector<TFcgiPair>& params) {
    // The first non-empty CONTENT_LENGTH decides; with none, nothing is read before the request
    // runs.
    for (const TFcgiPair& pair : params) {
        if (pair.first != "CONTENT_LENGTH" || pair.second.empty()) {
            continue;
        }
        std::int64_t length = 0;
        try {
            length = ParseContentLength(pair.second);
        } catch (const Exception&) {
            return {}; // answered as the client's fault when the request runs
        }
        // OverLimit marks the body refused, so the connection closes after the answer instead of
        // draining it.
        switch (FormBodyRule(length)) {
        case TFormBody::Read:
            return {length, false};
        case TFormBody::OverLimit:
            return {0, true};
        case TFormBody::None:
            return {};
        }
    }
    return {};
}

void TFastCgiEngine::ServeRequest(TFastCgiConnection& connection) {
    FastCgiRequestState& state = ThreadFastCgiState();
    state.Connection = &connection;
    // Every exception is caught, so Connection is always cleared below and RunHandler never sees
    // one.
    try {
        RunRequest();
    } catch (const Exception& error) {
        WriteLogLine("Unhandled exception : " + error.Message());
    } catch (const std::exception& error) {
        WriteLogLine(std::string("FastCgiEng: ") + error.what());
    } catch (...) {
        WriteLogLine("FastCgiEng: unknown exception");
    }
    state.Connection = nullptr;
}

void TFastCgiEngine::Log(std::string_view line) noexcept {
    WriteLogLine(line);
}

bool TFastCgiEngine::IsActiveEngine() const {
    return ThreadFastCgiState().Connection != nullptr;
}

std::string TFastCgiEngine::ReadFormData() {
    std::string formData = THttpEngine::ReadFormData();
    const TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    const std::int64_t length = GetContentLength();
    // Checked only when the rule reads the body; a short body fails the request with 400 instead
    // of yielding partial form data.
    if (connection != nullptr && FormBodyRule(length) == TFormBody::Read &&
        connection->BodyCutShort(length)) {
        // Part of a quiz is not the quiz: no mail, no thanks for answers that never came.
        throw EHttpStatusError(
            BadRequestStatus, "Bad Request: the request's body did not arrive whole.\r\n",
            "FastCgiEng: request body ended after " + std::to_string(connection->BodyReceived()) +
                " of " + std::to_string(length) + " bytes; request not served");
    }
    return formData;
}

void TFastCgiEngine::WriteStatusLine() {
    const std::string_view status = ResponseStatus();
    // 200 writes no line at all.
    if (status != OkStatus) {
        WriteLn("Status: " + std::string(status));
    }
}

void TFastCgiEngine::WriteText(std::string_view text) {
    THttpEngine::WriteText(text);
    TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    // The base engine gets every write; the connection only non-empty ones while a request is
    // served.
    if (connection != nullptr && ShouldSendToClient() && !text.empty()) {
        connection->WriteStdout(text.data(), text.size());
    }
}

void TFastCgiEngine::WriteData(const void* buffer, std::int32_t count) {
    THttpEngine::WriteData(buffer, count);
    TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    if (connection != nullptr && ShouldSendToClient() && count > 0 && buffer != nullptr) {
        connection->WriteStdout(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
}

std::int32_t TFastCgiEngine::ReadClient(void* buffer, std::int32_t count) {
    TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    if (connection == nullptr) {
        return -1;
    }
    // A zero or negative count reads nothing and leaves the connection untouched.
    if (count <= 0) {
        return 0;
    }
    return connection->ReadBody(static_cast<char*>(buffer), count);
}

std::string TFastCgiEngine::GetVariable(const std::string& name) const {
    const TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    if (connection == nullptr) {
        return {};
    }
    // The first PARAMS pair with the converted name wins.
    const std::string key = CgiVariableName(name);
    for (const TFcgiPair& pair : connection->Params()) {
        if (pair.first == key) {
            return pair.second;
        }
    }
    return {};
}

} // namespace zd
