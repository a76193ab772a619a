#include "engine/FormData.h"

#include "platform/SysUtils.h"

namespace zd {

namespace {

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return c - 'a' + 10;
}

bool IsKeptByUrlEncode(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '/' || c == '\\';
}

std::string FieldKey(std::string_view name) {
    return UpperCase(Trim(name));
}

} // namespace

bool IsHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
                   IsHexDigit(text[i + 2])) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string UrlEncode(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '+';
        } else if (IsKeptByUrlEncode(c)) {
            out += ch;
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

std::string LookupField(std::string_view name, std::string_view data, std::string_view fallback) {
    const std::string key = FieldKey(name);
    std::vector<std::string> values;
    // A pair without "=" lets the candidate name run over its "&" into the next pair, so the
    // scan walks "=" to "=" rather than splitting at "&" first.
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eq = data.find('=', pos);
        if (eq == std::string_view::npos) {
            break;
        }
        std::size_t amp = data.find('&', eq + 1);
        if (amp == std::string_view::npos) {
            amp = data.size();
        }
        if (FieldKey(UrlDecode(data.substr(pos, eq - pos))) == key) {
            values.push_back(Trim(UrlDecode(data.substr(eq + 1, amp - eq - 1))));
        }
        if (amp >= data.size()) {
            break;
        }
        pos = amp + 1;
    }
    if (values.empty()) {
        return std::string(fallback);
    }
    // Later occurrences are looked up with NotAvailable as their default, so a trailing value
    // that is itself the marker drops out of the joined result.
    while (values.size() > 1 && values.back() == NotAvailable) {
        values.pop_back();
    }
    std::string result = values.front();
    for (std::size_t i = 1; i < values.size(); ++i) {
        result += "\r\n";
        result += values[i];
    }
    return result;
}

std::vector<std::string> ExtractFieldNames(std::string_view data) {
    std::vector<std::string> names;
    std::string previous;
    std::size_t pos = 0;
    while (pos <= data.size()) {
        std::size_t amp = data.find('&', pos);
        if (amp == std::string_view::npos) {
            amp = data.size();
        }
        const std::string_view piece = data.substr(pos, amp - pos);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string name = UrlDecode(piece.substr(0, eq));
            if (name != previous) {
                names.push_back(name);
                previous = std::move(name);
            }
        }
        pos = amp + 1;
    }
    return names;
}

} // namespace zd
