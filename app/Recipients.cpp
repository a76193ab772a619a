/*
 * Checks where the gateway may send mail. An address list (a setting or a form field) is split on
 * commas and semicolons, and each item is taken as a bare address or as "Name <address>". The
 * address must pass a strict syntax check and match an entry of the allow list, ignoring case.
 * CheckRecipients applies this to each item and stops at the first one that fails.
 * RecipientRefusalMessage turns the result into a log line that cannot break the log.
 */
#include "app/Recipients.h"

#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

// RFC 5321 limits; longer items are not addresses a school gives out.
constexpr std::size_t MaxLocalPart = 64;
// Limit on the whole address, checked before any parsing.
constexpr std::size_t MaxAddress = 254;
// A refused item is cut to this many bytes in the log line and marked with "...".
constexpr std::size_t MaxShownRefused = 200;

bool IsAsciiAlnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// atext of RFC 5322 without '%' and '!', which old mail servers still treat as routing.
bool IsLocalPartChar(char c) noexcept {
    return IsAsciiAlnum(c) ||
           std::string_view("#$&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Takes the character test as a parameter, so the local part and the domain share one dot rule: no
// empty text, no leading or trailing dot, no two dots in a row. For example "a.b" passes, but
// "a..b" and ".a" fail.
bool IsDotSeparated(std::string_view text, bool (*isChar)(char) noexcept) noexcept {
    if (text.empty() || text.front() == '.' || text.back() == '.') {
        return false;
    }
    char previous = '\0';
    for (const char c : text) {
        // A dot is judged only by the character before it; every other character must pass
        // `isChar`.
        if (c == '.' ? previous == '.' : !isChar(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool IsDomainChar(char c) noexcept {
    return IsAsciiAlnum(c) || c == '-';
}

// Items are not trimmed and empty ones are kept, so callers trim and skip. For example "a,,b"
// gives "a", "", "b", while "a," gives just "a" because the loop ends once nothing is left after
// the separator.
std::vector<std::string_view> SplitItems(std::string_view list) {
    std::vector<std::string_view> items;
    while (!list.empty()) {
        const std::size_t sep = list.find_first_of(",;");
        items.push_back(list.substr(0, sep));
        list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
    }
    return items;
}

// The address of "Name <address>" or of a bare address; "" when the brackets are malformed.
std::string AddressOfItem(std::string_view item) {
    // Callers pass trimmed text, so '>' as the last character means no trailing blanks follow it.
    const std::size_t open = item.find('<');
    const std::size_t close = item.find('>');
    if (open == std::string_view::npos && close == std::string_view::npos) {
        return std::string(item);
    }
    const bool oneBracketPairAtEnd = open != std::string_view::npos && close == item.size() - 1 &&
                                     open < close && item.find('<', open + 1) == item.npos &&
                                     item.find('>', close + 1) == item.npos;
    return oneBracketPairAtEnd ? Trim(item.substr(open + 1, close - open - 1)) : std::string();
}

// The display name of "Name <address>"; "" for a bare address.
std::string NameOfItem(std::string_view item) {
    // Uses the first '<' even when AddressOfItem rejects the brackets, so a malformed item can
    // still have a name.
    const std::size_t open = item.find('<');
    return open == std::string_view::npos ? std::string() : Trim(item.substr(0, open));
}

// Control bytes become \xHH, so a newline shows as "\x0A" and stays on one log line. Bytes from
// 0x80 up are copied as they are.
std::string ShowItem(std::string_view item) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : item.substr(0, MaxShownRefused)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += Hex[byte >> 4];
            shown += Hex[byte & 15];
        } else {
            shown += c;
        }
    }
    if (item.size() > MaxShownRefused) {
        shown += "...";
    }
    return shown;
}

} // namespace

std::vector<std::string> SplitAddressEntries(std::string_view list) {
    std::vector<std::string> entries;
    for (const std::string_view item : SplitItems(list)) {
        std::string entry = Trim(item);
        if (!entry.empty()) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

TAddressItem ParseAddressItem(std::string_view item) {
    const std::string trimmed = Trim(item);
    return {NameOfItem(trimmed), AddressOfItem(trimmed)};
}

// The length limit is checked first; a second '@' ("a@b@c") fails before the parts are looked at.
bool IsPlainAddress(std::string_view address) noexcept {
    const std::size_t at = address.find('@');
    if (address.size() > MaxAddress || at == std::string_view::npos ||
        address.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    return local.size() <= MaxLocalPart && IsDotSeparated(local, IsLocalPartChar) &&
           IsDotSeparated(domain, IsDomainChar);
}

// Address entries are kept as given, only trimmed and lowered, with no syntax check. "@School.org"
// becomes the domain entry "school.org".
TRecipientAllowList::TRecipientAllowList(std::string_view setting) {
    for (const std::string_view item : SplitItems(setting)) {
        std::string entry = LowerCase(Trim(item));
        if (entry.empty()) {
            continue;
        }
        if (entry.front() == '@') {
            FDomains.push_back(entry.substr(1));
        } else {
            FAddresses.push_back(std::move(entry));
        }
    }
}

// Rejecting anything that is not plain first guarantees that the find('@') below succeeds.
bool TRecipientAllowList::Allows(std::string_view address) const {
    if (!IsPlainAddress(address)) {
        return false;
    }
    const std::string lower = LowerCase(address);
    const std::string domain = lower.substr(lower.find('@') + 1);
    return std::find(FAddresses.begin(), FAddresses.end(), lower) != FAddresses.end() ||
           std::find(FDomains.begin(), FDomains.end(), domain) != FDomains.end();
}

// An empty allow list is noticed only when a non-empty item turns up; the final check covers a
// list with no items at all.
TRecipientCheck CheckRecipients(std::string_view recipients, const TRecipientAllowList& allowList) {
    TRecipientCheck check;
    for (const std::string_view rawItem : SplitItems(recipients)) {
        const std::string item = Trim(rawItem);
        if (item.empty()) {
            continue;
        }
        if (allowList.Empty()) {
            check.Verdict = TRecipientCheck::TVerdict::NoneAllowed;
            check.Addresses.clear();
            return check;
        }
        std::string address = AddressOfItem(item);
        // A malformed item yields "" from AddressOfItem, which IsPlainAddress rejects, so it is
        // refused.
        if (!allowList.Allows(address)) {
            check.Verdict = TRecipientCheck::TVerdict::Refused;
            // Refused keeps the trimmed item. The lists gathered so far are cleared, so a partial
            // list can never be mailed.
            check.Refused = item;
            check.Addresses.clear();
            check.Names.clear();
            return check;
        }
        check.Addresses.push_back(std::move(address));
        check.Names.push_back(NameOfItem(item));
    }
    if (check.Addresses.empty()) {
        check.Verdict = allowList.Empty() ? TRecipientCheck::TVerdict::NoneAllowed
                                          : TRecipientCheck::TVerdict::NoRecipient;
    } else {
        check.Verdict = TRecipientCheck::TVerdict::Allowed;
    }
    return check;
}

// Each verdict has its own line; only Refused shows form text, and that text goes through
// ShowItem.
std::string RecipientRefusalMessage(const TRecipientCheck& check) {
    switch (check.Verdict) {
    case TRecipientCheck::TVerdict::Allowed:
        return {};
    case TRecipientCheck::TVerdict::NoneAllowed:
        return "Main: no recipient is allowed (AllowedRecipients in zdmail.ini is missing or "
               "empty); mail not sent";
    case TRecipientCheck::TVerdict::NoRecipient:
        return "Main: MailMarksTo names no recipient; mail not sent";
    case TRecipientCheck::TVerdict::Refused:
        return "Main: recipient not allowed: " + ShowItem(check.Refused) + "; mail not sent";
    }
    return {};
}

} // namespace zd
