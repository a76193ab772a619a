#pragma once
// The quiz mail of one submission: whom it comes from, whom it goes to, and the header lines the
// form's template gets. Apart from the form, so that tests reach it and the delivery takes a
// finished mail whether it sends at once or later.

#include "app/Recipients.h"
#include "mail/HSmtp.h"
#include "platform/SysUtils.h"

#include <string>
#include <string_view>
#include <vector>

namespace zd {

// Whom the mail comes from. Both are plain local@domain addresses (IsPlainAddress): a mail server
// refuses anything else, and the student would be thanked for a result the teacher never gets.
struct TQuizSender {
    // The envelope sender and the From address.
    std::string From;
    // Where answers go, for a Reply-To line; "" for none.
    std::string ReplyTo;
    // The display name the student gave with the address ("Sam" of "Sam <s@example.org>"), for
    // the header line that carries the student's address; "" for none or when no line does.
    std::string StudentName;
};

// The student's address is taken as the recipient check takes an item of MailMarksTo: a bare
// address, or the address between the angle brackets of "Name <address>". With a site sender
// (the Sender setting, used only when it is a plain address): that sender, and the student's
// address as Reply-To when it is plain. Without one: the student's address when it is plain,
// otherwise the first recipient, so that the mail still goes out; the student's text stays in the
// body like every field. `recipients` are checked addresses, at least one.
TQuizSender ChooseQuizSender(std::string_view studentEmail, std::string_view siteSender,
                             const std::vector<std::string>& recipients);

// A display name as an RFC 5322 phrase: control bytes removed, RFC 2047 words in `charset` when
// it holds bytes above 127, a quoted string when it holds specials, otherwise as it is.
std::string HeaderDisplayName(std::string_view name, std::string_view charset);

// The To list for the header of an Allowed check: each checked address in angle brackets after
// its item's display name, joined by commas. The envelope reads only the addresses from it.
std::string QuizMailToList(const TRecipientCheck& check, std::string_view charset);

// RFC 5322 3.3 date-time of a local time `utcOffsetMinutes` ahead of UTC:
// "Tue, 15 Dec 2026 14:03:07 +0100".
std::string MailDateText(TDateTime local, int utcOffsetMinutes);

// An RFC 5322 3.6.4 msg-id: 128 random bits in hex, "@", and the host name reduced to the
// characters of a domain ("localhost" when none is left).
std::string NewMessageId(std::string_view hostName);

// What the form's handler knows of one submission.
struct TQuizSubmission {
    TRecipientCheck Recipients; // an Allowed check of MailMarksTo
    std::string StudentEmail;   // field zdStudentEmail
    std::string QuizName;       // field QuizName
    TStringLines Body;          // one "name: value" line per field
};

// Everything a sender needs for one quiz mail.
struct TQuizMail {
    std::string MailFrom; // a plain address, after the student's display name when it is theirs
    std::string MailTo;   // the header's list with names (QuizMailToList)
    std::string Subject;  // as the form gave it; the sender cleans and encodes it
    std::string Charset;  // the body's charset, which an 8-bit subject is encoded in
    TStringLines Header;  // the template, then Reply-To, Date and Message-ID
    TStringLines Body;
};

// The mail for `submission` on the form's header template. `siteSender` is the Sender setting;
// `charset` the charset the template's Content-Type declares for the body.
TQuizMail BuildQuizMail(const TStringLines& headerTemplate, const TQuizSubmission& submission,
                        std::string_view siteSender, std::string_view charset);

// Puts the mail into `sender`: header, addresses, subject, charset and body; no CC, no
// attachments. Server and port are the caller's.
void LoadQuizMail(const TQuizMail& mail, TSmtpSendMail& sender);

} // namespace zd
