// THttpEngine's form data: the multipart reader wired to the request, and the application's
// shortcuts to the current engine.
#include "engine/HttpEng.h"
#include "engine/Multipart.h"

#include <random>

namespace zd {

namespace {

// The number that makes an upload's temporary name unique; drawn per thread so that concurrent
// requests need no lock, and seeded unpredictably so that names cannot be guessed ahead.
std::int32_t TempFileNumber() {
    thread_local std::mt19937 generator(std::random_device{}());
    return static_cast<std::int32_t>(generator() % 9'000'000);
}

} // namespace

std::vector<std::string> THttpEngine::ExtractFieldNames(std::string_view data) const {
    return zd::ExtractFieldNames(data);
}

void THttpEngine::ReadMultipartForm(std::string& formData) {
    RequestState& state = ThreadRequestState();
    // Kept when it exists, so that a second call in one request cannot orphan earlier files.
    if (!state.TempFileList) {
        state.TempFileList.emplace();
    }
    MultipartSource source;
    source.ContentLength = GetContentLength();
    source.ReadClient = [this](char* buffer, std::int32_t count) {
        return ReadClient(buffer, count);
    };
    source.TempFileName = [this](std::string_view baseName) {
        return BuildFileName(GetModulePath(), TempDir(), false,
                             IntToStr(TempFileNumber()) + std::string(baseName), false, "tmp");
    };
    source.Log = [](const std::string& line) { WriteLogLine(line); };
    ReadMultipart(source, formData, *state.TempFileList);
}

void HttpWriteLn(std::string_view text) {
    if (THttpEngine* engine = CurrentHttpEngine()) {
        engine->WriteLn(text);
    }
}

std::string HttpField(const std::string& name, const std::string& defaultValue) {
    THttpEngine* engine = CurrentHttpEngine();
    return engine != nullptr ? engine->GetField(name, defaultValue) : defaultValue;
}

std::vector<std::string> HttpFieldNames() {
    THttpEngine* engine = CurrentHttpEngine();
    return engine != nullptr ? engine->GetFieldNames() : std::vector<std::string>();
}

} // namespace zd
