/*
 * Decodes and encodes URL-encoded text and finds field values and names in form data. LookupField
 * and TFormFields both walk the pairs with ForEachPair, key names with FieldKey, clean values with
 * FieldValue and join repeats with JoinValues, so a direct scan and the index give the same
 * answer. TFormFields builds its index on the first Lookup and keeps it until its text is replaced
 * or cleared.
 */
#include "engine/FormData.h"

#include "platform/SysUtils.h"

namespace zd {

namespace {

// Only called after IsHexDigit has accepted c; 'c' and 'C' both give 12.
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

// Trimmed, then upper-cased, so " name " and "NAME" give the same key.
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
            // Reached only when both digits exist (i + 2 < size keeps text[i + 2] in range): "%41"
            // gives 'A', while a trailing "%4" is copied as it is.
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Skips both digits so that the loop's ++i lands after them.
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
            // High nibble, then low nibble: ':' (0x3A) becomes "%3A".
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

namespace {

// Calls `visit(encodedName, encodedValue)` for every pair in the order of `data`. A pair without
// "=" lets the candidate name run over its "&" into the next pair, so the walk goes "=" to "="
// rather than splitting at "&" first.
template <typename Visit>
void ForEachPair(std::string_view data, Visit visit) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eq = data.find('=', pos);
        if (eq == std::string_view::npos) {
            return;
        }
        // For "a&b=1&c=2" the first pair is name "a&b" with value "1", the second is "c" with "2".
        std::size_t amp = data.find('&', eq + 1);
        if (amp == std::string_view::npos) {
            amp = data.size();
        }
        visit(data.substr(pos, eq - pos), data.substr(eq + 1, amp - eq - 1));
        // The last pair ends at the end of the text. Otherwise the next name starts just past the
        // "&"; a trailing "&" leaves pos at the end, and the next search for "=" ends the walk.
        if (amp >= data.size()) {
            return;
        }
        pos = amp + 1;
    }
}

std::string FieldValue(std::string_view encodedValue) {
    return Trim(UrlDecode(encodedValue));
}

// The values of one name joined by CR LF. Later occurrences are looked up with NotAvailable as
// their default, so a trailing value that is itself the marker drops out of the joined result.
std::string JoinValues(const std::vector<std::string>& values, std::string_view fallback) {
    if (values.empty()) {
        return std::string(fallback);
    }
    std::size_t count = values.size();
    // Keeps the first value even if it is the marker: ["x", marker] gives "x", and [marker] alone
    // gives the marker.
    while (count > 1 && values[count - 1] == NotAvailable) {
        --count;
    }
    std::string result = values.front();
    for (std::size_t i = 1; i < count; ++i) {
        result += "\r\n";
        result += values[i];
    }
    return result;
}

} // namespace

std::string LookupField(std::string_view name, std::string_view data, std::string_view fallback) {
    const std::string key = FieldKey(name);
    std::vector<std::string> values;
    ForEachPair(data, [&](std::string_view encodedName, std::string_view encodedValue) {
        if (FieldKey(UrlDecode(encodedName)) == key) {
            // Pushed in the order of the data, so the joined result keeps the form's order.
            values.push_back(FieldValue(encodedValue));
        }
    });
    return JoinValues(values, fallback);
}

const TFormFields::TIndex& TFormFields::Index() const {
    // Built once per text; operator= and Clear reset FIndex, so the next look-up rebuilds it.
    if (!FIndex) {
        TIndex index;
        ForEachPair(FText, [&](std::string_view encodedName, std::string_view encodedValue) {
            index[FieldKey(UrlDecode(encodedName))].push_back(FieldValue(encodedValue));
        });
        // Assigned only after the whole walk, so an exception while building leaves FIndex empty
        // and a later call tries again.
        FIndex = std::move(index);
    }
    return *FIndex;
}

std::string TFormFields::Lookup(std::string_view name, std::string_view fallback) const {
    const TIndex& index = Index();
    const auto found = index.find(FieldKey(name));
    // A key in the index always has at least one value, so only a missing key gives fallback here.
    return found == index.end() ? std::string(fallback) : JoinValues(found->second, fallback);
}

std::vector<std::string> ExtractFieldNames(std::string_view data) {
    std::vector<std::string> names;
    std::string previous;
    std::size_t pos = 0;
    // "<=" lets a trailing "&" give an empty last piece. Empty data gives one empty piece with no
    // "=", so it yields no names.
    while (pos <= data.size()) {
        std::size_t amp = data.find('&', pos);
        if (amp == std::string_view::npos) {
            amp = data.size();
        }
        const std::string_view piece = data.substr(pos, amp - pos);
        // Unlike ForEachPair, this splits at "&" first, so a piece without "=" gives no name.
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string name = UrlDecode(piece.substr(0, eq));
            // previous starts empty, so an empty first name is skipped. Only adjacent repeats
            // collapse: "a=1&a=2&b=3&a=4" gives a, b, a.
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
