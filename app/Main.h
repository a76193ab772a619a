#pragma once
// The quiz gateway: its form TForm1 with the engine selector and the mail sender, and the request
// handler that mails a quiz's form fields and thanks the student.

#include "app/ThanksPage.h"
#include "engine/GenEng.h"
#include "mail/HSmtp.h"
#include "platform/Classes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zd {

struct TQuizSettings;

// A button the form carries from its designer; it has no function in a gateway.
class TButton : public TComponent {
public:
    using TComponent::TComponent;
    const std::string& Caption() const noexcept { return FCaption; }
    void SetCaption(std::string value) { FCaption = std::move(value); }

private:
    std::string FCaption;
};

// How a quiz post ended, for the page the student gets: no Outcome is the thank-you page.
struct TQuizAnswer {
    std::optional<TPageOutcome> Outcome;
    std::int64_t RetryAfter = 0; // TooMany: seconds until the client may post again
};

class TForm1 : public TForm {
public:
    // Creates the three components with their stored settings. Loading the form (StartKitProgram)
    // makes the selector create the engine for the way the program was started; a CGI engine
    // serves its request right there and, in NormalMode, ends the process.
    explicit TForm1(TComponent* owner);

    // The OnExecRequest handler: mails the request's fields (every field but MailMarksTo, one
    // "name: value" line each) to the allowed MailMarksTo addresses and writes the page of the
    // outcome: the thank-you page (200) when the mail went out or waits in the spool, and when the
    // trap field was filled; a recipient that may not be mailed 403 (200 when the answers are
    // kept all the same); over the RateLimit 429 with Retry-After; a body over the read limit
    // 413; neither delivered nor kept, or no settings file, 503. The log says which.
    void GeneralHttpEngine1ExecRequest(THttpEngine* sender);

    TButton* Button1 = nullptr;
    TGeneralHttpEngine* GeneralHttpEngine1 = nullptr;
    // Holds the form's stored mail settings (port, header template). Each request sends through a
    // sender of its own made from these on the serving thread, so that two requests never share
    // one connection, and the socket is served by the event loop of the thread that waits on it.
    TSmtpSendMail* SmtpSendMail1 = nullptr;

private:
    // Mails the submission, or refuses it by a setting (allow-list, limits, trap) with a log
    // line; the answer says which page the student gets. `deliverLater`: the mail is synced in the
    // spool and delivered on another thread, so that the page need not wait for the mail server.
    TQuizAnswer SendQuizMail(const TQuizSettings& settings, const std::string& remoteAddr,
                             bool deliverLater);
};

// The form's stored mail header template with its Content-Type naming `charset`: what every quiz
// mail goes out on, one sent again by --resend too.
TStringLines QuizMailHeaderIn(const std::string& charset);

// The program: its options, or the kit's start with TForm1, the message loop and the shut-down.
// Returns the exit code.
int RunZdMail(int argc, char** argv);

} // namespace zd
