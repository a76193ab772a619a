#pragma once
// The quiz mail of one submission: whom it comes from, whom it goes to, and the header lines the
// form's template gets. Apart from the form, so that tests reach it and the delivery takes a
// finished mail whether it sends at once or later.

#include "app/QuizSettings.h"
#include "app/Recipients.h"
#include "mail/HSmtp.h"
#include "platform/SysUtils.h"

#include <string>
#include <string_view>
#include <vector>

namespace zd {

// Whom the mail comes from. Every address is a plain local@domain (IsPlainAddress): a mail
// server refuses anything else, and the student would be thanked for a result the teacher never
// gets.
struct TQuizSender {
    // The address of the From line.
    std::string From;
    // The text of From's display name (not yet a phrase): whose result the mail is; "" for none.
    std::string FromName;
    // The student's address for a Reply-To line, so that the teacher's Reply answers the student;
    // "" for none.
    std::string ReplyTo;
    // The student's display name (the content of a quoted one), bounded; "" for none.
    std::string StudentName;
    // The envelope sender (MAIL FROM): where bounces go.
    std::string Envelope;
    // Log lines: settings skipped, a display name cut.
    std::vector<std::string> Problems;
};

// The display name of an address item as text: the content of a quoted name ("\"Sam\"" is Sam),
// control bytes removed, trimmed.
std::string DisplayNameText(std::string_view name);

// `name` cut to MaxDisplayNameChars characters (of UTF-8 when `charset` is UTF-8, else bytes),
// with a log line naming `whose` in `problems` when it was cut.
inline constexpr std::size_t MaxDisplayNameChars = 64;
std::string BoundDisplayName(std::string_view name, std::string_view charset,
                             std::string_view whose, std::vector<std::string>& problems);

// The student's address is taken as the recipient check takes an item of MailMarksTo: a bare
// address, or the address between the angle brackets of "Name <address>".
// A receiving server that checks SPF and DMARC refuses or drops a mail From a domain that did not
// send it, and a relay with a login takes only its own user as sender: so From is the site's,
// in this order: Sender; else User when it is a plain address (the relay's own mailbox); else the
// first plain address of AllowedRecipients; else the mail's first recipient. Its display name
// says whose result it is ("Sam via quiz"), and the student goes to Reply-To. Sender=student
// (case-blind) makes a plain student address From as well, for a relay known to allow it. The
// envelope sender is BounceTo, else the From address: a bounce reaches the school, never the
// student. A Sender, User or BounceTo that is set but not a plain address is skipped with a log
// line naming the key. `recipients` are checked addresses, at least one.
TQuizSender ChooseQuizSender(std::string_view studentEmail, const TQuizSettings& settings,
                             const std::vector<std::string>& recipients);

// A display name as an RFC 5322 phrase: control bytes removed, RFC 2047 words in `charset` when
// it holds bytes above 127, "=?" (an encoded word typed as text stays text) or "%" (no
// placeholder of the header template), a quoted string when it holds specials, otherwise as it is.
std::string HeaderDisplayName(std::string_view name, std::string_view charset);

// The To list for the header of an Allowed check: each checked address in angle brackets after
// its item's display name (bounded, a cut named in `problems`), joined by commas. The envelope
// reads only the addresses from it.
std::string QuizMailToList(const TRecipientCheck& check, std::string_view charset,
                           std::vector<std::string>& problems);

// The mail's subject: the Subject setting with %QUIZ%, %STUDENT% and %SCORE% (case-blind, every
// occurrence) filled in, trimmed; the quiz name when the setting is empty or gives nothing.
std::string QuizMailSubject(std::string_view setting, std::string_view quizName,
                            std::string_view student, std::string_view score);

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
    std::string ScoreMessage;   // field ScoreMessage, for the Subject setting
    // The submission's id (the spool's): an X-Zdmail-Submission line and the DSN envelope id,
    // so that a bounce names the submission. "" for none.
    std::string Id;
};

// Everything a sender needs for one quiz mail.
struct TQuizMail {
    std::string MailFrom;     // a plain address after its display name
    std::string EnvelopeFrom; // MAIL FROM's address
    std::string Id;           // the submission's id, for the DSN envelope id
    std::string MailTo;       // the header's list with names (QuizMailToList)
    std::string Subject;      // as the form gave it; the sender cleans and encodes it
    std::string Charset;      // the body's charset, which an 8-bit subject is encoded in
    TStringLines Header;      // the template, then Reply-To, X-Zdmail-Submission, Date, Message-ID
    TStringLines Body;
    std::vector<std::string> Problems; // log lines (ChooseQuizSender's, names cut)
};

// The mail for `submission` on the form's header template, with the settings' Sender, User,
// BounceTo, AllowedRecipients, Subject and Charset (the charset the template's Content-Type
// declares for the body).
TQuizMail BuildQuizMail(const TStringLines& headerTemplate, const TQuizSubmission& submission,
                        const TQuizSettings& settings);

// Puts the mail into `sender`: header, addresses, envelope sender and id, subject, charset and
// body; no CC, no attachments. Server and port are the caller's.
void LoadQuizMail(const TQuizMail& mail, TSmtpSendMail& sender);

} // namespace zd
