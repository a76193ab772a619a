/*
 * Runs the administrator's settings check. RunSettingsCheck reads the settings file and collects
 * findings about values that go unused, about the log, spool and Temp/ folders, and about the mail
 * server's dialogue. It prints each finding and turns the number of faults into the exit code.
 * UnusedSettingValues calls four helpers that all append to one shared vector, so the findings
 * appear in the order of those calls. The folder findings are printed before the mail server is
 * contacted, so they show even while that check waits for its timeout. A run as root stops before
 * any finding is made, because folder rights would then be judged for the wrong user.
 */
#include "app/SettingsCheck.h"

#include "app/CommandLine.h"
#include "app/MailSecurity.h"
#include "app/Paths.h"
#include "app/Recipients.h"
#include "app/Spool.h"
#include "app/ThanksPage.h"
#include "mail/HSmtp.h"
#include "platform/Directories.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"
#include "platform/Users.h"

#include <chrono>
#include <cstdio>
#include <set>

namespace zd {

namespace {

// Repeated keys are looked for only in this section, and FastCgiWorkers is read from it directly.
constexpr const char* Section = "ServerSettings";
// The FastCGI program's bounds for FastCgiWorkers (README, zdmail.ini).
constexpr std::int32_t MaxFastCgiWorkers = 256;

// Formats the permission bits as at least four octal digits, so 448 becomes "0700".
std::string OctalMode(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Every finding that shows a setting's value passes it through ShowLogText first, then puts it in
// single quotes.
std::string Quoted(std::string_view value) {
    return "'" + ShowLogText(value) + "'";
}

// An empty path stays empty, so a blank setting still reads as unset. A relative path such as
// "certs/ca.pem" with programDir "/srv/zd" becomes "/srv/zd/certs/ca.pem".
std::string FromProgramDir(const std::string& path, const std::string& programDir) {
    return path.empty() || IsAbsolutePath(path) ? path : programDir + "/" + path;
}

// A key given again in its section: the reader keeps the first value.
void AddRepeatedKeys(const TIniFile& ini, std::vector<std::string>& findings) {
    // Keys are compared in lower case, so "SMTP" and "smtp" count as one key. Each later line with
    // a key already seen adds one finding.
    std::set<std::string> seen;
    for (const TIniFile::TKeyLine& line : ini.KeyLines()) {
        if (!SameText(line.Section, Section)) {
            continue;
        }
        if (!seen.insert(LowerCase(line.Key)).second) {
            findings.push_back(line.Key + " " + Quoted(line.Value) +
                               ": the key is given twice; only its first value is used");
        }
    }
}

void AddAllowListFindings(const TQuizSettings& settings, std::vector<std::string>& findings) {
    // An allow list that yields no entries at all is reported once and ends this helper, since
    // judging single entries would add nothing.
    if (TRecipientAllowList(settings.AllowedRecipients).Empty()) {
        findings.push_back("AllowedRecipients is empty: no mail is sent at all");
        return;
    }
    for (const std::string& entry : SplitAddressEntries(settings.AllowedRecipients)) {
        const std::string asAddress = entry.front() == '@' ? "x" + entry : entry;
        if (!IsPlainAddress(asAddress)) {
            findings.push_back("AllowedRecipients entry " + Quoted(entry) +
                               " is neither a plain address nor @domain: it allows nothing");
        }
    }
}

void AddMailSettingFindings(const TQuizSettings& settings, const std::string& programDir,
                            std::vector<std::string>& findings) {
    // A value made only of spaces counts as empty too.
    if (Trim(settings.SMTP).empty()) {
        findings.push_back("SMTP is empty: no mail server is named, every mail waits in the spool");
    }
    // A blank Sender and the word "student" (compared by SameText) pass as they are; any other
    // value must be a plain address.
    if (!Trim(settings.Sender).empty() && !SameText(Trim(settings.Sender), "student") &&
        !IsPlainAddress(Trim(settings.Sender))) {
        findings.push_back("Sender " + Quoted(settings.Sender) +
                           " is not a plain address: it is not used");
    }
    // A mail object that is never sent is given the same security settings a delivery gets, so the
    // check reads back the very TLS mode and fault that ApplyMailSecurity decides.
    TSmtpSendMail probe(nullptr);
    ApplyMailSecurity(settings, programDir, probe);
    if (!probe.SecurityFault().empty()) {
        findings.push_back(probe.SecurityFault() + ": no mail is sent until it is mended");
        // With a security fault, the TLS findings below would rest on a mode that is not in force,
        // so they are skipped.
        return;
    }
    if (probe.Tls() == TTlsMode::Off && !Trim(settings.CAFile).empty()) {
        findings.push_back("CAFile is not used: TLS is off");
    }
    if (probe.Tls() == TTlsMode::Off && !settings.User.empty()) {
        findings.push_back("User is set but TLS is off: the password goes only over TLS, so no "
                           "mail is sent (set TLS=starttls or TLS=smtps)");
    }
    // Resolved against programDir so that the open below tries the same file a delivery would use.
    const std::string caFile = FromProgramDir(Trim(settings.CAFile), programDir);
    if (probe.Tls() != TTlsMode::Off && !caFile.empty()) {
        try {
            // Opened only to learn whether it can be read. The handle is not kept, and a failure's
            // message becomes the finding.
            FileHandle::Open(caFile, FileAccess::Read);
        } catch (const Exception& error) {
            findings.push_back("CAFile: " + error.Message() +
                               ": no certificate can be checked, "
                               "so no mail is sent");
        }
    }
}

void AddProgramFindings(const TQuizSettings& settings, const TIniFile& ini,
                        const std::string& programDir, std::vector<std::string>& findings) {
    // Pairs a reference into settings with the key name used in messages. The array is used only
    // in the loop below, while settings outlives it.
    const std::pair<const std::string&, std::string_view> pages[] = {
        {settings.ThanksPage, "ThanksPage"},   {settings.RefusedPage, "RefusedPage"},
        {settings.TooManyPage, "TooManyPage"}, {settings.TooLargePage, "TooLargePage"},
        {settings.NotSentPage, "NotSentPage"},
    };
    for (const auto& [setting, key] : pages) {
        const std::string page = ThanksPagePath(setting, programDir);
        // An empty path means the page is not set, so there is nothing to read.
        if (page.empty()) {
            continue;
        }
        // Only whether the file can be read matters here, not which page falls back.
        const TThanksPage built = BuildOutcomePage(TPageOutcome::NotSent, page, key, {}, "utf-8");
        if (!built.Problem.empty()) {
            findings.push_back(built.Problem);
        }
    }
    // An empty mode is not a finding. Any other value must be one of the three names, compared by
    // SameText.
    const std::string mode = Trim(settings.CGIMode);
    if (!mode.empty() && !SameText(mode, "NormalMode") && !SameText(mode, "ServerMode") &&
        !SameText(mode, "ServerThreadMode")) {
        findings.push_back(
            "CGIMode " + Quoted(mode) +
            " is not NormalMode, ServerMode or ServerThreadMode: NormalMode is used");
    }
    const std::string workers = Trim(ini.ReadString(Section, "FastCgiWorkers", ""));
    // Text that is not a number becomes 0 and so falls below 1. For example, "300" is above 256
    // and "abc" reads as 0, so both are reported, while a missing key is not.
    const std::int32_t count = StrToIntDef(workers, 0);
    if (!workers.empty() && (count < 1 || count > MaxFastCgiWorkers)) {
        findings.push_back("FastCgiWorkers " + Quoted(workers) + " is not a number from 1 to " +
                           std::to_string(MaxFastCgiWorkers) + ": twice the cores are used");
    }
}

std::string WithoutUnit(const std::string& problem) {
    // Problems from the settings reader carry this prefix. It is cut off so that those lines read
    // like the other findings.
    constexpr std::string_view Unit = "QuizSettings: ";
    return problem.starts_with(Unit) ? problem.substr(Unit.size()) : problem;
}

// The user the web server runs the gateway as: the owner of a folder it made, else Debian's.
std::string WebServerUser(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        // The folders are tried in the order given. The first that exists and whose owner is
        // neither "root" nor "0" decides the user.
        const TPathOwner owner = PathOwner(folder);
        if (owner.Exists && owner.Owner != "root" && owner.Owner != "0") {
            return owner.Owner;
        }
    }
    return "www-data";
}

// The steps the check went through, as the settings asked for them.
std::string DialogueSteps(const TSmtpSendMail& mail) {
    // The steps are added in the order a dialogue takes them. For example, TLS=smtps with a User
    // gives "name found, connected, TLS with a trusted certificate, greeted, EHLO answered, logged
    // in as <user>".
    std::string steps = "name found, connected";
    if (mail.Tls() == TTlsMode::Smtps) {
        steps += ", TLS with a trusted certificate";
    }
    steps += ", greeted";
    // EHLO is named whenever TLS or a login is set, HELO otherwise.
    const bool extended = mail.Tls() != TTlsMode::Off || !mail.User().empty();
    steps += extended ? ", EHLO answered" : ", HELO answered";
    if (mail.Tls() == TTlsMode::StartTls) {
        steps += ", STARTTLS with a trusted certificate";
    }
    if (!mail.User().empty()) {
        steps += ", logged in as " + mail.User();
    }
    return steps;
}

void Print(const TCheckFinding& finding) {
    // Flushed at once, so each line is visible before the slow mail server check starts.
    std::fputs(((finding.Fault ? "fault: " : "ok: ") + finding.Text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

// The order is fixed: the reader's problems, then repeated keys, the allow list, the mail
// settings, and last the pages and program settings.
std::vector<std::string> UnusedSettingValues(const TQuizSettings& settings, const TIniFile& ini,
                                             const std::string& programDir) {
    std::vector<std::string> findings;
    for (const std::string& problem : settings.Problems) {
        findings.push_back(WithoutUnit(problem));
    }
    AddRepeatedKeys(ini, findings);
    AddAllowListFindings(settings, findings);
    AddMailSettingFindings(settings, programDir, findings);
    AddProgramFindings(settings, ini, programDir, findings);
    return findings;
}

TCheckFinding CheckFolder(const std::string& label, const std::string& path, bool mustBePrivate) {
    const std::string user = EffectiveUserName();
    const std::string where = label + " " + path;
    const TPathOwner owner = PathOwner(path);
    // A missing folder is a fault only when its parent cannot be written. Otherwise it is made
    // when it is first needed.
    if (!owner.Exists) {
        const std::string parent = ExtractFileDir(path);
        if (CanWriteDirectory(parent)) {
            return {false, where + ": not there yet; " + user + " creates it when it is needed"};
        }
        return {true, where + ": missing, and " + user + " cannot create it in " + parent +
                          ": as root run install -d -m 0700 -o " + user + " -g " + user + " " +
                          path};
    }
    const std::string state =
        where + ": owner " + owner.Owner + ", mode " + OctalMode(owner.Mode) + ", ";
    // The path exists but is not a directory, so no rights are worth showing.
    if (!owner.Directory) {
        return {true, where + ": is not a folder: remove it, or name another in zdmail.ini"};
    }
    if (!CanWriteDirectory(path)) {
        return {true, state + user + " cannot write it: as root run chown " + user + ": " + path +
                          " && chmod 0700 " + path};
    }
    // The privacy test runs only after write access is known. Its fault is then reported for a
    // folder the user can already write but the gateway still refuses.
    const std::string fault = mustBePrivate ? PrivateDirectoryFault(path) : std::string();
    if (!fault.empty()) {
        return {true, state + "not used by the gateway: it " + fault + "; it must be " + user +
                          "'s alone: as root run chown " + user + ": " + path + " && chmod 0700 " +
                          path};
    }
    return {false, state + user + " can write it"};
}

TCheckFinding CheckMailServer(TSmtpSendMail& mail, const std::string& host, const std::string& port,
                              std::int32_t seconds) {
    // The clock starts before CheckServer, so the time reported includes the name look-up and the
    // connection.
    const auto start = std::chrono::steady_clock::now();
    bool ready = false;
    try {
        ready = mail.CheckServer(seconds);
    } catch (const std::exception&) {
        // The outcome holds the text (a port that is neither a number nor a service).
    }
    // A failure that was thrown and one that was returned are both described from the mail
    // object's outcome.
    if (!ready) {
        return {true, DeliveryFailureText(mail.Outcome(), host, port, seconds)};
    }
    // Rounded up to whole seconds: 0 ms gives "0 s", 1 ms gives "1 s", 2001 ms gives "3 s".
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    return {false, "mail server " + ShowLogText(host) + " port " + ShowLogText(port) + ": " +
                       DialogueSteps(mail) + ", in " + std::to_string((taken + 999) / 1000) +
                       " s of " + std::to_string(seconds) + " (MailTimeout); no mail sent"};
}

int RunSettingsCheck(const std::string& sendTestTo, const TTestMailSender& sendTestMail) {
    const std::string iniPath = SettingsFilePath();
    // Relative paths in the settings start at the settings file's folder.
    const std::string programDir = SettingsDirectory();
    const TQuizSettings settings = ReadQuizSettings(iniPath);
    const TGatewayPaths paths = GatewayPathsFor(settings, programDir);
    // The web server may set CGI_LOG_DIR for its requests; a run by hand sees it when it is set
    // the same way there.
    const std::string logDir = GetEnvironmentVariable("CGI_LOG_DIR").value_or("").empty()
                                   ? paths.LogDir
                                   : *GetEnvironmentVariable("CGI_LOG_DIR");
    const std::string tempDir = paths.StateDir;
    const std::string spoolDir = paths.SpoolDir;
    // This is tested after the paths are known, because the suggested runuser line names the owner
    // of those folders.
    if (RunningAsRoot()) {
        std::fputs(("zdmail --check: run as root, it would judge the folders by root's rights; "
                    "run it as the web server's user: " +
                    RunAsUserLine(WebServerUser({logDir, spoolDir, tempDir}), ModuleFileName(),
                                  ProgramArguments()) +
                    "\n")
                       .c_str(),
                   stdout);
        return 1;
    }
    std::vector<TCheckFinding> findings;
    // A settings file that cannot be read is one fault. It skips the value checks here and the
    // mail server check below.
    if (!settings.ReadError.empty()) {
        findings.push_back({true, "zdmail.ini: " + settings.ReadError + ": no mail is sent"});
    } else {
        findings.push_back({false, "zdmail.ini " + iniPath + " read"});
        for (const std::string& name : settings.UnknownNames) {
            findings.push_back({true, name});
        }
        // The file is read again as raw key lines, so repeated keys that the settings reader
        // merged can still be found.
        for (const std::string& value :
             UnusedSettingValues(settings, TIniFile(iniPath), programDir)) {
            findings.push_back({true, value});
        }
    }
    findings.push_back(CheckFolder("Log/", logDir, false));
    // An empty spool path stands for SpoolDir=none. This is reported as "ok" and is not counted as
    // a fault.
    if (spoolDir.empty()) {
        findings.push_back({false, "Spool/: switched off (SpoolDir=none): a mail the server does "
                                   "not take at once is not kept"});
    } else {
        findings.push_back(CheckFolder("Spool/", spoolDir, true));
    }
    findings.push_back(CheckFolder("Temp/", tempDir, true));
    // All findings so far are printed together, before the mail server is contacted.
    for (const TCheckFinding& finding : findings) {
        Print(finding);
    }
    if (settings.ReadError.empty()) {
        // A fresh mail object, set up exactly as a delivery sets up its own.
        TSmtpSendMail mail(nullptr);
        ApplyServerSettings(settings, programDir, mail);
        findings.push_back(
            CheckMailServer(mail, settings.SMTP, settings.RemotePort, settings.MailTimeout));
        Print(findings.back());
        // The test mail goes out after the server check, and is sent even when that check failed.
        if (!sendTestTo.empty() && sendTestMail) {
            findings.push_back(sendTestMail(sendTestTo));
            Print(findings.back());
        }
    }
    // The test mail's finding is counted too, so a failed test mail alone makes the exit code 1.
    std::size_t faults = 0;
    for (const TCheckFinding& finding : findings) {
        faults += finding.Fault ? 1 : 0;
    }
    std::fputs((faults == 0 ? std::string("zdmail --check: everything would work\n")
                            : "zdmail --check: " + std::to_string(faults) +
                                  (faults == 1 ? " fault\n" : " faults\n"))
                   .c_str(),
               stdout);
    return faults == 0 ? 0 : 1;
}

} // namespace zd
