#pragma once
// The SMTP sender's text codecs: address lists as people type them, line breaks, SMTP
// transparency, quoted-printable bodies and RFC 2047 header words. Pure functions on bytes, so
// that tests and fuzz targets reach them without a connection.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

using TStringLines = std::vector<std::string>;

// Normalises a typed address list ("Name <a@b>, c@d" or ";"-separated) into "<a@b>,<c@d>" or,
// with names, "Name <a@b>,<c@d>". Never throws.
std::string FormatAddressList(std::string_view list, bool withNames);

// Every bare CR or LF becomes CR LF, so that no line end but CR LF reaches the DATA stream.
std::string NormalizeLineBreaks(std::string_view text);
// RFC 5321 4.5.2 transparency: one more "." before every line that begins with ".".
std::string DotStuff(std::string_view text);
// RFC 2045 6.7 quoted-printable of CR LF text: lines of at most 76 characters, soft breaks.
std::string EncodeQuotedPrintable(std::string_view text);
// Whether a header template declares quoted-printable as its transfer encoding.
bool DeclaresQuotedPrintable(const TStringLines& header);

// `text` without the bytes below 32 and 127: what a header value may keep of outside text.
std::string WithoutControlBytes(std::string_view text);
// RFC 2047 header text: `text` (unstructured, like a subject) placed at `column` of a header
// line that has `tail` more characters after it. Printable ASCII that keeps the line within 78
// characters comes back unchanged; anything else becomes Q-encoded words in `charset`, folded
// with CR LF and a blank so that no line exceeds 78 characters. A character of a UTF-8 charset
// is never split between two words. `text` must hold no control bytes.
std::string EncodeHeaderText(std::string_view text, std::string_view charset, std::size_t column,
                             std::size_t tail);
// RFC 2047 words for a display name: `text` unchanged when it is all printable ASCII, otherwise
// Q-encoded words of at most 75 characters in `charset`, separated by single blanks.
std::string EncodeHeaderWords(std::string_view text, std::string_view charset);

} // namespace zd
