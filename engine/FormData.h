#pragma once
// URL-encoded form data: the codec and the field look-ups every engine answers GetField and
// GetFieldNames with. Stands alone so that tests and fuzz targets reach it without an engine.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zd {

// Stands for "no value" between the engines and the core (GetQueryString turns it into ""); also
// the default with which LookupField looks for further occurrences of a name.
inline constexpr std::string_view NotAvailable = "#1NOT_AVAILABLE#1";

// '0'-'9', 'A'-'F', 'a'-'f'.
bool IsHexDigit(char c) noexcept;

// "+" becomes a blank, "%hh" the byte hh; a "%" without two hex digits after it stays as it is.
std::string UrlDecode(std::string_view text);

// A blank becomes "+"; ".", "/", "\", digits and ASCII letters stay; every other byte becomes
// "%HH" (upper-case hex). The result is at most three times as long as the input.
std::string UrlEncode(std::string_view text);

// The value of field `name` in URL-encoded `data`: names compare case-blind and trimmed, the
// value comes back decoded and trimmed, repeated fields are joined by CR LF in order. `fallback`
// when the name does not occur; a name with an empty value gives empty text. Never throws on
// malformed data.
std::string LookupField(std::string_view name, std::string_view data, std::string_view fallback);

// The decoded field names of `data` in order; a name repeated in adjacent pairs (a multiple
// selection) is listed once, an empty name at the very start not at all.
std::vector<std::string> ExtractFieldNames(std::string_view data);

// A request's URL-encoded form data together with an index of its fields, so that a request that
// asks for every one of many fields costs time in proportion to its size: LookupField alone
// scans the whole text for every name. The index is built by the first look-up and dropped
// whenever the text is replaced or cleared, so it always answers for the text as it stands.
class TFormFields {
public:
    TFormFields() = default;
    explicit TFormFields(std::string text)
        : FText(std::move(text)) {}
    TFormFields& operator=(std::string text) {
        FText = std::move(text);
        FIndex.reset();
        return *this;
    }
    void Clear() noexcept {
        FText.clear();
        FIndex.reset();
    }

    const std::string& Text() const noexcept { return FText; }
    bool Empty() const noexcept { return FText.empty(); }

    // LookupField(name, Text(), fallback), answered from the index.
    std::string Lookup(std::string_view name, std::string_view fallback) const;
    // ExtractFieldNames(Text()); the caller owns the list.
    std::vector<std::string> Names() const { return ExtractFieldNames(FText); }

private:
    // Every value of a field, decoded and trimmed, in order; keyed like LookupField's names.
    using TIndex = std::unordered_map<std::string, std::vector<std::string>>;

    const TIndex& Index() const;

    std::string FText;
    // Built lazily by const look-ups: the form data belongs to one request on one thread.
    mutable std::optional<TIndex> FIndex;
};

} // namespace zd
