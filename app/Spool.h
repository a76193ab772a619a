#pragma once
// The mail spool: a quiz mail is in the spool, complete, before its first byte goes to the mail
// server, and stays there until a server has taken it; one that was not taken is synced to the
// disk before the student is thanked, so that no result the student was thanked for is lost. Laid
// out as a maildir: tmp/ (being written), new/ (complete, waiting), failed/ (given up; a file moved
// back into new/ is tried again).
//
// Every file in new/ is claimed with an exclusive lock before it is sent; a claim that finds the
// file renamed or deleted since it opened it lets go, so two flushes (or a flush and a request)
// never send the same file twice. Delivery is at least once: a process that dies after the server
// took the data and before the file was deleted leaves the file for the next flush.

#include "app/SpoolFile.h"
#include "mail/HSmtp.h"
#include "platform/Files.h"
#include "results/ResultRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

struct TQuizSettings;

class ESpoolError : public Exception {
public:
    using Exception::Exception;
};

// Where log lines go (the engine log in the gateway).
using TSpoolLog = std::function<void(std::string_view)>;

// Puts the mail server's settings into `mail`: host, port, TLS and login (ApplyMailSecurity;
// relative paths from `programDir`). The one place from which both a request and a flush take
// them, so that a mail sent later goes out the way it would have gone at once. Never throws:
// settings that cannot be used become the sender's SecurityFault.
void ApplyServerSettings(const TQuizSettings& settings, const std::string& programDir,
                         TSmtpSendMail& mail);

// Seconds since the Unix epoch.
std::int64_t UnixNow();

// The spool directory for these settings (see Paths.h): SpoolDir, a relative path taken from
// `programDir` (the settings file's folder), else the layout's; "" when SpoolDir is "none"
// (case-blind), which switches the spool off.
std::string SpoolDirectory(const TQuizSettings& settings, const std::string& programDir);

class TSpool;

// One spool file held for delivery: its lock is held until the claim ends. Exactly one of
// Delete, Keep and MoveToFailed ends its life usefully; dropping it just lets go.
class TSpoolClaim {
public:
    TSpoolClaim(TSpoolClaim&&) noexcept = default;
    TSpoolClaim& operator=(TSpoolClaim&&) noexcept = default;

    const std::string& Id() const noexcept { return FId; }
    // The file's record. Throws ESpoolFormatError or EInOutError.
    TSpoolRecord Read();
    // The mail was delivered: the file goes. Throws EInOutError.
    void Delete();
    // Rewrites the file with `record` (attempts, next attempt, reason), still in new/ and still
    // held; synced to the disk with its directory. Throws EInOutError.
    void Keep(const TSpoolRecord& record);
    // Rewrites the file with `record` and moves it to failed/, synced. Throws EInOutError.
    void MoveToFailed(const TSpoolRecord& record);
    // Syncs the file as it stands, and its place in new/, to the disk. Throws EInOutError.
    void Sync();

private:
    friend class TSpool;
    TSpoolClaim(const TSpool& spool, std::string id, FileHandle file);
    std::string NewPath() const;
    void Replace(const TSpoolRecord& record);

    std::string FDir;
    std::string FId;
    FileHandle FFile; // locked
};

// Whether opening a spool may create its directory.
enum class TSpoolOpen {
    CreateMissing, // a request's: the first mail makes the spool
    ExistingOnly,  // a command's or a flush's: run as another user (root) they would make a spool
                   // that the web server's requests cannot write to. Its tmp/, new/ and failed/
                   // are still made when missing, inside a directory that passed the owner check
};

class TSpool {
public:
    // Opens the spool at `dir`, creating it (when `open` allows it) and its tmp/, new/ and failed/
    // owner-only (0700) when missing. Throws ESpoolError ("spool directory <dir> is a symbolic
    // link", "... is writable by others (mode 0777)", "... cannot be created: <reason>", "...
    // cannot be examined: <reason>") when it must not be used.
    explicit TSpool(std::string dir, TSpoolOpen open = TSpoolOpen::CreateMissing);

    const std::string& Dir() const noexcept { return FDir; }

    // A name no other process, thread or host sharing the directory will make: time, process id,
    // a per-process count, random bits and the host name.
    static std::string NewId();

    // Writes `record` as a new file in tmp/ (0600, never through a link, never over a file) and
    // renames it into new/, already claimed: from then on every process sees it complete, and it
    // outlives the death of the process that wrote it. It is not yet synced to the disk: a mail
    // the server takes at once leaves without ever costing a sync, and one that stays is synced
    // by Keep, MoveToFailed or Sync before anyone is told it was received. The file is named
    // `id` (one NewId made, which the mail's header already names), or a new id when it is "".
    // Throws EInOutError or EFCreateError (also when a file of that name is there).
    TSpoolClaim Store(const TSpoolRecord& record, const std::string& id = {});

    // Claims new/<id>: nothing when another process holds it (for longer than `waitMs`) or it is
    // no longer there.
    std::optional<TSpoolClaim> Claim(const std::string& id, int waitMs = 0);

    // The file names in new/ and in failed/, oldest first.
    std::vector<std::string> WaitingIds() const;
    std::vector<std::string> FailedIds() const;
    // The header of <sub>/<id> ("new" or "failed"), for listing: the message is not read (its
    // length is checked against the file's size), and a file that is no spool file costs one
    // block at most. Throws ESpoolFormatError or EInOutError/EFOpenError.
    TSpoolRecord ReadHeader(const char* sub, const std::string& id) const;

private:
    std::string FDir;
};

// What a quiz mail is about, for the log and the spool.
struct TSubmissionInfo {
    std::string QuizName;                // as the form gave it
    std::string Student;                 // as the form gave it
    std::vector<std::string> Recipients; // the checked addresses
    // The submission as the results store keeps it, its fields read by the request's thread; the
    // delivery fills in the spool id and the outcome and writes it. None: nothing is kept.
    std::shared_ptr<TResultRecord> Result = nullptr;
};

// Where a request's mail is once the request's attempt is over: what decides whether the student
// may be thanked.
enum class TDeliveryVerdict {
    Delivered, // a mail server took it
    Spooled,   // not taken, but synced to the disk in the spool (new/ to wait, failed/ refused)
    Lost,      // neither: nothing keeps the result, so the student must be asked to send it again
};

// Sends the mail that `mail` holds (properties set, nothing sent yet) as the gateway does for a
// request: writes it to the spool, tries once within settings.MailTimeout, then deletes, keeps or
// fails the spool file as the outcome says, and writes the submission's one log line. When the
// spool cannot be used it logs why and still sends. Never throws.
TDeliveryVerdict DeliverQuizMail(TSmtpSendMail& mail, const TSubmissionInfo& submission,
                                 const TQuizSettings& settings, const std::string& programDir,
                                 const TSpoolLog& log);

// For a server that must not wait for the mail server while it serves: writes the mail that
// `mail` holds to the spool and syncs it there, so that the student may be thanked before the
// mail server has answered, and returns the delivery (one attempt within settings.MailTimeout,
// then the spool file deleted, kept or failed and the submission's one log line written, as
// DeliverQuizMail does) to run on another thread. Nothing when the spool is off or cannot take
// the mail synced: the caller then delivers with DeliverQuizMail. Never throws.
std::optional<std::function<void()>> SpoolQuizMailForLater(TSmtpSendMail& mail,
                                                           const TSubmissionInfo& submission,
                                                           const TQuizSettings& settings,
                                                           const std::string& programDir,
                                                           const TSpoolLog& log);

struct TSpoolFlushCounts {
    int Delivered = 0;
    int Waiting = 0; // still in new/ afterwards (not due yet, failed again, or held elsewhere)
    int GivenUp = 0; // moved to failed/ by this flush
};

// Delivers what waits in new/ of an existing spool (TSpoolOpen::ExistingOnly), oldest first, with
// the SMTP settings given: each due mail gets one attempt; a temporary failure backs off (1 minute,
// doubling up to 1 hour) until the mail is SpoolMaxAge days old, then it moves to failed/, as does
// a permanent refusal at once. One log line per mail attempted; a mail delivered or given up has
// its new outcome kept for the results store. Then, whatever became of the spool, the results
// store's upkeep runs (RunResultsUpkeep: import, retention). The entry point for a
// resident server's housekeeping as well. Throws ESpoolError when the spool is switched off or
// cannot be used.
TSpoolFlushCounts FlushSpool(const TQuizSettings& settings, const std::string& programDir,
                             const TSpoolLog& log, std::int64_t now = UnixNow());

// One line per waiting or failed mail: state, id, age, attempts, recipients, quiz, last reason;
// only the files' headers are read. Throws ESpoolError as FlushSpool; creates nothing.
std::vector<std::string> ListSpool(const TQuizSettings& settings, const std::string& programDir,
                                   std::int64_t now = UnixNow());

// Tests only: `hook` runs in Claim between the open of a file and its lock, with the file's
// path, where a holder's delete or rewrite may fall; an empty function removes it.
void SetSpoolClaimHook(std::function<void(const std::string&)> hook);

// Tests only: `hook` runs first in TSpoolClaim::Keep and TSpoolClaim::Sync with the step's name
// ("keep", "sync"); an exception it throws stands for that step's failure on the disk (a full
// disk, an I/O error). An empty function removes it.
void SetSpoolFaultHook(std::function<void(std::string_view step)> hook);

// --- Log texts (SpoolReport.cpp) ---

// `text` with control bytes as \xHH and '"' and '\' escaped, so that it reads as one quoted item.
std::string ShowLogText(std::string_view text);

// Why a send did not deliver, in words a teacher or administrator can act on: the host name does
// not resolve, the connection was refused, no answer within the time-out at which step, the
// server's refusal with its code and text.
std::string DeliveryFailureText(const TSmtpOutcome& outcome, const std::string& host,
                                const std::string& port, std::int32_t seconds);

// The one log line of a submission: "Main: quiz mail <id>: quiz "...", student "...", to ...:
// <outcome>". An empty id is shown as "(not spooled)".
std::string SubmissionLogLine(std::string_view id, const TSubmissionInfo& submission,
                              std::string_view outcome);

// The log line of a submission refused before any mail was built (a recipient not allowed, a
// limit): the form's own recipient text is shown escaped, and `reason` says what refused it.
std::string RefusedSubmissionLogLine(std::string_view quizName, std::string_view student,
                                     std::string_view recipients, std::string_view reason);

} // namespace zd
