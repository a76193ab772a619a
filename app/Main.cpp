#include "app/Main.h"

#include "app/HtmlText.h"
#include "app/KitEngines.h"
#include "app/QuizSettings.h"
#include "app/Recipients.h"
#include "app/ResidentServer.h"
#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "engine/HttpEng.h" // HttpField, HttpFieldNames, HttpWriteLn
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <memory>
#include <vector>

namespace zd {

namespace {

// The whole delivery, connect to QUIT, must fit in this many seconds.
constexpr std::int32_t MailSeconds = 180;

const TStringLines QuizMailHeader = {
    "From: %MAILFROM%",
    "To: %MAILTO%",
    "CC: %MAILCC%",
    "Subject: %SUBJECT% ",
    "Mime-Version: 1.0",
    "Content-Type: text/plain; charset=iso-8859-1",
    "Content-Transfer-Encoding: quoted-printable",
};

// A field with several values comes back from HttpField joined by CR LF; each value becomes a
// body line of its own, as does any line break inside a value.
TStringLines SplitLines(std::string_view text) {
    TStringLines lines;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
        text.remove_prefix(next);
    }
    return lines;
}

TStringLines QuizMailBody() {
    std::string text;
    for (const std::string& name : HttpFieldNames()) {
        if (SameText(name, "MailMarksTo")) {
            continue; // the recipient is the envelope's business, not the teacher's reading
        }
        if (!text.empty()) {
            text += "\r\n";
        }
        text += name + ": " + HttpField(name, "");
    }
    return SplitLines(text);
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string list;
    for (const std::string& address : addresses) {
        list += (list.empty() ? "" : ",") + address;
    }
    return list;
}

// Server replies and exception texts go into the log on one line.
std::string OneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return Trim(line);
}

std::string NotSentMessage(const TQuizSettings& settings, const std::string& reason) {
    return "Main: mail not sent through '" + settings.SMTP + ":" + settings.RemotePort +
           "': " + reason;
}

} // namespace

TForm1::TForm1(TComponent* owner)
    : TForm(owner) {
    SetName("Form1");
    SetWindowState(TWindowState::Minimized);

    Button1 = new TButton(this);
    Button1->SetName("Button1");
    Button1->SetCaption("Button1");

    GeneralHttpEngine1 = new TGeneralHttpEngine(this);
    GeneralHttpEngine1->SetName("GeneralHttpEngine1");
    GeneralHttpEngine1->SetAutoContentType("text/html");
    GeneralHttpEngine1->SetAutoReadLimit(60000);
    GeneralHttpEngine1->SetBufferedOutput(false);
    // A school may run the resident server for speed; a server already running takes the
    // request whatever this says.
    GeneralHttpEngine1->SetCGIMode(ParseCGIMode(ReadQuizSettings(QuizSettingsPath()).CGIMode));
    GeneralHttpEngine1->SetCgiAutoTerminate(true);
    GeneralHttpEngine1->SetNoCache(false);
    GeneralHttpEngine1->SetOnExecRequest(
        [this](THttpEngine* sender) { GeneralHttpEngine1ExecRequest(sender); });

    SmtpSendMail1 = new TSmtpSendMail(this);
    SmtpSendMail1->SetName("SmtpSendMail1");
    SmtpSendMail1->SetRemotePort("25");
    SmtpSendMail1->SetMailHeader(QuizMailHeader);

    LoadComponents();
}

void TForm1::GeneralHttpEngine1ExecRequest(THttpEngine* /*sender*/) {
    // Read afresh for every request, so that a change of the file needs no restart.
    SendQuizMail(ReadQuizSettings(QuizSettingsPath()));

    HttpWriteLn("<html><HEAD><title>Thanks</title></HEAD><BODY>");
    // The page comes from the school's own server: text from the form must not become script.
    HttpWriteLn(HtmlEscape(HttpField("ScoreMessage", "no message")));
    HttpWriteLn("</BODY></HTML>");
}

void TForm1::SendQuizMail(const TQuizSettings& settings) {
    const TRecipientCheck check = CheckRecipients(HttpField("MailMarksTo", ""),
                                                  TRecipientAllowList(settings.AllowedRecipients));
    if (check.Verdict != TRecipientCheck::TVerdict::Allowed) {
        WriteLogLine(RecipientRefusalMessage(check));
        return;
    }

    const auto mail = std::make_unique<TSmtpSendMail>(nullptr);
    mail->SetMailHeader(SmtpSendMail1->MailHeader());
    mail->SetRemoteHost(settings.SMTP);
    mail->SetRemotePort(settings.RemotePort);
    // Only the checked addresses reach the envelope, written as we parsed them, so the mail
    // server cannot read the form's text differently from the check.
    mail->SetMailTo(JoinAddresses(check.Addresses));
    const std::string student = HttpField("zdStudentEmail", "Student");
    if (settings.Sender.empty()) {
        mail->SetMailFrom(student);
    } else {
        // A fixed sender of the site passes SPF and DMARC checks; answers still reach the student.
        mail->SetMailFrom(settings.Sender);
        mail->MailHeader().push_back("Reply-To: " + FormatAddressList(student, true));
    }
    mail->SetMailCC("");
    mail->SetMailSubject(HttpField("QuizName", "<none>"));
    mail->SetAttachments({});
    mail->SetMailBody(QuizMailBody());

    // The page is promised whatever happens to the mail, so a send that raises (an empty or
    // unknown port) is a failed send like any other.
    try {
        if (!mail->SendMail(MailSeconds)) {
            const std::string reply = OneLine(mail->LastReply());
            WriteLogLine(NotSentMessage(settings, reply.empty() ? "no reply" : reply));
        }
    } catch (const Exception& error) {
        WriteLogLine(NotSentMessage(settings, OneLine(error.Message())));
    }
}

int RunZdMail(int argc, char** argv) {
    SetProgramArgs(argc, argv);
    // EndProcess unwinds to here; the forms are freed once nothing of theirs runs any more.
    return RunToProcessEnd([] {
        // Unit start-ups before any form exists: engine core, Windows CGI, then standard CGI.
        // The core's only start-up, seeding its request numbers, happens on first use. Either
        // CGI unit may hand the request to a running resident server and end the process here.
        CgiWinStartup();
        CgiStdStartup();
        UseKitEngines();

        Application().Initialize();
        auto* form = new TForm1(&Application());
        Application().AddForm(form);
        // Reached only when no CGI engine ended the process: the resident server.
        RunMessageLoop();

        CgiStdShutdown();
        CgiWinShutdown();
        return 0;
    });
}

} // namespace zd
