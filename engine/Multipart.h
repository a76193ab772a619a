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

// Ring size: a field part's value and a part's header lines must each fit into the ring, with the
// delimiter line that ends them. A file part goes to disk whenever the ring is full.
inline constexpr std::int32_t MultipartRingSize = 131071;
// RFC 2046 section 5.1.1: a boundary has 1 to 70 characters.
inline constexpr std::size_t MultipartMaxBoundary = 70;
// A header line (folded lines joined) is cut at this length; the rest up to its end is skipped.
inline constexpr std::size_t MultipartMaxHeaderLine = 2047;
// Guard against a runaway scan; the reader raises it to twice the declared body length so that it
// never cuts a body that was admitted.
inline constexpr std::int64_t MultipartMinPassBound = 10'000'000;

struct MultipartSource {
    // The request's content type; its boundary parameter gives the delimiter. Without a usable
    // one the body's first line is taken as the delimiter line (with a log line).
    std::string ContentType;
    // Reads up to `count` bytes into `buffer`: the number read, 0 at end of input, negative on a
    // read error.
    std::function<std::int32_t(char* buffer, std::int32_t count)> ReadClient;
    // Declared body length in bytes (negative counts as 0).
    std::int64_t ContentLength = 0;
    // Full path for a new temporary file; `baseName` is the last component of the client's file
    // name. Called again for a fresh name when a file of that name already exists.
    std::function<std::string(std::string_view baseName)> TempFileName;
    // Receives the reader's own log lines (failures, fallbacks); may be empty.
    std::function<void(const std::string&)> Log;
    // 0 selects the normal bound, max(MultipartMinPassBound, 2 * ContentLength); tests lower it.
    std::int64_t PassBound = 0;
};

// Whether a request's content type is multipart/form-data (any case, blanks around it, with or
// without parameters: without a boundary the body's first line gives it).
bool IsMultipartFormType(std::string_view contentType) noexcept;

// The boundary parameter of a multipart content type (any case, any place among the parameters,
// a token or a quoted string); empty when there is none or it is longer than MultipartMaxBoundary
// or holds a control byte.
std::string MultipartBoundary(std::string_view contentType);

// The last component of a client's file name: the text after its last "\", "/" or ":".
std::string_view UploadBaseName(std::string_view clientFileName) noexcept;

// Reads the whole body through `source` and appends its entries to `formData`: per part
// name_CONTENT_TYPE=..., name=value, or for a file name=client-file-name and name_FILENAME=temp
// path, each followed by "&", the part's name URL-encoded as every value is.
// The body is read as RFC 2046 section 5.1.1 and RFC 7578 describe it: the preamble before the
// first delimiter and the epilogue after the closing one are skipped; a delimiter is CR LF (or the
// body's start), "--", the boundary, then "--" or optional blanks and CR LF, and anything else is
// content. Part header names and parameter names compare in any case; Content-Disposition must
// be form-data and gives name and filename (token or quoted string, in any order; filename* is
// ignored); a folded header line is read as one. A part without a name is skipped. Contents are
// taken as they come: a Content-Transfer-Encoding is not decoded. The path of every
// temporary file is appended to `tempFiles` as soon as the file exists; the caller deletes them.
// Files are created owner-only and never through a link or over an existing file. Returns false
// when the body could not be read whole (read error, input ending before the declared length, a
// named field part or a part's header lines larger than the ring, the pass bound): `formData` is
// then empty, the temporary files of this call are deleted and a log line is written. A body that
// names no delimiter or ends without its closing one keeps what was complete, with a log line.
// Throws EFCreateError when a temporary file cannot be created, and EInOutError when one cannot be
// written.
bool ReadMultipart(const MultipartSource& source, std::string& formData,
                   std::vector<std::string>& tempFiles);

} // namespace zd
