#pragma once
// The standard CGI request file that an instance writes for the resident server, and the response
// file the server writes back: their names, the variable block, and the Content-Length line the
// instance adds when it relays a response. Pure: no files, no engine.
//
// Request file:
//   every variable as one line "NAME=value" CR LF, encoded (below)
//   "VESPER_CGI_DEBUG=true" CR LF   (read back as the last variable)
//   CR LF                           (the empty line ends the block)
//   the body, as many bytes as CONTENT_LENGTH says
//
// Both ends are this program, so the block carries every variable whole: '%', CR and LF in an
// entry are written as "%25", "%0D" and "%0A", so that no value can end its line or the block
// (a client controls PATH_INFO, QUERY_STRING and every HTTP_ header).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The request file of request `id` (four hexadecimal digits) below `base` (ServerFileBase()).
std::string RequestFileName(std::string_view base, std::string_view id);
// The response file that belongs to request file `requestFile`: its last three bytes ("REQ")
// become "OUT".
std::string ResponseFileName(std::string_view requestFile);

// The last line of every variable block. Its name says what it is for: the application, and
// whoever reads a request file while looking into a fault, can tell from it that the request came
// through the resident server rather than straight from the web server.
inline constexpr std::string_view RequestFileMarker = "VESPER_CGI_DEBUG=true";

// One entry as it stands in the block, without its line end.
std::string EncodeRequestVariable(std::string_view entry);
// The entry a line of the block carries. A '%' not followed by one of the three codes stays as
// it is (a line another writer left unencoded reads as written).
std::string DecodeRequestVariable(std::string_view line);

// The variable block for `entries` (each "NAME=value"): the encoded lines, the marker line and
// the empty line. Empty entries carry nothing and are left out.
std::string EncodeVariableBlock(const std::vector<std::string>& entries);

struct TRequestFileHead {
    std::vector<std::string> Variables; // decoded, in file order, the marker included
    std::size_t BodyOffset = 0;         // the first byte after the empty line
};

// The head of a request file from its first bytes: nothing while `bytes` holds no empty line
// (CR LF CR LF, or a CR LF at the very start) yet.
std::optional<TRequestFileHead> ParseRequestFileHead(std::string_view bytes);

// The value of variable `name` (compared without regard to ASCII case, as the variables of a
// request were always looked up here): the first entry "name=...", whole. Nothing when absent.
std::optional<std::string> LookupRequestVariable(const std::vector<std::string>& variables,
                                                 std::string_view name);

// The first bytes of a response file as the instance relays them: when its header block ends
// within `first`, a line "Content-Length: <body length>" follows the last header line (the body
// length is `fileSize` less the header block and the empty line); otherwise `first` unchanged.
std::string SpliceContentLength(std::string_view first, std::int64_t fileSize);

} // namespace zd
