#include "mail/HSmtpCodecs.h"

#include "platform/Charset.h"
#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

constexpr int QuotedPrintableLineMax = 76;
// RFC 5322 2.1.1: header lines should not exceed 78 characters; RFC 2047 2: an encoded word is at
// most 75.
constexpr std::size_t HeaderLineMax = 78;
constexpr std::size_t EncodedWordMax = 75;
constexpr std::size_t HeaderLineHardMax = 998;
// The longest UTF-8 sequence; longer runs of continuation bytes are not one character.
constexpr std::size_t Utf8CharMax = 4;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string WithoutChars(std::string_view text, std::string_view drop) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (drop.find(c) == std::string_view::npos) {
            out += c;
        }
    }
    return out;
}

bool IsPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// RFC 2047 5 (3): the characters an encoded word may carry as they are wherever it stands, in
// a subject as well as in a display name.
bool IsQLiteral(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view("!*+-/").find(c) != std::string_view::npos;
}

void AppendQEncoded(char c, std::string& out) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    if (c == ' ') {
        out += '_';
    } else if (IsQLiteral(c)) {
        out += c;
    } else {
        const auto byte = static_cast<unsigned char>(c);
        out += '=';
        out += Hex[byte >> 4];
        out += Hex[byte & 0x0F];
    }
}

// Bytes of the character at `at`: RFC 2047 5 forbids splitting a character between two words.
std::size_t CharLength(std::string_view text, std::size_t at, bool utf8) {
    std::size_t length = 1;
    while (utf8 && length < Utf8CharMax && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

// Q-encoded words of `text`: the first at most `firstRoom` characters long, the others at most
// `room`, joined by `separator`. A word always takes at least one character.
std::string EncodeWords(std::string_view text, std::string_view charset, std::size_t firstRoom,
                        std::size_t room, std::string_view separator) {
    const std::string open = "=?" + std::string(charset) + "?Q?";
    constexpr std::string_view close = "?=";
    const bool utf8 = IsUtf8Name(charset);
    std::string out;
    std::string word;
    std::size_t limit = std::min(firstRoom, EncodedWordMax);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = CharLength(text, at, utf8);
        std::string encoded;
        for (const char c : text.substr(at, length)) {
            AppendQEncoded(c, encoded);
        }
        const bool full = open.size() + word.size() + encoded.size() + close.size() > limit;
        if (full && !word.empty()) {
            out += open + word + std::string(close) + std::string(separator);
            word.clear();
            limit = std::min(room, EncodedWordMax);
        } else if (full && out.empty() && limit < std::min(room, EncodedWordMax)) {
            // No room left on the first line: the words start on the next one.
            out += separator;
            limit = std::min(room, EncodedWordMax);
        }
        word += encoded;
        at += length;
    }
    if (!word.empty()) {
        out += open + word + std::string(close);
    }
    return out;
}

void AppendQuotedPrintableLine(std::string_view line, std::string& out) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    int column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        // Blanks at the end of a line would be stripped in transit (RFC 2045 6.7 rule 3).
        const bool literal =
            (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        const int width = literal ? 1 : 3;
        if (column + width > QuotedPrintableLineMax - 1) {
            out += "=\r\n";
            column = 0;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        }
        column += width;
    }
}

} // namespace

std::string FormatAddressList(std::string_view list, bool withNames) {
    std::string result;
    std::string rest(list);
    while (rest.size() > 1) {
        std::size_t separator = rest.find(',');
        if (separator == std::string::npos) {
            separator = rest.find(';');
        }
        std::string item;
        if (separator != std::string::npos) {
            item = Trim(std::string_view(rest).substr(0, separator));
            rest = Trim(std::string_view(rest).substr(separator + 1));
        } else {
            item = Trim(rest);
            rest.clear();
        }
        std::string name;
        std::string address;
        const auto cut = std::find_if(item.rbegin(), item.rend(),
                                      [](char c) { return IsBlankOrControl(c) || c == '<'; });
        if (cut != item.rend()) {
            const auto at = static_cast<std::size_t>(item.rend() - cut - 1);
            name = Trim(std::string_view(item).substr(0, at));
            address = Trim(std::string_view(item).substr(at + 1));
        }
        if (cut == item.rend() || name.empty()) {
            address = item;
        }
        address = WithoutChars(address, "<>\r\n");
        // A NUL would end the header line early for many a mail program, a CR or LF start another.
        name = WithoutControlBytes(name);
        if (!result.empty()) {
            result += ',';
        }
        if (withNames) {
            result += Trim(Trim(name) + " <" + Trim(address) + ">");
        } else {
            // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on a literal + string&&.
            result += '<';
            result += Trim(address);
            result += '>';
        }
    }
    return result;
}

std::string NormalizeLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string DotStuff(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && c == '.') {
            out += '.';
        }
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string EncodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            AppendQuotedPrintableLine(text.substr(start), out);
            break;
        }
        AppendQuotedPrintableLine(text.substr(start, end - start), out);
        out += "\r\n";
        start = end + 2;
    }
    return out;
}

bool DeclaresQuotedPrintable(const TStringLines& header) {
    static constexpr std::string_view Field = "Content-Transfer-Encoding:";
    return std::any_of(header.begin(), header.end(), [](const std::string& line) {
        const std::string trimmed = Trim(line);
        return StartsText(trimmed, Field) &&
               SameText(Trim(std::string_view(trimmed).substr(Field.size())), "quoted-printable");
    });
}

std::string WithoutControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 127) {
            out += c;
        }
    }
    return out;
}

bool NeedsHeaderEncoding(std::string_view text) {
    return !IsPrintableAscii(text) || text.find("=?") != std::string_view::npos;
}

std::string EncodeHeaderText(std::string_view text, std::string_view charset, std::size_t column,
                             std::size_t tail) {
    if (!NeedsHeaderEncoding(text) && column + text.size() + tail <= HeaderLineMax) {
        return std::string(text);
    }
    const std::size_t lineRoom = HeaderLineMax - std::min(tail, HeaderLineMax);
    const std::size_t firstRoom = lineRoom > column ? lineRoom - column : 0;
    const std::size_t room = lineRoom > 1 ? lineRoom - 1 : 0; // a folded line starts with a blank
    return EncodeWords(text, charset, firstRoom, room, "\r\n ");
}

std::string EncodeHeaderWords(std::string_view text, std::string_view charset, bool always) {
    if (!always && !NeedsHeaderEncoding(text)) {
        return std::string(text);
    }
    return EncodeWords(text, charset, EncodedWordMax, EncodedWordMax, " ");
}

std::string FoldHeaderLine(std::string_view line, bool afterCommas) {
    if (line.size() <= HeaderLineMax) {
        return std::string(line);
    }
    // Never right after the field name: "To:" alone on a line reads as an empty field to some.
    const std::size_t colon = line.find(':');
    std::size_t least = colon == std::string_view::npos ? 1 : colon + 2;
    std::string out;
    std::string rest(line);
    while (rest.size() > HeaderLineMax) {
        // A break at `at` ends the line before rest[at]; it must leave something on both sides.
        const auto breaksAt = [&](std::size_t at) {
            return at > least && at < rest.size() &&
                   (rest[at] == ' ' || rest[at] == '\t' || (afterCommas && rest[at - 1] == ','));
        };
        std::size_t cut = std::string::npos;
        for (std::size_t at = HeaderLineMax; at > least && cut == std::string::npos; --at) {
            if (breaksAt(at)) {
                cut = at;
            }
        }
        for (std::size_t at = HeaderLineMax + 1;
             cut == std::string::npos && at <= std::min(rest.size() - 1, HeaderLineHardMax); ++at) {
            if (breaksAt(at)) {
                cut = at;
            }
        }
        if (cut == std::string::npos) {
            if (rest.size() <= HeaderLineHardMax) {
                break;
            }
            cut = HeaderLineHardMax;
            // Not inside a UTF-8 character, should the line carry one.
            while (cut > least + 1 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) {
                --cut;
            }
        }
        out += rest.substr(0, cut);
        out += "\r\n";
        const bool blank = rest[cut] == ' ' || rest[cut] == '\t';
        // Built by appending: g++ 12 at -O3 warns (-Wrestrict) on a literal + string&&.
        std::string next = blank ? std::string() : std::string(1, ' ');
        next += rest.substr(cut);
        rest = std::move(next);
        least = 1;
    }
    return out + rest;
}

std::string EncodeXtext(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < '!' || byte > '~' || c == '+' || c == '=') {
            out += '+';
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace zd
