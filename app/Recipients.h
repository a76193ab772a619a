#pragma once
// Which addresses the gateway may mail: the AllowedRecipients setting and the check of a form's
// recipient list against it. A form mailer that mails wherever its form says is an open relay;
// this unit is what keeps the gateway from being one.

#include <string>
#include <string_view>
#include <vector>

namespace zd {

// True when `address` is a plain local@domain with nothing a mail server could read as routing:
// exactly one '@', no '%' or '!', no quotes, no source route, no blanks or control characters,
// a dot-atom local part and a domain of letters, digits, '-' and '.'.
bool IsPlainAddress(std::string_view address) noexcept;

// One address item, "Name <address>" or a bare address, in its parts.
struct TAddressItem {
    std::string Name;    // the display name before '<', trimmed; "" for a bare address
    std::string Address; // the address alone, trimmed; "" when the brackets are malformed
};
TAddressItem ParseAddressItem(std::string_view item);

// The items of an address list (a setting, a form's field) separated by commas or semicolons,
// trimmed, empty ones left out.
std::vector<std::string> SplitAddressEntries(std::string_view list);

// The AllowedRecipients setting: addresses and "@domain" entries separated by commas or
// semicolons, compared without regard to ASCII case.
class TRecipientAllowList {
public:
    explicit TRecipientAllowList(std::string_view setting);

    bool Empty() const noexcept { return FAddresses.empty() && FDomains.empty(); }
    // True when `address` is plain and equals an address entry, or its domain equals a domain
    // entry exactly (subdomains are not included).
    bool Allows(std::string_view address) const;

private:
    std::vector<std::string> FAddresses; // lower case
    std::vector<std::string> FDomains;   // lower case, without the '@'
};

// The outcome of checking a recipient list.
struct TRecipientCheck {
    enum class TVerdict { Allowed, NoneAllowed, NoRecipient, Refused };
    TVerdict Verdict = TVerdict::NoRecipient;
    // Allowed: the addresses to mail, bare, in the order given.
    std::vector<std::string> Addresses;
    // Allowed: the display name of each address as its item gave it ("" for a bare address),
    // for the header only.
    std::vector<std::string> Names;
    // Refused: the first item that was not allowed, as the form gave it.
    std::string Refused;
};

// Checks every item of `recipients` (the form's MailMarksTo) against `allowList`. Items are
// separated by commas or semicolons; empty items are skipped. An item is a bare address or
// "Name <address>"; the envelope gets the address alone, because a name would only give a forger
// a place to hide routing text, and the name is kept apart in Names for the header. The verdict is
// Allowed only when there is at least one item and every item is allowed.
TRecipientCheck CheckRecipients(std::string_view recipients, const TRecipientAllowList& allowList);

// The log line for a check that did not allow the mail ("" for Allowed). The refused item is
// shown with control bytes escaped, so that a forged form cannot write lines into the log.
std::string RecipientRefusalMessage(const TRecipientCheck& check);

} // namespace zd
