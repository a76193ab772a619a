/*
 * Builds the quiz mail of one submission as plain strings and header lines, and copies it into an
 * SMTP sender. BuildQuizMail drives the rest: ChooseQuizSender settles From, Reply-To and the
 * envelope sender; QuizMailToList and HeaderDisplayName turn names into header phrases;
 * QuizMailSubject fills the Subject setting; Date and Message-ID lines are added last. Each step
 * appends its log lines to the mail's Problems, starting with the sender's, so they are returned
 * to the caller. LoadQuizMail only copies fields, so a finished TQuizMail can be built now and
 * sent later.
 */
#include "app/QuizMail.h"

#include "platform/Charset.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace zd {

namespace {

// RFC 5322 3.2.3: a display name holding one of these must be a quoted string.
constexpr std::string_view Specials = "()<>[]:;@\\,.\"";

// Wraps in double quotes and escapes each quote and backslash inside, so Sam "the" Man becomes
// "Sam \"the\" Man".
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

// Only ASCII letters, digits, '-' and '.' count; the unsigned-byte test keeps any UTF-8 byte out.
bool IsDomainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// Keeps the domain characters, then removes empty labels: "my host..example." becomes
// "myhost..example", then "myhost..example" without the end dot, then "myhost.example".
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
    // Each pass drops one dot of the first pair and searches again, so "a...b" goes through "a..b"
    // to "a.b".
    for (std::size_t at = domain.find(".."); at != std::string::npos; at = domain.find("..")) {
        domain.erase(at, 1);
    }
    return domain.empty() ? "localhost" : domain;
}

// A failed lookup gives "", which MessageIdDomain turns into "localhost".
std::string LocalHostNameOrEmpty() {
    std::string name;
    return LocalHostName(name) ? name : std::string();
}

} // namespace

// Unwraps one quoted string: "\"Sam \\\"Jr\\\"\"" gives Sam "Jr". A backslash right before the
// closing quote has nothing after it to escape and is kept as text.
std::string DisplayNameText(std::string_view name) {
    std::string text = Trim(WithoutControlBytes(name));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        // Quoted again by HeaderDisplayName when it needs it; kept, its quotes would be doubled.
        std::string content;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            if (text[i] == '\\' && i + 2 < text.size()) {
                ++i;
            }
            content += text[i];
        }
        text = Trim(content);
    }
    return text;
}

// Under UTF-8, bytes of the form 10xxxxxx are continuations and are not counted, so a multi-byte
// character counts once. The cut falls at the first byte of character 65, so no character is
// split. With another charset, each byte counts.
std::string BoundDisplayName(std::string_view name, std::string_view charset,
                             std::string_view whose, std::vector<std::string>& problems) {
    const bool utf8 = IsUtf8Name(charset);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < name.size(); ++at) {
        const bool continuation = utf8 && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
        if (!continuation && ++chars > MaxDisplayNameChars) {
            problems.push_back("QuizMail: the display name of " + std::string(whose) +
                               " is cut to " + std::to_string(MaxDisplayNameChars) + " characters");
            return Trim(name.substr(0, at));
        }
    }
    return std::string(name);
}

// A student address that is not plain gives no student name, no Reply-To and no FromName. From
// ends up empty only when no setting yields an address and `recipients` is empty.
TQuizSender ChooseQuizSender(std::string_view studentEmail, const TQuizSettings& settings,
                             const std::vector<std::string>& recipients) {
    const TAddressItem student = ParseAddressItem(studentEmail);
    const bool studentPlain = IsPlainAddress(student.Address);
    TQuizSender sender;
    if (studentPlain) {
        sender.StudentName = BoundDisplayName(DisplayNameText(student.Name), settings.Charset,
                                              "zdStudentEmail", sender.Problems);
    }
    const std::string site = Trim(settings.Sender);
    const bool studentSends = SameText(site, "student");
    // A setting that is not an address is skipped, and said so: a typo must not quietly send
    // from somewhere else.
    const auto usable = [&](const char* key, const std::string& value) {
        const std::string address = Trim(value);
        if (address.empty()) {
            return false;
        }
        if (!IsPlainAddress(address)) {
            sender.Problems.push_back("QuizMail: " + std::string(key) + " '" + address +
                                      "' is not a plain address; skipped");
            return false;
        }
        return true;
    };
    if (studentSends && studentPlain) {
        sender.From = student.Address;
        sender.FromName = sender.StudentName;
    } else {
        // With Sender=student, the word is not tried as an address; a non-plain student then falls
        // through to User.
        if (!studentSends && usable("Sender", site)) {
            sender.From = site;
        } else if (usable("User", settings.User)) {
            sender.From = Trim(settings.User);
        } else {
            // Entries of AllowedRecipients that are not plain are passed over without a log line.
            for (const std::string& entry : SplitAddressEntries(settings.AllowedRecipients)) {
                if (IsPlainAddress(entry)) {
                    sender.From = entry;
                    break;
                }
            }
            if (sender.From.empty() && !recipients.empty()) {
                sender.From = recipients.front();
            }
        }
        if (studentPlain) {
            sender.ReplyTo = student.Address;
            sender.FromName =
                (sender.StudentName.empty() ? student.Address : sender.StudentName) + " via quiz";
        }
    }
    sender.Envelope = usable("BounceTo", settings.BounceTo) ? Trim(settings.BounceTo) : sender.From;
    return sender;
}

// Encoding is tested before specials, so an encoded name is never quoted as well.
std::string HeaderDisplayName(std::string_view name, std::string_view charset) {
    const std::string clean = Trim(WithoutControlBytes(name));
    if (NeedsHeaderEncoding(clean) || clean.find('%') != std::string::npos) {
        return EncodeHeaderWords(clean, charset, true);
    }
    if (clean.find_first_of(Specials) != std::string::npos) {
        return QuotedString(clean);
    }
    return clean;
}

std::string QuizMailToList(const TRecipientCheck& check, std::string_view charset,
                           std::vector<std::string>& problems) {
    std::string list;
    for (std::size_t i = 0; i < check.Addresses.size(); ++i) {
        const std::string name =
            i < check.Names.size()
                ? HeaderDisplayName(BoundDisplayName(DisplayNameText(check.Names[i]), charset,
                                                     "MailMarksTo", problems),
                                    charset)
                : std::string();
        if (!list.empty()) {
            list += ',';
        }
        list += (name.empty() ? "" : name + " ") + "<" + check.Addresses[i] + ">";
    }
    return list;
}

// Matching is case-blind through SameText. Near the end, substr yields fewer bytes than the
// placeholder, so the compare fails and the byte is copied as it is.
std::string QuizMailSubject(std::string_view setting, std::string_view quizName,
                            std::string_view student, std::string_view score) {
    const std::pair<std::string_view, std::string_view> values[] = {
        {"%QUIZ%", quizName}, {"%STUDENT%", student}, {"%SCORE%", score}};
    std::string subject;
    // One pass over the setting: a value is never searched for another placeholder.
    for (std::size_t at = 0; at < setting.size();) {
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
            // Example: the setting "%quiz% - %STUDENT%" with quiz "Q1" and student "%SCORE%" gives
            // "Q1 - %SCORE%".
            if (SameText(setting.substr(at, placeholder.size()), placeholder)) {
                subject += value;
                at += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            subject += setting[at++];
        }
    }
    subject = Trim(subject);
    return subject.empty() ? Trim(quizName) : subject;
}

// Month is taken as 1 to 12: (1 + 11) % 12 = 0 is Jan. The sign is written apart from the
// magnitude, so -90 minutes gives "-0130" and 60 gives "+0100".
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

// Four 32-bit draws, each written as 8 hex digits from the high nibble down, make 32 digits.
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
                        const TQuizSettings& settings) {
    const std::string& charset = settings.Charset;
    TQuizSender sender =
        ChooseQuizSender(submission.StudentEmail, settings, submission.Recipients.Addresses);
    // The sender reads an address list: a ',' or ';' of a name would cut it in two.
    const auto phrase = [&](std::string name) {
        std::replace_if(
            name.begin(), name.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
        const std::string text = HeaderDisplayName(name, charset);
        return text.empty() ? std::string() : text + " ";
    };
    TQuizMail mail;
    mail.Problems = std::move(sender.Problems);
    mail.MailFrom = phrase(sender.FromName) + "<" + sender.From + ">";
    mail.EnvelopeFrom = sender.Envelope;
    mail.Id = submission.Id;
    mail.MailTo = QuizMailToList(submission.Recipients, charset, mail.Problems);
    const TAddressItem student = ParseAddressItem(submission.StudentEmail);
    // The student is named in the subject by the bounded display name, else the parsed address,
    // else the field as typed, trimmed.
    const std::string studentText = !sender.StudentName.empty() ? sender.StudentName
                                    : !student.Address.empty()  ? student.Address
                                                                : Trim(submission.StudentEmail);
    mail.Subject =
        QuizMailSubject(settings.Subject, submission.QuizName,
                        BoundDisplayName(studentText, charset, "zdStudentEmail", mail.Problems),
                        submission.ScoreMessage);
    mail.Charset = charset;
    mail.Header = headerTemplate;
    if (!sender.ReplyTo.empty()) {
        mail.Header.push_back("Reply-To: " + phrase(sender.StudentName) + "<" + sender.ReplyTo +
                              ">");
    }
    if (!submission.Id.empty()) {
        // A bounce carries the header back: this line names the submission to find and resend.
        mail.Header.push_back("X-Zdmail-Submission: " + submission.Id);
    }
    // RFC 5322 3.6 requires the origination date; filters score mails without a Message-ID.
    const TDateTime now = Now();
    // The time-zone bias is negated to give the minutes ahead of UTC that MailDateText takes.
    mail.Header.push_back("Date: " + MailDateText(now, -TimeZoneBiasMinutes(now)));
    mail.Header.push_back("Message-ID: " + NewMessageId(LocalHostNameOrEmpty()));
    mail.Body = submission.Body;
    return mail;
}

// CC, BCC and attachments are set empty, so nothing set on this sender before carries over into
// this mail.
void LoadQuizMail(const TQuizMail& mail, TSmtpSendMail& sender) {
    sender.SetMailHeader(mail.Header);
    sender.SetMailFrom(mail.MailFrom);
    sender.SetEnvelopeFrom(mail.EnvelopeFrom);
    sender.SetEnvelopeId(mail.Id);
    sender.SetMailTo(mail.MailTo);
    sender.SetMailCC("");
    sender.SetMailBCC("");
    sender.SetMailSubject(mail.Subject);
    sender.SetHeaderCharset(mail.Charset);
    sender.SetAttachments({});
    sender.SetMailBody(mail.Body);
}

} // namespace zd
