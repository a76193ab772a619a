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
// characters and holds no "=?" (which a mail reader would take for an encoded word the sender
// never wrote) comes back unchanged; anything else becomes Q-encoded words in `charset`, folded
// with CR LF and a blank so that no line exceeds 78 characters. A character of a UTF-8 charset
// is never split between two words. `text` must hold no control bytes.
std::string EncodeHeaderText(std::string_view text, std::string_view charset, std::size_t column,
                             std::size_t tail);
// RFC 2047 words for a display name: `text` unchanged when it is all printable ASCII without
// "=?", otherwise Q-encoded words of at most 75 characters in `charset`, separated by single
// blanks. `always` encodes printable ASCII too (text that must not be read as it stands).
std::string EncodeHeaderWords(std::string_view text, std::string_view charset, bool always = false);
// Whether `text` cannot stand in a header as it is: a byte outside printable ASCII, or "=?".
bool NeedsHeaderEncoding(std::string_view text);

// RFC 5322 2.2.3 folding of one header line (no CR LF inside): CR LF goes in before a blank, so
// that each line is at most 78 characters where the text allows it. With `afterCommas` (an
// address list) a line may also break after a comma, the continuation starting with a blank. A
// run that has no place to break within 998 characters (RFC 5322 2.1.1's hard limit, which
// servers enforce) is broken at 998 all the same: a mail that is refused is worse than one
// whose overlong word is split.
std::string FoldHeaderLine(std::string_view line, bool afterCommas);

// RFC 3461 4 xtext: "+" followed by two upper-case hex digits for "+", "=" and every byte
// outside "!" to "~".
std::string EncodeXtext(std::string_view text);

} // namespace zd
