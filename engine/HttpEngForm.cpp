// THttpEngine's form data: the multipart reader wired to the request, and the application's
// shortcuts to the current engine.
#include "engine/HttpEng.h"
#include "engine/Multipart.h"

#include <algorithm>
#include <random>

namespace zd {

namespace {

// The number that makes an upload's temporary name unique; drawn per thread so that concurrent
// requests need no lock, and seeded unpredictably so that names cannot be guessed ahead.
std::int32_t TempFileNumber() {
    thread_local std::mt19937 generator(std::random_device{}());
    return static_cast<std::int32_t>(generator() % 9'000'000);
}

// Bytes in one component of a path (NAME_MAX).
constexpr std::size_t MaxFileNameLength = 255;
constexpr std::string_view TempFileExtension = ".tmp";

// An upload that cannot be stored is the server's trouble, not the client's.
EHttpStatusError UploadNotStored(const Exception& error) {
    return EHttpStatusError(ServerErrorStatus,
                            "Internal Server Error: the uploaded file could not be stored.\r\n",
                            error.Message());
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
    source.ContentType = GetContentType();
    source.ReadClient = [this](char* buffer, std::int32_t count) {
        return ReadClient(buffer, count);
    };
    source.TempFileName = [this](std::string_view baseName) {
        const std::string number = IntToStr(TempFileNumber());
        // The name is the number, the base name up to its first dot, and ".tmp": a long client
        // file name is cut so that the name stays within the file system's limit and the upload
        // is still stored.
        const std::size_t room = MaxFileNameLength - number.size() - TempFileExtension.size();
        return BuildFileName(GetModulePath(), TempDir(), false,
                             number + std::string(baseName.substr(0, room)), false, "tmp");
    };
    source.Log = [](const std::string& line) { WriteLogLine(line); };
    try {
        ReadMultipart(source, formData, *state.TempFileList);
    } catch (const EStreamError& error) {
        throw UploadNotStored(error);
    } catch (const EInOutError& error) {
        throw UploadNotStored(error);
    }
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

bool IsRequestUploadFile(std::string_view path) {
    const auto& files = ThreadRequestState().TempFileList;
    return !path.empty() && files && std::find(files->begin(), files->end(), path) != files->end();
}

} // namespace zd
