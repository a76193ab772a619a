// The recipient check and the quiz mail's addresses, fed an AllowedRecipients setting and a form's
// MailMarksTo, zdStudentEmail and the Sender setting. Checks that only allowed plain addresses
// pass, that each goes into the envelope exactly as it was checked, that the To list passes the
// sender's formatting unchanged, and that no formatted address list, whatever it was given,
// carries a CR, LF or NUL into a header or envelope line.
#include "app/QuizMail.h"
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

// The next line of the input, "" once it is used up.
std::string_view NextLine(std::string_view& input) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    return line;
}

} // namespace

// Input: lines AllowedRecipients, MailMarksTo, zdStudentEmail, Sender. An input of odd length
// takes UTF-8 for the header's charset, one of even length ISO-8859-1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view setting = NextLine(input);
    const std::string_view recipients = NextLine(input);
    const std::string_view student = NextLine(input);
    const std::string_view siteSender = input;
    const std::string_view charset = size % 2 == 1 ? "utf-8" : "iso-8859-1";

    for (const std::string_view list : {setting, recipients, student, siteSender}) {
        Require(!HoldsLineBreakOrNul(zd::FormatAddressList(list, false)));
        Require(!HoldsLineBreakOrNul(zd::FormatAddressList(list, true)));
    }

    const zd::TRecipientCheck check =
        zd::CheckRecipients(recipients, zd::TRecipientAllowList(setting));
    Require(!HoldsLineBreakOrNul(zd::RecipientRefusalMessage(check)));
    if (check.Verdict != zd::TRecipientCheck::TVerdict::Allowed) {
        Require(check.Addresses.empty());
        return 0;
    }
    Require(!check.Addresses.empty());

    std::string wire;
    std::size_t from = 0;
    for (const std::string& address : check.Addresses) {
        Require(zd::IsPlainAddress(address) && SettingNames(setting, address));
        // Taken from the form's text as it stood, in order, not rebuilt.
        from = recipients.find(address, from);
        Require(from != std::string_view::npos);
        from += address.size();
        wire += (wire.empty() ? "<" : ",<") + address + ">";
    }
    // The sender sends one RCPT TO per piece of the bare list between commas.
    std::vector<std::string> problems;
    const std::string to = zd::QuizMailToList(check, charset, problems);
    Require(zd::FormatAddressList(to, false) == wire);
    Require(zd::FormatAddressList(to, true) == to);

    zd::TQuizSettings settings;
    settings.Sender = std::string(siteSender);
    settings.User = std::string(siteSender);
    settings.BounceTo = std::string(siteSender);
    settings.AllowedRecipients = std::string(setting);
    settings.Charset = std::string(charset);
    const zd::TQuizSender sender = zd::ChooseQuizSender(student, settings, check.Addresses);
    Require(zd::IsPlainAddress(sender.From));
    Require(zd::IsPlainAddress(sender.Envelope));
    Require(zd::FormatAddressList(sender.From, false) == "<" + sender.From + ">");
    Require(sender.ReplyTo.empty() || zd::IsPlainAddress(sender.ReplyTo));
    return 0;
}
