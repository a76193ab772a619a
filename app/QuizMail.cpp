#include "app/QuizMail.h"

#include "platform/Sockets.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace zd {

namespace {

// RFC 5322 3.2.3: a display name holding one of these must be a quoted string.
constexpr std::string_view Specials = "()<>[]:;@\\,.\"";

bool HoldsEightBit(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 127) {
            return true;
        }
    }
    return false;
}

std::string QuotedString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

bool IsDomainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

std::string MessageIdDomain(std::string_view hostName) {
    std::string domain;
    for (const char c : hostName) {
        if (IsDomainChar(c)) {
            domain += c;
        }
    }
    // No empty labels: a dot-atom neither starts nor ends with a dot nor holds two in a row.
    while (!domain.empty() && domain.front() == '.') {
        domain.erase(0, 1);
    }
    while (!domain.empty() && domain.back() == '.') {
        domain.pop_back();
    }
    for (std::size_t at = domain.find(".."); at != std::string::npos; at = domain.find("..")) {
        domain.erase(at, 1);
    }
    return domain.empty() ? "localhost" : domain;
}

std::string LocalHostNameOrEmpty() {
    std::string name;
    return LocalHostName(name) ? name : std::string();
}

} // namespace

TQuizSender ChooseQuizSender(std::string_view studentEmail, std::string_view siteSender,
                             const std::vector<std::string>& recipients) {
    const TAddressItem student = ParseAddressItem(studentEmail);
    const std::string site = Trim(siteSender);
    const bool studentPlain = IsPlainAddress(student.Address);
    const std::string studentName = studentPlain ? student.Name : std::string();
    if (IsPlainAddress(site)) {
        return {site, studentPlain ? student.Address : std::string(), studentName};
    }
    if (studentPlain) {
        return {student.Address, {}, studentName};
    }
    return {recipients.empty() ? std::string() : recipients.front(), {}, {}};
}

std::string HeaderDisplayName(std::string_view name, std::string_view charset) {
    const std::string clean = Trim(WithoutControlBytes(name));
    if (HoldsEightBit(clean)) {
        return EncodeHeaderWords(clean, charset);
    }
    if (clean.find_first_of(Specials) != std::string::npos) {
        return QuotedString(clean);
    }
    return clean;
}

std::string QuizMailToList(const TRecipientCheck& check, std::string_view charset) {
    std::string list;
    for (std::size_t i = 0; i < check.Addresses.size(); ++i) {
        const std::string name =
            i < check.Names.size() ? HeaderDisplayName(check.Names[i], charset) : std::string();
        if (!list.empty()) {
            list += ',';
        }
        list += (name.empty() ? "" : name + " ") + "<" + check.Addresses[i] + ">";
    }
    return list;
}

std::string MailDateText(TDateTime local, int utcOffsetMinutes) {
    static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTimeParts p = DecodeDateTime(local);
    const int offset = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                  Days[p.DayOfWeek % 7], p.Day, Months[(p.Month + 11) % 12], p.Year, p.Hour,
                  p.Minute, p.Second, utcOffsetMinutes < 0 ? '-' : '+', offset / 60 % 100,
                  offset % 60);
    return text;
}

std::string NewMessageId(std::string_view hostName) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::random_device random;
    std::string id = "<";
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t bits = random();
        for (int shift = 28; shift >= 0; shift -= 4) {
            id += Hex[(bits >> shift) & 15];
        }
    }
    return id + "@" + MessageIdDomain(hostName) + ">";
}

TQuizMail BuildQuizMail(const TStringLines& headerTemplate, const TQuizSubmission& submission,
                        std::string_view siteSender, std::string_view charset) {
    const TQuizSender sender =
        ChooseQuizSender(submission.StudentEmail, siteSender, submission.Recipients.Addresses);
    // The sender reads an address list: a ',' or ';' of the name would cut it in two.
    std::string name = sender.StudentName;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
    const std::string phrase = HeaderDisplayName(name, charset);
    const std::string named = phrase.empty() ? std::string() : phrase + " ";
    TQuizMail mail;
    mail.MailFrom =
        sender.ReplyTo.empty() && !named.empty() ? named + "<" + sender.From + ">" : sender.From;
    mail.MailTo = QuizMailToList(submission.Recipients, charset);
    mail.Subject = submission.QuizName;
    mail.Charset = std::string(charset);
    mail.Header = headerTemplate;
    if (!sender.ReplyTo.empty()) {
        // A fixed sender of the site passes SPF and DMARC checks; answers still reach the student.
        mail.Header.push_back("Reply-To: " + named + "<" + sender.ReplyTo + ">");
    }
    // RFC 5322 3.6 requires the origination date; filters score mails without a Message-ID.
    const TDateTime now = Now();
    mail.Header.push_back("Date: " + MailDateText(now, -TimeZoneBiasMinutes(now)));
    mail.Header.push_back("Message-ID: " + NewMessageId(LocalHostNameOrEmpty()));
    mail.Body = submission.Body;
    return mail;
}

void LoadQuizMail(const TQuizMail& mail, TSmtpSendMail& sender) {
    sender.SetMailHeader(mail.Header);
    sender.SetMailFrom(mail.MailFrom);
    sender.SetMailTo(mail.MailTo);
    sender.SetMailCC("");
    sender.SetMailBCC("");
    sender.SetMailSubject(mail.Subject);
    sender.SetHeaderCharset(mail.Charset);
    sender.SetAttachments({});
    sender.SetMailBody(mail.Body);
}

} // namespace zd
