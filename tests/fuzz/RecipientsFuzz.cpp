// The recipient check and the address-list formatting, fed an AllowedRecipients setting and a
// form's MailMarksTo. Checks that only allowed plain addresses pass, that each goes into the
// envelope and the To line exactly as it was checked, and that no formatted address list, whatever
// it was given, carries a CR, LF or NUL into a header or envelope line.
#include "app/Recipients.h"
#include "mail/HSmtp.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool HoldsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::string> Entries(std::string_view setting) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= setting.size()) {
        const std::size_t end = std::min(setting.find_first_of(",;", start), setting.size());
        entries.push_back(zd::LowerCase(zd::Trim(setting.substr(start, end - start))));
        start = end + 1;
    }
    return entries;
}

// The setting names the address, or its domain as "@domain", ignoring ASCII case.
bool SettingNames(std::string_view setting, std::string_view address) {
    const std::string lower = zd::LowerCase(address);
    const std::string domain = lower.substr(lower.find('@'));
    const std::vector<std::string> entries = Entries(setting);
    return std::find(entries.begin(), entries.end(), lower) != entries.end() ||
           std::find(entries.begin(), entries.end(), domain) != entries.end();
}

} // namespace

// Input: the setting, a line feed, the form's MailMarksTo.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\n'), input.size());
    const std::string_view setting = input.substr(0, split);
    const std::string_view recipients = input.substr(std::min(split + 1, input.size()));

    const zd::TRecipientCheck check =
        zd::CheckRecipients(recipients, zd::TRecipientAllowList(setting));
    using TVerdict = zd::TRecipientCheck::TVerdict;
    Require((check.Verdict == TVerdict::Allowed) == !check.Addresses.empty());
    Require(!HoldsLineBreakOrNul(zd::RecipientRefusalMessage(check)));

    // What the gateway hands the sender: the checked addresses joined by commas.
    std::string joined;
    std::string wire;
    std::size_t from = 0;
    for (const std::string& address : check.Addresses) {
        Require(zd::IsPlainAddress(address) && SettingNames(setting, address));
        // Taken from the form's text as it stood, in order, not rebuilt.
        from = recipients.find(address, from);
        Require(from != std::string_view::npos);
        from += address.size();
        joined += (joined.empty() ? "" : ",") + address;
        wire += (wire.empty() ? "<" : ",<") + address + ">";
    }
    // The envelope's RCPT TO lines are the pieces of the bare list between commas.
    Require(zd::FormatAddressList(joined, false) == wire);
    Require(zd::FormatAddressList(joined, true) == wire);

    for (const std::string_view list : {setting, recipients}) {
        Require(!HoldsLineBreakOrNul(zd::FormatAddressList(list, false)));
        Require(!HoldsLineBreakOrNul(zd::FormatAddressList(list, true)));
    }
    return 0;
}
