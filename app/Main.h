#pragma once
// The quiz gateway: its form TForm1 with the engine selector and the mail sender, and the request
// handler that mails a quiz's form fields and thanks the student.

#include "engine/GenEng.h"
#include "mail/HSmtp.h"
#include "platform/Classes.h"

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

class TForm1 : public TForm {
public:
    // Creates the three components with their stored settings and loads them. Loading the
    // selector creates the engine for the way the program was started; a CGI engine serves its
    // request right there and, in NormalMode, ends the process inside this constructor.
    explicit TForm1(TComponent* owner);

    // The OnExecRequest handler: mails the request's fields (every field but MailMarksTo, one
    // "name: value" line each) to the allowed MailMarksTo addresses and writes the thank-you page.
    // The page is the same whatever becomes of the mail; mail failures go to the engine log.
    void GeneralHttpEngine1ExecRequest(THttpEngine* sender);

    TButton* Button1 = nullptr;
    TGeneralHttpEngine* GeneralHttpEngine1 = nullptr;
    // Holds the form's stored mail settings (port, header template). Each request sends through a
    // sender of its own made from these on the serving thread, so that two requests never share
    // one connection, and the socket is served by the event loop of the thread that waits on it.
    TSmtpSendMail* SmtpSendMail1 = nullptr;

private:
    // `deliverLater`: the mail is synced in the spool and delivered on another thread, so that
    // the page need not wait for the mail server.
    void SendQuizMail(const TQuizSettings& settings, const std::string& remoteAddr,
                      bool deliverLater);
};

// The program: unit start-ups, the form, the message loop, unit shut-downs. Returns the exit code.
int RunZdMail(int argc, char** argv);

} // namespace zd
