#include "app/Main.h"

#include "app/BackgroundTask.h"
#include "app/CommandLine.h"
#include "app/FastCgiMain.h"
#include "app/KitEngines.h"
#include "app/Limits.h"
#include "app/MailSecurity.h"
#include "app/Paths.h"
#include "app/QuizMail.h"
#include "app/QuizSettings.h"
#include "app/Recipients.h"
#include "app/ResidentServer.h"
#include "app/ResultsCommand.h"
#include "app/ResultsKeep.h"
#include "app/SelfFlush.h"
#include "app/SettingsCheck.h"
#include "app/Spool.h"
#include "app/SpoolCommand.h"
#include "app/ThanksPage.h"
#include "cgi/CgiQueue.h"
#include "cgi/CgiSEng.h"
#include "cgi/CgiServer.h"
#include "cgi/CgiWEng.h"
#include "engine/BodyDrain.h"
#include "engine/HttpEng.h" // HttpField, HttpFieldNames, HttpWriteLn
#include "engine/Multipart.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zd {

namespace {

// The form's stored header template. Made on each call, not held in a namespace-scope object:
// the module's load-time function builds the form, and the order in which the objects of
// different files are initialised is not defined, so such an object could still be empty then.
TStringLines QuizMailHeader() {
    return {
        "From: %MAILFROM%",
        "To: %MAILTO%",
        "CC: %MAILCC%",
        "Subject: %SUBJECT%",
        "Mime-Version: 1.0",
        "Content-Type: text/plain; charset=iso-8859-1",
        "Content-Transfer-Encoding: quoted-printable",
    };
}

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
    // HttpField gives all of a name's values at once, so a name that comes back after other names
    // is listed once: listed again it would repeat every value, and a form of names that alternate
    // would make a mail of a size square to the form's.
    std::unordered_set<std::string> listed;
    for (const std::string& name : HttpFieldNames()) {
        if (SameText(name, "MailMarksTo")) {
            continue; // the recipient is the envelope's business, not the teacher's reading
        }
        if (!listed.insert(name).second) {
            continue;
        }
        if (!text.empty()) {
            text += "\r\n";
        }
        text += name + ": " + HttpField(name, "");
    }
    return SplitLines(text);
}

// Why a submission gets no mail at all, or "" when a mail is to be built.
std::string RefusalReason(const TQuizSettings& settings, const TRecipientCheck& check) {
    if (!settings.ReadError.empty()) {
        return "the settings file is missing or unreadable (" + settings.ReadError +
               "); mail not sent";
    }
    if (check.Verdict == TRecipientCheck::TVerdict::Allowed) {
        return {};
    }
    // A body over the read limit is not read at all, so it also names no recipient.
    const THttpEngine* engine = CurrentHttpEngine();
    if (check.Verdict == TRecipientCheck::TVerdict::NoRecipient && engine &&
        engine->GetContentLength() > engine->AutoReadLimit()) {
        return "the form's data (" + std::to_string(engine->GetContentLength()) +
               " bytes) is over the read limit of " + std::to_string(engine->AutoReadLimit()) +
               " bytes and was not read; mail not sent";
    }
    std::string reason = RecipientRefusalMessage(check);
    constexpr std::string_view Unit = "Main: ";
    return reason.starts_with(Unit) ? reason.substr(Unit.size()) : reason;
}

// The mail's body and subject are in the charset the settings name; its header says so.
TStringLines HeaderInCharset(TStringLines header, const std::string& charset) {
    for (std::string& line : header) {
        if (StartsText(line, "Content-Type:")) {
            line = "Content-Type: text/plain; charset=" + charset;
        }
    }
    return header;
}

// Puts the mail into `sender`, and what building it found (a setting skipped, a name cut) into
// the log.
void LoadLoggedQuizMail(const TQuizMail& mail, TSmtpSendMail& sender) {
    for (const std::string& problem : mail.Problems) {
        WriteLogLine(problem);
    }
    LoadQuizMail(mail, sender);
}

// The page with its status and its own header lines: the charset named, since without one
// browsers guess; and for a client over its rate, when it may post again (RFC 9110 10.2.3).
void WriteAnswerPage(THttpEngine& engine, const TQuizAnswer& answer, const std::string& charset,
                     const std::vector<std::string>& lines) {
    if (answer.Outcome) {
        ThreadRequestState().ResponseStatus = OutcomeStatus(*answer.Outcome);
    }
    if (engine.AutoHttpHeader() && ThreadRequestState().HeaderDone == 0) {
        ThreadRequestState().HeaderDone = 1;
        engine.WriteHeader("content-type", engine.AutoContentType() + "; charset=" + charset);
        if (answer.RetryAfter > 0) {
            engine.WriteHeader("Retry-After", std::to_string(answer.RetryAfter));
        }
        engine.EndHeader();
    }
    for (const std::string& line : lines) {
        HttpWriteLn(line);
    }
}

// The values a page's placeholders take for this request.
TPageValues RequestPageValues(const TQuizAnswer& answer) {
    const bool thanks = !answer.Outcome;
    TPageValues values;
    // The thank-you page keeps its defaults for a form that lacks the fields; the other pages
    // leave out what the form did not say.
    values.Quiz = HttpField("QuizName", thanks ? "<none>" : "");
    values.Score = HttpField("ScoreMessage", thanks ? "no message" : "");
    const THttpEngine* engine = CurrentHttpEngine();
    if (engine != nullptr) {
        std::string host = engine->GetVariable("HTTP HOST");
        values.Back =
            BackAddress(engine->GetReferer(), host.empty() ? engine->GetServerName() : host);
        if (answer.Outcome == TPageOutcome::TooLarge) {
            values.Limit = LimitInKilobytes(engine->AutoReadLimit());
            values.Size = SizeInKilobytes(engine->GetContentLength());
        }
    }
    if (answer.Outcome == TPageOutcome::TooMany) {
        values.Minutes = std::to_string((answer.RetryAfter + 59) / 60);
    }
    return values;
}

// The page setting of an outcome and its key, for the template and the log.
std::pair<std::string, std::string_view> OutcomePageSetting(const TQuizSettings& settings,
                                                            TPageOutcome outcome) {
    switch (outcome) {
    case TPageOutcome::RefusedKept:
        return {settings.RefusedPage, "RefusedPage"};
    case TPageOutcome::TooMany:
        return {settings.TooManyPage, "TooManyPage"};
    case TPageOutcome::TooLarge:
        return {settings.TooLargePage, "TooLargePage"};
    case TPageOutcome::NotSent:
        return {settings.NotSentPage, "NotSentPage"};
    case TPageOutcome::Refused:
    case TPageOutcome::Unreadable:
        break;
    }
    return {{}, {}};
}

// Keeps a submission that gets no mail (refused, or trapped) for the results store, with the
// addresses the form named; true when its record is on the disk. A refused one is synced before
// the student is told that the answers were kept: nothing else holds them.
bool KeepUnsentResult(const TQuizSettings& settings, TResultOutcome outcome,
                      const std::string& reason, const std::string& recipients) {
    const std::string settingsDir = SettingsDirectory();
    if (ResultsFolder(settings, settingsDir).empty()) {
        return false;
    }
    TResultRecord record = RequestResult(TSpool::NewId(), outcome, reason,
                                         NamedRecipients(recipients), settings.Charset);
    return KeepResult(settings, settingsDir, record,
                      outcome == TResultOutcome::Refused ? TResultSync::Synced
                                                         : TResultSync::Unsynced,
                      [](std::string_view line) { WriteLogLine(line); });
}

// The rate of the client, counted when under it (RateLimit 0: no count). A rate file that cannot
// be used lets the mail go and is logged.
TLimitRefusal RateRefusal(const TLimitSettings& limits, const std::string& remoteAddr,
                          const std::string& stateDir) {
    std::string problem;
    TLimitRefusal rate =
        CheckRate(limits, RateFilePath(stateDir, GetModulePath()), remoteAddr, UnixNow(), problem);
    if (!problem.empty()) {
        WriteLogLine(problem);
    }
    return rate;
}

// A multipart body that gave no field at all: its delimiter was not found (another boundary, line
// ends of LF or CR alone) or it ended early. The reader has logged which. The student must not be
// thanked for answers nobody could read.
bool IsUnreadableMultipart(const THttpEngine& engine) {
    return engine.GetContentLength() > 0 && IsMultipartFormType(engine.GetContentType()) &&
           HttpFieldNames().empty();
}

// A MailMarksTo that is missing, or holds nothing but separators.
bool NamesNoRecipient(std::string_view recipients) {
    return recipients.find_first_not_of(" \t,;") == std::string_view::npos;
}

// The one place that decides between the two refused pages: whether the refused submission's
// answers are kept where the teacher can still read them.
TQuizAnswer RefusedRecipientAnswer(bool answersKept) {
    return {answersKept ? TPageOutcome::RefusedKept : TPageOutcome::Refused};
}

// A word on the command line of a run that Windows CGI would serve, which names no data file it
// can serve: a person's command typed without its dashes, say. Such a run is no request; it
// must not register with a resident server, whose queue a web server's requests share.
bool IsMistypedDataFile() {
    if (ParamCount() < 1 || IsLibrary() ||
        !(GetEnvVar("SERVER_SOFTWARE").empty() || IsWindowsCgiVersion()) ||
        IsQueryStringArgument(ParamStr(1))) {
        return false;
    }
    return !IsWinCgiDataFile(ParamStr(1));
}

// The engine log goes where the settings in use say. Settings that cannot be read name no folder:
// the log then goes where the layout puts it beside the program, so that it can say why.
std::string GatewayLogDirectory() {
    const TQuizSettings settings = CachedQuizSettings(SettingsFilePath());
    const std::string baseDir =
        settings.ReadError.empty() ? SettingsDirectory() : ExtractFileDir(ModuleFileName());
    return GatewayPathsFor(settings, baseDir).LogDir;
}

// Set by a request that a process of its own serves (plain CGI, Windows CGI): nothing of the
// gateway outlives it, so it looks at the spool once its page is out (StartSelfFlush).
std::atomic<bool> ServedByOwnProcess{false};

// After the page of a plain CGI request is written: a flush is started when mails are due and
// none was started in the last minute (see SelfFlush.h). The web server sees the page end when
// this process ends, a few milliseconds later: a web server may kill a CGI program that is still
// running once its output has ended (lighttpd does), so the decision is taken before.
void StartSelfFlush() {
    const std::string modulePath = GetModulePath();
    const std::string logDir = GetEnvVar("CGI_LOG_DIR");
    const TQuizSettings settings = CachedQuizSettings(SettingsFilePath());
    StartSpoolFlushWhenDue(
        settings, SettingsDirectory(),
        TempFilePath(GatewayPathsFor(settings, SettingsDirectory()).StateDir, modulePath, ".flush"),
        UnixNow(),
        [&] {
            // Only what the flush needs: a web server's request variables would make the run
            // look like a request (an ISINDEX query's words in place of the option).
            // The flush reads the settings file this request read.
            std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                                 "ZDMAIL_CONFIG=" + SettingsFilePath()};
            if (!logDir.empty()) {
                environment.push_back("CGI_LOG_DIR=" + logDir);
            }
            return "process " +
                   std::to_string(SpawnDetached(ModuleFileName(), {"--flush-spool"}, environment));
        },
        [](const std::string& line) { WriteLogLine(line); });
}

// A misspelt name stays until someone edits the file: said once for each state of the file, not
// with every request.
void LogUnknownSettingNames(const TQuizSettings& settings) {
    if (settings.UnknownNames.empty() ||
        !IsNewSettingsState(SettingsFilePath(),
                            TempFilePath(GatewayPathsFor(settings, SettingsDirectory()).StateDir,
                                         GetModulePath(), ".ini-seen"))) {
        return;
    }
    for (const std::string& name : settings.UnknownNames) {
        WriteLogLine("QuizSettings: " + name);
    }
}

void FlushSpoolQuietly() {
    try {
        FlushSpool(ReadQuizSettings(SettingsFilePath()), SettingsDirectory(),
                   [](std::string_view line) { WriteLogLine(line); });
    } catch (const Exception&) {
        // A spool that is switched off or unusable is the request path's to report.
    }
}

// The spool flush of every long-running mode (the resident server, the FastCGI program): on a
// thread of its own, one at a time and at most once a minute, so that a mail server that never
// answers holds up no request (the server serves on while it waits).
TBackgroundTask& SpoolFlusher() {
    static auto* const task = new TBackgroundTask(FlushSpoolQuietly, std::chrono::minutes(1));
    return *task;
}

// The deliveries a resident server serving on its polling thread leaves to later: a few at a
// time, each on a thread of the queue, in the order the students posted.
constexpr std::size_t DeliveryThreads = 4;
TWorkQueue& LaterDeliveries() {
    static auto* const queue = new TWorkQueue(DeliveryThreads);
    return *queue;
}

// Whether the page goes before the mail: a resident server serving requests one after the other
// on its polling thread (every request behind this one would wait too), and the FastCGI program
// (a few workers serve a whole class: a mail server that never answers would hold every one).
bool DeliversAfterThePage(const THttpEngine& engine) {
    return FastCgiProcess() ||
           ((CgiServerProcess() || WinServerProcess()) && engine.GetRequestContext() == nullptr);
}

// zdmail --check --send-test: one short mail to an allowed address, built and delivered as a
// quiz mail is (the spool, the delivery, the log line), so that a mail that arrives proves the
// path a student's result takes.
TCheckFinding SendTestMail(const std::string& address) {
    const TQuizSettings settings = ReadQuizSettings(SettingsFilePath());
    const TRecipientCheck check =
        CheckRecipients(address, TRecipientAllowList(settings.AllowedRecipients));
    if (check.Verdict != TRecipientCheck::TVerdict::Allowed) {
        return {true, "test mail to " + ShowLogText(address) +
                          " not sent: it is not in AllowedRecipients, so no quiz mail would go "
                          "there either"};
    }
    const TQuizSubmission submission{
        check,
        "",
        "zdmail --check --send-test",
        {"A test mail from zdmail --check --send-test: the quiz results of this gateway reach "
         "this address."},
        "",
        TSpool::NewId()};
    TSmtpSendMail mail(nullptr);
    LoadLoggedQuizMail(
        BuildQuizMail(HeaderInCharset(QuizMailHeader(), settings.Charset), submission, settings),
        mail);
    const std::string settingsDir = SettingsDirectory();
    ApplyServerSettings(settings, settingsDir, mail);
    std::string logLine;
    const TSpoolLog log = [&logLine](std::string_view line) {
        WriteLogLine(line);
        logLine = line;
    };
    const TDeliveryVerdict verdict = DeliverQuizMail(
        mail, {submission.QuizName, "", check.Addresses}, settings, settingsDir, log);
    return {verdict != TDeliveryVerdict::Delivered, "test mail: " + logLine};
}

// A run that serves no request: options, and a start by hand. Returns the exit code.
int RunProgramCommand(const TCommandLine& command) {
    const std::string modulePath = GetModulePath();
    const std::string program = ExtractFileName(modulePath);
    switch (command.Action) {
    case TProgramAction::Help:
        std::fputs(HelpText(program, DescribePaths(GatewayPaths())).c_str(), stdout);
        return 0;
    case TProgramAction::Version:
        std::fputs(VersionText(program).c_str(), stdout);
        return 0;
    case TProgramAction::Spool:
        return RunSpoolOption(command.Option);
    case TProgramAction::Check:
        return RunSettingsCheck(command.Argument, SendTestMail);
    case TProgramAction::Results:
    case TProgramAction::Resend:
        return RunResultsCommand(command);
    case TProgramAction::SendTest:
    case TProgramAction::Modifier:
    case TProgramAction::FastCgi:
    case TProgramAction::Config:
    case TProgramAction::Usage:
    case TProgramAction::Serve:
    case TProgramAction::ResidentServer:
        break;
    }
    std::fputs(UnknownOptionText(program, command.Option).c_str(), stderr);
    return 2;
}

} // namespace

TStringLines QuizMailHeaderIn(const std::string& charset) {
    return HeaderInCharset(QuizMailHeader(), charset);
}

TForm1::TForm1(TComponent* owner)
    : TForm(owner) {
    // A module is loaded without RunZdMail: its log too follows the settings.
    SetLogDirectorySource(GatewayLogDirectory);
    SetName("Form1");
    SetWindowState(TWindowState::Minimized);

    Button1 = new TButton(this);
    Button1->SetName("Button1");
    Button1->SetCaption("Button1");

    GeneralHttpEngine1 = new TGeneralHttpEngine(this);
    GeneralHttpEngine1->SetName("GeneralHttpEngine1");
    GeneralHttpEngine1->SetAutoContentType("text/html");
    const TQuizSettings settings = CachedQuizSettings(SettingsFilePath());
    GeneralHttpEngine1->SetAutoReadLimit(settings.MaxFormBytes);
    // A body over the limit is thrown away within the time a mail may take.
    SetBodyDrainSeconds(settings.MailTimeout);
    GeneralHttpEngine1->SetBufferedOutput(false);
    // A school may run the resident server for speed; a server already running takes the
    // request whatever this says.
    GeneralHttpEngine1->SetCGIMode(ParseCGIMode(settings.CGIMode));
    GeneralHttpEngine1->SetTempDir(GatewayPathsFor(settings, SettingsDirectory()).UploadDir);
    GeneralHttpEngine1->SetCgiAutoTerminate(true);
    GeneralHttpEngine1->SetNoCache(false);
    GeneralHttpEngine1->SetOnExecRequest(
        [this](THttpEngine* sender) { GeneralHttpEngine1ExecRequest(sender); });

    SmtpSendMail1 = new TSmtpSendMail(this);
    SmtpSendMail1->SetName("SmtpSendMail1");
    SmtpSendMail1->SetRemotePort("25");
    SmtpSendMail1->SetMailHeader(QuizMailHeader());
}

void TForm1::GeneralHttpEngine1ExecRequest(THttpEngine* sender) {
    // Read again whenever the file changed, so that a change needs no restart.
    const TQuizSettings settings = CachedQuizSettings(SettingsFilePath());
    for (const std::string& problem : settings.Problems) {
        WriteLogLine(problem);
    }
    LogUnknownSettingNames(settings);
    if (!CgiServerProcess() && !WinServerProcess() && !FastCgiProcess() && !IsLibrary()) {
        ServedByOwnProcess = true;
    }
    const TQuizAnswer answer =
        SendQuizMail(settings, sender->GetRemoteAddr(), DeliversAfterThePage(*sender));
    const std::string programDir = SettingsDirectory();
    const TPageValues values = RequestPageValues(answer);
    // Without settings nothing says which charset the school's pages use: UTF-8 reads right in
    // every browser and holds any name.
    const std::string charset = settings.ReadError.empty() ? settings.Charset : "utf-8";
    const TThanksPage page =
        answer.Outcome
            ? [&] {
                  const auto [setting, key] = OutcomePageSetting(settings, *answer.Outcome);
                  return BuildOutcomePage(*answer.Outcome, ThanksPagePath(setting, programDir),
                                          key, values, charset);
              }()
            : BuildThanksPage(ThanksPagePath(settings.ThanksPage, programDir), values);
    if (!page.Problem.empty()) {
        WriteLogLine(page.Problem);
    }
    WriteAnswerPage(*sender, answer, charset, page.Lines);
}

TQuizAnswer TForm1::SendQuizMail(const TQuizSettings& settings, const std::string& remoteAddr,
                                 bool deliverLater) {
    const std::string recipients = HttpField("MailMarksTo", "");
    const std::string student = HttpField("zdStudentEmail", "Student");
    const std::string quizName = HttpField("QuizName", "<none>");
    const TRecipientCheck check =
        CheckRecipients(recipients, TRecipientAllowList(settings.AllowedRecipients));
    const auto refuse = [&](const std::string& reason, TQuizAnswer answer) {
        WriteLogLine(RefusedSubmissionLogLine(quizName, student, recipients, reason));
        return answer;
    };
    if (std::string reason = RefusalReason(settings, check); !reason.empty()) {
        if (!settings.ReadError.empty()) {
            // Nothing can be sent or kept without the settings.
            return refuse(reason, {TPageOutcome::NotSent});
        }
        const THttpEngine* engine = CurrentHttpEngine();
        if (engine != nullptr &&
            engine->FormBodyRule(engine->GetContentLength()) == THttpEngine::TFormBody::OverLimit) {
            return refuse(reason, {TPageOutcome::TooLarge});
        }
        if (engine != nullptr && IsUnreadableMultipart(*engine)) {
            return refuse("the form's multipart data could not be read (the line before says "
                          "why); mail not sent",
                          {TPageOutcome::Unreadable});
        }
        if (NamesNoRecipient(recipients)) {
            // A form without MailMarksTo is the form's fault, found when its author tries it;
            // health checks and load tests post such forms and count on a 200.
            return refuse(reason, {});
        }
        const bool kept = KeepUnsentResult(settings, TResultOutcome::Refused, reason, recipients);
        return refuse(reason, RefusedRecipientAnswer(kept));
    }
    const TLimitSettings& limits = settings.Limits;
    const std::string trapValue = limits.TrapField.empty() ? "" : HttpField(limits.TrapField);
    if (const TLimitRefusal trap = CheckTrapField(limits, trapValue); trap.Refused) {
        // Thanked: a robot learns nothing from a page that differs from a person's.
        KeepUnsentResult(settings, TResultOutcome::Trap, trap.Message, recipients);
        return refuse(trap.Message, {});
    }
    if (const TLimitRefusal count = CheckRecipientCount(limits, check.Addresses.size());
        count.Refused) {
        const bool kept =
            KeepUnsentResult(settings, TResultOutcome::Refused, count.Message, recipients);
        return refuse(count.Message, RefusedRecipientAnswer(kept));
    }
    // The rate comes last, so that it counts only mails that go.
    if (const TLimitRefusal rate = RateRefusal(
            limits, remoteAddr, GatewayPathsFor(settings, SettingsDirectory()).StateDir);
        rate.Refused) {
        return refuse(rate.Message, {TPageOutcome::TooMany, rate.RetryAfter});
    }

    // The spool's id, made now so that the mail's header and envelope can name it.
    TQuizSubmission submission{check, student, quizName, QuizMailBody(), {}, TSpool::NewId()};
    submission.ScoreMessage = HttpField("ScoreMessage", "no message");
    const auto mail = std::make_unique<TSmtpSendMail>(nullptr);
    LoadLoggedQuizMail(BuildQuizMail(HeaderInCharset(SmtpSendMail1->MailHeader(), settings.Charset),
                                     submission, settings),
                       *mail);
    // Relative paths in the settings start at the settings file's folder.
    const std::string settingsDir = SettingsDirectory();
    // Settings that cannot be used fail this send without a connection; the spool keeps the mail.
    ApplyServerSettings(settings, settingsDir, *mail);
    const TSpoolLog log = [](std::string_view line) { WriteLogLine(line); };
    TSubmissionInfo info{quizName, student, check.Addresses};
    if (!ResultsFolder(settings, settingsDir).empty()) {
        // Read here, on the request's thread: a later delivery runs on another.
        info.Result = std::make_shared<TResultRecord>(RequestResult(
            {}, TResultOutcome::Waiting, {}, NamedRecipients(recipients), settings.Charset));
    }
    if (deliverLater) {
        // Synced in the spool before the page goes; delivered once the serving thread is free.
        if (std::optional<std::function<void()>> delivery =
                SpoolQuizMailForLater(*mail, info, settings, settingsDir, log)) {
            LaterDeliveries().Post(std::move(*delivery));
            return {};
        }
    }
    // The student is thanked only for a result that a mail server took or the spool keeps.
    if (DeliverQuizMail(*mail, info, settings, settingsDir, log) == TDeliveryVerdict::Lost) {
        return {TPageOutcome::NotSent};
    }
    return {};
}

namespace {

// The gateway as a FastCGI program: its form, its settings, and the spool's once-a-minute flush
// that every long-running mode runs.
TFastCgiProgram QuizFastCgiProgram() {
    return {[](TComponent* owner) { return new TForm1(owner); }, SettingsFilePath(),
            [] { SpoolFlusher().Kick(); }};
}

int RunFastCgiOn(const std::string& address) {
    try {
        return RunFastCgiProgram(OpenFastCgiAddress(address, GetEnvVar("FCGI_WEB_SERVER_ADDRS")),
                                 QuizFastCgiProgram());
    } catch (const Exception& error) {
        const std::string program = ExtractFileName(GetModulePath());
        std::fputs((program + ": " + error.Message() + "\n").c_str(), stderr);
        return 1;
    }
}

} // namespace

int RunZdMail(int argc, char** argv) {
    SetProgramArgs(argc, argv);
    const TCommandLine command = ParseCommandLine(
        ProgramArguments(), {GetEnvVar("SERVER_SOFTWARE"), GetEnvVar("QUERY_STRING")});
    if (!command.ConfigFile.empty()) {
        SetSettingsFileOption(command.ConfigFile);
    }
    SetLogDirectorySource(GatewayLogDirectory);
    // The resident server's hand-over files lie in the run folder.
    SetHandOverDirectory(GatewayPaths().RunDir);
    if (command.Action == TProgramAction::FastCgi) {
        return RunFastCgiOn(command.Argument);
    }
    // The web server's socket as standard input, whatever else the start looks like: lighttpd
    // and spawn-fcgi start the program without a request's environment.
    if (command.Action != TProgramAction::Usage && StartedAsFastCgi()) {
        return RunFastCgiProgram(FileHandle(STDIN_FILENO), QuizFastCgiProgram());
    }
    if (command.Action == TProgramAction::ResidentServer) {
        // Started by hand: the resident server of both CGI engines, as a start without
        // arguments makes it ("START_SERVER" without a web server's environment included).
        SetProgramArgs(1, argv);
    } else if (command.Action != TProgramAction::Serve) {
        return RunProgramCommand(command);
    } else if (IsMistypedDataFile()) {
        const std::string program = ExtractFileName(GetModulePath());
        std::fputs((program + ": '" + ParamStr(1) + "' is not a readable Windows-CGI data file\n" +
                    UsageText(program))
                       .c_str(),
                   stderr);
        return 2;
    }
    // A web server's time-out or a client that goes away must not leave uploads behind.
    InstallEndSignalHandlers();
    // EndProcess unwinds to here; the forms are freed once nothing of theirs runs any more.
    const int exitCode = RunToProcessEnd([] {
        const TQuizSettings settings = CachedQuizSettings(SettingsFilePath());
        // The hand-over to a resident server copies no more of a body than the form reads.
        SetHandOverReadLimit(settings.MaxFormBytes);
        StartKitProgram([](TComponent* owner) { return new TForm1(owner); });
        // Reached only when no CGI engine ended the process: the resident server, which also
        // delivers what waits in the spool, so that a school running it needs no timer for it.
        SetServerHousekeeping([] { SpoolFlusher().Kick(); });
        RunMessageLoop();
        StopKitProgram();
        return 0;
    });
    if (ServedByOwnProcess) {
        StartSelfFlush();
    }
    return exitCode;
}

} // namespace zd
