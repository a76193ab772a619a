#pragma once
// The multipart/form-data reader: turns a request body into URL-encoded form data while it streams
// uploaded files into temporary files. It holds no more of the body than a fixed ring buffer, so
// memory stays flat however large the upload is. Stands alone (no engine) for tests and fuzzing;
// THttpEngine::ReadMultipartForm wires it to the request.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// Ring size and write-out distance; a field part with its header lines must fit into the ring.
inline constexpr std::int32_t MultipartRingSize = 131071;
inline constexpr std::int32_t MultipartKeepBehind = 100;
// Guard against a runaway scan; the reader raises it to twice the declared body length so that it
// never cuts a body that was admitted.
inline constexpr std::int64_t MultipartMinPassBound = 10'000'000;

struct MultipartSource {
    // Reads up to `count` bytes into `buffer`: the number read, 0 at end of input, negative on a
    // read error.
    std::function<std::int32_t(char* buffer, std::int32_t count)> ReadClient;
    // Declared body length in bytes (negative counts as 0).
    std::int64_t ContentLength = 0;
    // Full path for a new temporary file; `baseName` is the last component of the client's file
    // name. Called again for a fresh name when a file of that name already exists.
    std::function<std::string(std::string_view baseName)> TempFileName;
    // Receives the reader's own log lines (failures); may be empty.
    std::function<void(const std::string&)> Log;
    // 0 selects the normal bound, max(MultipartMinPassBound, 2 * ContentLength); tests lower it.
    std::int64_t PassBound = 0;
};

// Whether a request's content type announces a multipart form ("multipart/form-data;", any case).
bool IsMultipartFormType(std::string_view contentType) noexcept;

// The last component of a client's file name: the text after its last "\", "/" or ":".
std::string_view UploadBaseName(std::string_view clientFileName) noexcept;

// Reads the whole body through `source` and appends its entries to `formData`: per part
// name_CONTENT_TYPE=..., name=value, or for a file name=client-file-name and name_FILENAME=temp
// path, each followed by "&", the part's name URL-encoded as every value is. The path of every
// temporary file is appended to `tempFiles` as soon as the file exists; the caller deletes them.
// Files are created owner-only and never through a link or over an existing file. Returns false
// when the body could not be read whole (read error, input ending before the declared length, a
// named field part larger than the ring, the pass bound): `formData` is then empty, the temporary
// files of this call are deleted and a log line is written. Throws EFCreateError when a temporary
// file cannot be created, and EInOutError when one cannot be written.
bool ReadMultipart(const MultipartSource& source, std::string& formData,
                   std::vector<std::string>& tempFiles);

} // namespace zd
