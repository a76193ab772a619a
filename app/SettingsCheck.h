#pragma once
// zdmail --check: what an administrator learns before a teacher does. It reads zdmail.ini as a
// request would, looks at every folder the gateway writes with the rights of the user running it,
// and opens the dialogue with the mail server up to the login without sending anything. One line
// per finding, "ok: ..." or "fault: ...", each in words to act on; the exit code says whether
// everything would work.

#include "app/QuizSettings.h"

#include <functional>
#include <string>
#include <vector>

namespace zd {

class TSmtpSendMail;

struct TCheckFinding {
    bool Fault = false;
    std::string Text;
};

// The values of `settings` (read from `ini`) that will not be used, and why: a number or name
// that is not usable, a key given twice, an allow-list entry that allows nothing, TLS or login
// settings that do not fit together, a ThanksPage or CAFile that cannot be read. Relative paths
// are taken from `programDir`. Unknown sections and keys are settings.UnknownNames.
std::vector<std::string> UnusedSettingValues(const TQuizSettings& settings, const TIniFile& ini,
                                             const std::string& programDir);

// One finding about a folder the gateway writes: its owner, mode and whether the running user
// can write it; a folder that does not exist yet is fine when the running user can create it.
// `label` names it for the administrator ("Spool/"); `mustBePrivate`: the gateway refuses the
// folder unless it is the running user's alone (the spool, the Temp/ folder).
TCheckFinding CheckFolder(const std::string& label, const std::string& path, bool mustBePrivate);

// Opens the dialogue with the mail server that `mail` is set up for (ApplyServerSettings): name
// look-up, connection, greeting, HELO or EHLO, STARTTLS or TLS with the certificate check, the
// login, all within `seconds`, then QUIT; no mail is sent.
TCheckFinding CheckMailServer(TSmtpSendMail& mail, const std::string& host, const std::string& port,
                              std::int32_t seconds);

// Sends one short test mail to `address` through the gateway's own path (spool, delivery, log
// line); the finding is the submission's log line. Given by the program, which knows the mail.
using TTestMailSender = std::function<TCheckFinding(const std::string& address)>;

// The whole check, printed on standard output. `sendTestTo`: an address for --send-test, or "".
// Run as root it checks nothing and names the runuser line to use instead. Returns the exit
// code: 0 when everything would work, 1 otherwise.
int RunSettingsCheck(const std::string& sendTestTo, const TTestMailSender& sendTestMail);

} // namespace zd
