/*
 * Keeps quiz mails on disk until a mail server takes them, in a spool folder with tmp/, new/ and
 * failed/ inside it. A record is written and locked in tmp/, then renamed into new/. Whoever holds
 * a file's lock owns that mail, and TSpoolClaim carries the lock through reading, rewriting via
 * tmp/, deleting, or moving to failed/. A request stores the mail before its first attempt, and
 * the outcome then deletes, keeps or fails the claim. FlushSpool later claims each file in new/,
 * oldest first, and retries the due ones with a growing delay. It gives up on a permanent refusal
 * or on age. ListSpool reads headers only and takes no lock.
 */
#include "app/Spool.h"

#include "app/MailSecurity.h"
#include "app/QuizSettings.h"
#include "app/ResultsKeep.h"
#include "app/ResultsUpkeep.h"
#include "mail/HSockets.h"
#include "platform/Directories.h"
#include "platform/Module.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <tuple>

namespace zd {

namespace {

// Used when SpoolDir is blank, taken relative to programDir.
constexpr const char* DefaultSpoolDir = "Spool";
// Retry delays double from the first to the last: 60, 120, 240, 480, 960, 1920, and then 3600 for
// every later attempt.
constexpr std::int32_t FirstRetryDelay = 60;  // seconds
constexpr std::int32_t LastRetryDelay = 3600; // seconds
constexpr std::int64_t SecondsPerDay = 86400;
// The pause between lock attempts while Claim waits for another holder.
constexpr int ClaimRetryMs = 50;

// Shared by all threads, so two ids made in the same microsecond by one process still differ.
std::atomic<std::uint64_t> NameCount{0};

std::string SubPath(const std::string& dir, const char* sub, const std::string& id = {}) {
    // With no id this gives the subfolder itself, for example "/var/spool/zd/new".
    return dir + "/" + sub + (id.empty() ? "" : "/" + id);
}

// Host names become part of file names: only letters, digits, '-' survive.
std::string FileNameHost() {
    std::string host;
    // A failed look-up or an empty name falls back to "localhost". Every other character is
    // replaced, so "mail.host" becomes "mail_host".
    if (!LocalHostName(host) || host.empty()) {
        host = "localhost";
    }
    for (char& c : host) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) {
            c = '_';
        }
    }
    return host;
}

// Ids begin with the time they were made ("<seconds>.M<microseconds>..."); anything else (a
// file an administrator put there) sorts after them, by name.
std::tuple<std::int64_t, std::int64_t, std::string> AgeKey(const std::string& id) {
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
    int used = 0;
    // %n records how far the parse got. For example, "12.M000034P5..." gives (12, 34, id), while a
    // name such as "notes.txt" fails to parse and gets the last place.
    if (std::sscanf(id.c_str(), "%ld.M%ld%n", &seconds, &micros, &used) == 2 && used > 0) {
        return {seconds, micros, id};
    }
    // INT64_MAX puts every unparsed name after all real ids, and the id as third element orders
    // those names among themselves.
    return {INT64_MAX, 0, id};
}

std::vector<std::string> SortedIds(const std::string& dir) {
    std::vector<std::string> ids = ListDirectory(dir);
    // The sort key is recomputed for each comparison. Equal times are ordered by the full id, so
    // the order is the same on every run.
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return AgeKey(a) < AgeKey(b); });
    return ids;
}

// Writes `record` into tmp/<id>, synced when `sync`; the open, locked file is returned.
FileHandle WriteTmpFile(const std::string& dir, const std::string& id, const TSpoolRecord& record,
                        bool sync) {
    const std::string tmpPath = SubPath(dir, "tmp", id);
    // A leftover of a process that died while rewriting this very file is ours to replace.
    DeleteFile(tmpPath);
    FileHandle file = FileHandle::CreateNew(tmpPath, 0600, false);
    try {
        // The lock is taken before any byte is written, so a claimer that opens the renamed file
        // finds it held. If locking or writing fails, the half-made file is removed before the
        // error goes on.
        if (!TryLockFile(file)) {
            throw EInOutError("Cannot lock file " + tmpPath);
        }
        file.WriteAll(WriteSpoolRecord(record));
        // Store writes without syncing, because its callers sync or settle the file themselves.
        // Replace syncs, because its rename drops the older text for good.
        if (sync) {
            SyncFile(file);
        }
    } catch (...) {
        DeleteFile(tmpPath);
        throw;
    }
    return file;
}

// Tests set it; Claim calls it between open and lock.
std::function<void(const std::string&)>& ClaimHook() {
    // One hook per process. It stays empty unless SetSpoolClaimHook sets it.
    static std::function<void(const std::string&)> hook;
    return hook;
}

void CheckDirectory(const std::string& path, TSpoolOpen open) {
    // With ExistingOnly nothing is created and only the privacy test runs. In either case a fault
    // throws ESpoolError that names the path.
    const std::string made =
        open == TSpoolOpen::CreateMissing ? MakePrivateDirectory(path) : std::string();
    if (!made.empty()) {
        throw ESpoolError("spool directory " + path + " cannot be created: " + made);
    }
    const std::string fault = PrivateDirectoryFault(path);
    if (!fault.empty()) {
        throw ESpoolError("spool directory " + path + " " + fault);
    }
}

std::int32_t NextDelay(std::int32_t delay) {
    // Zero or less, as for a fresh record, starts at 60 s. Otherwise the delay doubles up to the
    // cap, so 1920 gives min(3840, 3600) = 3600.
    return delay <= 0 ? FirstRetryDelay : std::min(delay * 2, LastRetryDelay);
}

std::string JoinRecipients(const std::vector<std::string>& recipients) {
    std::string list;
    for (const std::string& address : recipients) {
        // Joined with commas and no spaces: {"a@x", "b@y"} gives "a@x,b@y", and an empty list
        // gives "".
        list += (list.empty() ? "" : ",") + address;
    }
    return list;
}

std::string DurationText(std::int64_t seconds) {
    // Negative ages clamp to 0. Examples: 59 gives "59 s", 150 gives "2 min", 7500 gives "2 h 5
    // min", 90000 gives "25 h 0 min", and 200000 gives "2 days 7 h".
    seconds = std::max<std::int64_t>(seconds, 0);
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " min";
    }
    if (seconds < 2 * SecondsPerDay) {
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) +
               " min";
    }
    return std::to_string(seconds / SecondsPerDay) + " days " +
           std::to_string(seconds % SecondsPerDay / 3600) + " h";
}

TSubmissionInfo SubmissionOf(const TSpoolRecord& record) {
    // For a flush's log lines, built from the record alone. No results entry is attached, so a
    // nullptr stands in its place.
    return {record.QuizName, record.Student, record.Recipients, nullptr};
}

// One attempt at `record` with the settings' server; the outcome of the send.
TSmtpOutcome Attempt(const TSpoolRecord& record, const TQuizSettings& settings,
                     const std::string& programDir) {
    // A new mail object for each attempt, set up as ApplyServerSettings does, with the sender, the
    // recipients and the stored message bytes taken from the record.
    TSmtpSendMail mail(nullptr);
    ApplyServerSettings(settings, programDir, mail);
    mail.SetMailFrom(record.Sender);
    mail.SetMailTo(JoinRecipients(record.Recipients));
    mail.SetPreparedMessage(record.Message);
    try {
        mail.SendMail(settings.MailTimeout);
    } catch (const std::exception&) {
        // The outcome records the error; the mail stays for a mended setting.
    }
    return mail.Outcome();
}

std::string FailureText(const TSmtpOutcome& outcome, const TQuizSettings& settings) {
    return DeliveryFailureText(outcome, settings.SMTP, settings.RemotePort, settings.MailTimeout);
}

} // namespace

void ApplyServerSettings(const TQuizSettings& settings, const std::string& programDir,
                         TSmtpSendMail& mail) {
    // Shared by the settings check and every delivery, so both talk to the server in the same way.
    mail.SetRemoteHost(settings.SMTP);
    mail.SetRemotePort(settings.RemotePort);
    ApplyMailSecurity(settings, programDir, mail);
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string SpoolDirectory(const TQuizSettings& settings, const std::string& programDir) {
    // "none" in any case switches the spool off and returns an empty path, which callers test for.
    // For example, programDir "/srv/zd" gives "/srv/zd/Spool", and "/srv/zd/" avoids a doubled
    // slash.
    const std::string setting = Trim(settings.SpoolDir);
    if (SameText(setting, "none")) {
        return {};
    }
    const std::string dir = setting.empty() ? DefaultSpoolDir : setting;
    if (IsAbsolutePath(dir)) {
        return dir;
    }
    return programDir.empty() || programDir.back() == '/' ? programDir + dir
                                                          : programDir + "/" + dir;
}

// --- TSpoolClaim ---

TSpoolClaim::TSpoolClaim(const TSpool& spool, std::string id, FileHandle file)
    : FDir(spool.Dir())
    , FId(std::move(id))
    , FFile(std::move(file)) {}

std::string TSpoolClaim::NewPath() const {
    return SubPath(FDir, "new", FId);
}

TSpoolRecord TSpoolClaim::Read() {
    // Rewinds first, because the handle may already have been written or read. A file larger than
    // the message limit plus 1024*1024 bytes is refused before anything is read.
    FFile.Seek(0, SEEK_SET);
    if (FFile.Size() > static_cast<std::int64_t>(SpoolMaxMessageBytes + 1024 * 1024)) {
        throw ESpoolFormatError("spool file: too large");
    }
    return ReadSpoolRecord(FFile.ReadAll());
}

void TSpoolClaim::Delete() {
    // The name is removed before the handle closes, so the lock holds until the file is gone from
    // new/. A failed delete throws and leaves the handle open.
    if (!DeleteFile(NewPath())) {
        throw EInOutError("Cannot delete file " + NewPath());
    }
    FFile.Close();
}

// The new text is written and locked before it takes the old one's place, so the claim never
// lapses: a flush that opens the name between the two sees a file that is still held.
void TSpoolClaim::Replace(const TSpoolRecord& record) {
    // Synced, because once the rename is done the previous text is gone.
    FileHandle replacement = WriteTmpFile(FDir, FId, record, true);
    RenamePath(SubPath(FDir, "tmp", FId), NewPath());
    // The old handle is released only after the rename, so a lock covered the name at every
    // moment.
    FFile = std::move(replacement);
}

void TSpoolClaim::Sync() {
    // The directory is synced as well as the file, so the entry in new/ survives a crash too.
    SyncFile(FFile);
    SyncDirectory(SubPath(FDir, "new"));
}

void TSpoolClaim::Keep(const TSpoolRecord& record) {
    // Replace syncs the file. Syncing new/ makes the renamed entry itself durable.
    Replace(record);
    SyncDirectory(SubPath(FDir, "new"));
}

void TSpoolClaim::MoveToFailed(const TSpoolRecord& record) {
    Replace(record);
    // Rewritten first, so the record in failed/ carries its attempts and last reason. Both folders
    // are synced, because the name left one and entered the other.
    RenamePath(NewPath(), SubPath(FDir, "failed", FId));
    SyncDirectory(SubPath(FDir, "failed"));
    SyncDirectory(SubPath(FDir, "new"));
    FFile.Close();
}

// --- TSpool ---

TSpool::TSpool(std::string dir, TSpoolOpen open)
    : FDir(std::move(dir)) {
    // Trailing slashes are dropped so that SubPath joins cleanly: "/var/spool/zd//" becomes
    // "/var/spool/zd". A lone "/" is kept.
    while (FDir.size() > 1 && FDir.back() == '/') {
        FDir.pop_back();
    }
    CheckDirectory(FDir, open);
    // Made inside a directory of the running user's own (checked above), so never as another.
    for (const char* sub : {"tmp", "new", "failed"}) {
        // The subfolders are always created when missing, even under ExistingOnly, which applies
        // only to the top folder.
        CheckDirectory(SubPath(FDir, sub), TSpoolOpen::CreateMissing);
    }
}

std::string TSpool::NewId() {
    // The id has the form "<seconds>.M<six-digit micros>P<pid>Q<counter>R<16 hex random
    // bits>.<host>". AgeKey reads the first two parts back when sorting.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    char text[128];
    std::snprintf(text, sizeof text, "%lld.M%06lldP%lldQ%lluR%016llx",
                  static_cast<long long>(seconds.count()), static_cast<long long>(micros.count()),
                  static_cast<long long>(CurrentProcessId()),
                  static_cast<unsigned long long>(++NameCount),
                  static_cast<unsigned long long>(RandomBits()));
    return std::string(text) + "." + FileNameHost();
}

TSpoolClaim TSpool::Store(const TSpoolRecord& record) {
    const std::string id = NewId();
    // Not synced here. SpoolQuizMailForLater calls Sync, and a request's RequestOutcome deletes,
    // keeps or syncs the file afterwards.
    FileHandle file = WriteTmpFile(FDir, id, record, false);
    try {
        RenamePath(SubPath(FDir, "tmp", id), SubPath(FDir, "new", id));
    } catch (...) {
        DeleteFile(SubPath(FDir, "tmp", id));
        throw;
    }
    // The handle that was written and locked in tmp/ follows the rename, so the caller holds the
    // claim without opening the file again.
    return TSpoolClaim(*this, id, std::move(file));
}

std::optional<TSpoolClaim> TSpool::Claim(const std::string& id, int waitMs) {
    // Opens new/<id> without following links and tries the lock, retrying every 50 ms until waitMs
    // has passed. With waitMs 0 there is a single try.
    const std::string path = SubPath(FDir, "new", id);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        FileHandle file;
        try {
            file = OpenNoFollow(path);
        } catch (const EFOpenError&) {
            return std::nullopt; // gone meanwhile, or not a plain file
        }
        // Runs between the open and the lock, so a test can rename or replace the file in exactly
        // that gap.
        if (ClaimHook()) {
            ClaimHook()(path);
        }
        if (TryLockFile(file)) {
            // Locked after the holder renamed or deleted it: not the file the name stands for
            // now; the holder's rewrite (if any) is what a fresh open finds.
            if (IsSameFile(file, path)) {
                return TSpoolClaim(*this, id, std::move(file));
            }
            continue;
        }
        // The deadline is checked only after a lock has failed. The retry after a file was found
        // replaced happens at once, whatever the time.
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ClaimRetryMs));
    }
}

std::vector<std::string> TSpool::WaitingIds() const {
    // Oldest first, with foreign names at the end.
    return SortedIds(SubPath(FDir, "new"));
}

std::vector<std::string> TSpool::FailedIds() const {
    return SortedIds(SubPath(FDir, "failed"));
}

TSpoolRecord TSpool::ReadHeader(const char* sub, const std::string& id) const {
    // Reads 64 KiB at a time.
    constexpr std::size_t Block = 64 * 1024;
    FileHandle file = OpenNoFollow(SubPath(FDir, sub, id));
    std::string text;
    // Block by block until the header's end: a huge (or sparse) file costs what the header does.
    while (text.find("\n\n") == std::string::npos && text.size() < SpoolMaxHeaderBytes) {
        const std::size_t start = text.size();
        text.resize(start + Block);
        // ReadSome's count shrinks the buffer back to the bytes actually read.
        text.resize(start + file.ReadSome(text.data() + start, Block));
        if (text.size() < start + Block) {
            break; // end of file
        }
    }
    TSpoolSizes sizes;
    TSpoolRecord record = ReadSpoolHeader(text, sizes);
    // A negative size reads as 0. The stated message length must equal exactly what follows the
    // header: with a header of 300 bytes and a file of 1300 bytes, MessageBytes must be 1000. A
    // file shorter than its header wraps to a huge difference and also fails.
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0));
    if (sizes.MessageBytes > SpoolMaxMessageBytes ||
        fileSize - sizes.HeaderBytes != sizes.MessageBytes) {
        throw ESpoolFormatError("spool file: the message is not " +
                                std::to_string(sizes.MessageBytes) + " bytes long");
    }
    return record;
}

void SetSpoolClaimHook(std::function<void(const std::string&)> hook) {
    ClaimHook() = std::move(hook);
}

// --- The request's delivery ---

namespace {

std::optional<TSpoolClaim> StoreForRequest(const TSpoolRecord& record, const std::string& spoolDir,
                                           const TSpoolLog& log, std::string& lostBecause) {
    // lostBecause is filled in only when no claim is returned, for RequestOutcome's text.
    if (spoolDir.empty()) {
        lostBecause = "the spool is off (SpoolDir=none), so this result is lost";
        return std::nullopt;
    }
    try {
        // Any failure to open the spool or store the record is logged, and the caller still sends
        // the mail, only without a spool copy.
        TSpool spool(spoolDir);
        return spool.Store(record);
    } catch (const Exception& error) {
        log("Main: mail not spooled: " + ShowLogText(error.Message()) + "; sent without it");
    }
    lostBecause = "the spool could not be written, so this result is lost";
    return std::nullopt;
}

// The submission's outcome for its log line, and where the mail is.
struct TRequestOutcome {
    std::string Text;
    // Lost is the default verdict; delivered and spooled outcomes set theirs explicitly.
    TDeliveryVerdict Verdict = TDeliveryVerdict::Lost;
    bool GivenUp = false; // in failed/
};

// The results store's word for where the mail is.
TResultOutcome StoredOutcome(const TRequestOutcome& outcome) {
    if (outcome.Verdict == TDeliveryVerdict::Delivered) {
        return TResultOutcome::Delivered;
    }
    return outcome.GivenUp ? TResultOutcome::Failed : TResultOutcome::Waiting;
}

// Appended whenever a result is lost, so the log says that the student must send it again.
constexpr std::string_view AskedAgain = "; the student is asked to send it again (503)";

TRequestOutcome RequestOutcome(const TSmtpOutcome& outcome, const TQuizSettings& settings,
                               std::optional<TSpoolClaim>& claim, TSpoolRecord& record,
                               const std::string& spoolDir, const std::string& lostBecause) {
    using enum TDeliveryVerdict;
    // The send's outcome decides the claim's fate. An accepted mail deletes it, a permanent
    // refusal moves it to failed/, and any other failure keeps it in new/, due at once. Without a
    // claim the result is lost.
    if (outcome.Accepted) {
        if (claim) {
            try {
                // A failed delete still counts as delivered. The file left in new/ will be sent
                // again by a flush, so the log line warns of that.
                claim->Delete();
            } catch (const Exception& error) {
                return {"delivered; but its spool file stays (" + ShowLogText(error.Message()) +
                            ") and will be sent again",
                        Delivered};
            }
        }
        return {"delivered", Delivered};
    }
    const std::string reason = FailureText(outcome, settings);
    if (!claim) {
        return {"not delivered: " + reason + "; " + lostBecause + std::string(AskedAgain), Lost};
    }
    // Set to 1 rather than increased: this was the first attempt made for a freshly made record.
    record.Attempts = 1;
    record.LastReason = reason;
    try {
        if (outcome.Permanent()) {
            claim->MoveToFailed(record);
            return {"refused: " + reason + "; moved to " + spoolDir + "/failed/", Spooled, true};
        }
        // Due at once: the next flush tries it.
        claim->Keep(record);
    } catch (const Exception& error) {
        // The file in new/ is complete all the same; only its notes are older.
        try {
            // Sync fails only on the old text, which is still complete in new/. If that too fails,
            // the mail may not be on disk, and so the result counts as lost.
            claim->Sync();
        } catch (const Exception&) {
            // Not on the disk for sure: a crash could take it, and the student would have been
            // thanked for nothing.
            return {"not delivered: " + reason + "; its spool file could not be synced (" +
                        ShowLogText(error.Message()) + "), so this result may be lost" +
                        std::string(AskedAgain),
                    Lost};
        }
        return {"not delivered: " + reason + "; kept in the spool (its notes not updated: " +
                    ShowLogText(error.Message()) + ")",
                Spooled};
    }
    return {"not delivered yet: " + reason + "; kept in the spool for the next flush", Spooled};
}

// The spool's record of a submission whose mail is composed, due at once.
TSpoolRecord SpoolRecordOf(TSmtpSendMail& mail, const TSubmissionInfo& submission) {
    TSpoolRecord record;
    // Created and NextAttempt are equal, so a flush finds the record due at once.
    record.Created = UnixNow();
    record.NextAttempt = record.Created;
    record.QuizName = submission.QuizName;
    record.Student = submission.Student;
    record.Sender = mail.MailFrom();
    record.Recipients = submission.Recipients;
    // The message is composed once here. Storing it and later sending the same text makes the
    // spool copy and the sent bytes identical.
    record.Message = mail.ComposeMessage();
    return record;
}

} // namespace

TDeliveryVerdict DeliverQuizMail(TSmtpSendMail& mail, const TSubmissionInfo& submission,
                                 const TQuizSettings& settings, const std::string& programDir,
                                 const TSpoolLog& log) {
    try {
        // The order is: spool, send once, let RequestOutcome settle the file, then write one log
        // line. Any exception along the way is logged as a lost result and returns Lost.
        TSpoolRecord record = SpoolRecordOf(mail, submission);

        const std::string spoolDir = SpoolDirectory(settings, programDir);
        std::string lostBecause;
        // Empty when the spool is off or could not be written, and lostBecause then says which.
        std::optional<TSpoolClaim> claim = StoreForRequest(record, spoolDir, log, lostBecause);

        mail.SetPreparedMessage(record.Message);
        try {
            mail.SendMail(settings.MailTimeout);
        } catch (const std::exception&) {
            // Recorded in the outcome.
        }
        const TRequestOutcome outcome =
            RequestOutcome(mail.Outcome(), settings, claim, record, spoolDir, lostBecause);
        // The id is empty when there is no spool file.
        log(SubmissionLogLine(claim ? claim->Id() : std::string(), submission, outcome.Text));
        // A lost result is sent again by the student; kept, it would be there twice.
        if (submission.Result && claim && outcome.Verdict != TDeliveryVerdict::Lost) {
            KeepMailResult(settings, programDir, *submission.Result, claim->Id(),
                           StoredOutcome(outcome), outcome.Text, log);
        }
        return outcome.Verdict;
    } catch (const std::exception& error) {
        log(SubmissionLogLine({}, submission,
                              "not delivered: " + ShowLogText(error.what()) +
                                  "; this result is lost" + std::string(AskedAgain)));
    }
    return TDeliveryVerdict::Lost;
}

std::optional<std::function<void()>> SpoolQuizMailForLater(TSmtpSendMail& mail,
                                                           const TSubmissionInfo& submission,
                                                           const TQuizSettings& settings,
                                                           const std::string& programDir,
                                                           const TSpoolLog& log) {
    // Stores and syncs the mail now and returns a function that makes the one attempt later. No
    // function is returned when the spool is off or fails, and the caller must then deliver at
    // once.
    const std::string spoolDir = SpoolDirectory(settings, programDir);
    if (spoolDir.empty()) {
        return std::nullopt;
    }
    try {
        TSpoolRecord record = SpoolRecordOf(mail, submission);
        TSpool spool(spoolDir);
        // Shared, since a std::function must be copyable; only the delivery uses it.
        auto claim = std::make_shared<std::optional<TSpoolClaim>>(spool.Store(record));
        try {
            (*claim)->Sync();
        } catch (const Exception&) {
            // Not to be sent twice: the caller's delivery spools it afresh.
            (*claim)->Delete();
            throw;
        }
        if (submission.Result) {
            KeepMailResult(settings, programDir, *submission.Result, (*claim)->Id(),
                           TResultOutcome::Waiting, "kept in the spool for delivery", log);
        }
        // Captures copies of the record, settings, submission and log, so the function can still
        // run after this call has returned.
        return [claim, record, submission, settings, programDir, spoolDir, log]() mutable {
            const TSmtpOutcome outcome = Attempt(record, settings, programDir);
            const std::string id = (*claim)->Id();
            const TRequestOutcome result =
                RequestOutcome(outcome, settings, *claim, record, spoolDir, std::string());
            // Released right after its fate is settled, so a flush can take a file that was kept.
            claim->reset();
            log(SubmissionLogLine(id, submission, result.Text));
            // Waiting was stored when the mail was spooled, so only a move to Delivered or Failed
            // is written as a change.
            if (submission.Result && StoredOutcome(result) != TResultOutcome::Waiting) {
                KeepMailChange(settings, programDir, id, StoredOutcome(result), result.Text, log);
            }
        };
    } catch (const std::exception& error) {
        log("Main: mail not spooled for later delivery: " + ShowLogText(error.what()) +
            "; sent at once");
    }
    return std::nullopt;
}

// --- Flush and list ---

namespace {

// Held means the file is still in new/ under another holder's lock. Gone means it vanished before
// it could be claimed.
enum class TFlushResult { Delivered, Waiting, GivenUp, Gone, Held };

TFlushResult FlushOne(TSpool& spool, const std::string& id, const TQuizSettings& settings,
                      const std::string& programDir, const TSpoolLog& log, std::int64_t now,
                      int waitMs) {
    const std::string& dir = spool.Dir();
    std::optional<TSpoolClaim> claim = spool.Claim(id, waitMs);
    // Without a claim the file is either still there under another holder's lock or already
    // removed.
    if (!claim) {
        // Held by a request or another flush, or gone.
        return FileExists(SubPath(dir, "new", id)) ? TFlushResult::Held : TFlushResult::Gone;
    }
    TSpoolRecord record;
    try {
        record = claim->Read();
    } catch (const Exception& error) {
        // An unreadable record is moved to failed/ so that later flushes stop trying it. The
        // claim's lock covers it during the rename.
        RenamePath(SubPath(dir, "new", id), SubPath(dir, "failed", id));
        log("Main: quiz mail " + id + ": unreadable (" + ShowLogText(error.Message()) +
            "); moved to " + dir + "/failed/");
        return TFlushResult::GivenUp;
    }
    // Not yet due. Returning drops the claim and frees the file for others.
    if (record.NextAttempt > now) {
        return TFlushResult::Waiting;
    }
    const TSmtpOutcome outcome = Attempt(record, settings, programDir);
    // Counted even when the attempt fails, so the log and the record show how many attempts were
    // made.
    ++record.Attempts;
    const TSubmissionInfo submission = SubmissionOf(record);
    const std::string attempt = "attempt " + std::to_string(record.Attempts);
    if (outcome.Accepted) {
        // Logged first: should the delete fail, the line still tells that the mail went out.
        const std::string delivered = "delivered by a flush (" + attempt + ")";
        log(SubmissionLogLine(id, submission, delivered));
        KeepMailChange(settings, programDir, id, TResultOutcome::Delivered, delivered, log);
        claim->Delete();
        return TFlushResult::Delivered;
    }
    record.LastReason = FailureText(outcome, settings);
    const std::int64_t age = now - record.Created;
    // Given up when refused for good, or when older than SpoolMaxAge days. For example,
    // SpoolMaxAge 5 gives up 432000 s after Created.
    if (outcome.Permanent() || age >= settings.SpoolMaxAge * SecondsPerDay) {
        claim->MoveToFailed(record);
        const std::string why = outcome.Permanent()
                                    ? "refused"
                                    : "given up after " + DurationText(age) + " (SpoolMaxAge " +
                                          std::to_string(settings.SpoolMaxAge) + " days)";
        const std::string givenUp =
            why + " (" + attempt + "): " + record.LastReason + "; moved to " + dir + "/failed/";
        log(SubmissionLogLine(id, submission, givenUp));
        KeepMailChange(settings, programDir, id, TResultOutcome::Failed, givenUp, log);
        return TFlushResult::GivenUp;
    }
    record.Delay = NextDelay(record.Delay);
    // The next attempt is timed from this flush's now, not from the previous due time.
    record.NextAttempt = now + record.Delay;
    claim->Keep(record);
    log(SubmissionLogLine(id, submission,
                          "still not delivered (" + attempt + "): " + record.LastReason +
                              "; next attempt in " + DurationText(record.Delay)));
    return TFlushResult::Waiting;
}

void Count(TFlushResult result, TSpoolFlushCounts& counts) {
    // Held counts as waiting, because the file is still in new/. Gone is not counted, because
    // another process has settled that mail.
    switch (result) {
    case TFlushResult::Delivered:
        ++counts.Delivered;
        break;
    case TFlushResult::Waiting:
    case TFlushResult::Held:
        ++counts.Waiting;
        break;
    case TFlushResult::GivenUp:
        ++counts.GivenUp;
        break;
    case TFlushResult::Gone:
        break;
    }
}

} // namespace

namespace {

TSpoolFlushCounts FlushSpoolFiles(const TQuizSettings& settings, const std::string& programDir,
                                  const TSpoolLog& log, std::int64_t now) {
    const std::string dir = SpoolDirectory(settings, programDir);
    if (dir.empty()) {
        throw ESpoolError("the spool is off (SpoolDir=none in zdmail.ini)");
    }
    TSpool spool(dir, TSpoolOpen::ExistingOnly);
    TSpoolFlushCounts counts;
    // Any error while claiming, reading or rewriting is logged here instead of ending the whole
    // flush.
    const auto flushOne = [&](const std::string& id, int waitMs) {
        try {
            return FlushOne(spool, id, settings, programDir, log, now, waitMs);
        } catch (const Exception& error) {
            log("Main: quiz mail " + id + ": spool file not updated (" +
                ShowLogText(error.Message()) + "); it stays in " + dir + "/new/");
        }
        // A failed rewrite leaves the file in new/, so it counts as waiting.
        return TFlushResult::Waiting;
    };
    std::vector<std::string> held;
    for (const std::string& id : spool.WaitingIds()) {
        // The first pass does not wait at all; files held by someone else are set aside for a
        // second look.
        const TFlushResult result = flushOne(id, 0);
        if (result == TFlushResult::Held) {
            held.push_back(id);
        } else {
            Count(result, counts);
        }
    }
    // A file held elsewhere is looked at again once its holder had the time of one attempt to
    // finish: delivered by then, or due now (a request kept it), or waiting.
    const int holderMs = (settings.MailTimeout + 5) * 1000;
    for (const std::string& id : held) {
        Count(flushOne(id, holderMs), counts);
    }
    return counts;
}

} // namespace

TSpoolFlushCounts FlushSpool(const TQuizSettings& settings, const std::string& programDir,
                             const TSpoolLog& log, std::int64_t now) {
    TSpoolFlushCounts counts;
    // Results upkeep runs even when the spool cannot be opened, and the error is then passed on to
    // the caller.
    try {
        counts = FlushSpoolFiles(settings, programDir, log, now);
    } catch (...) {
        RunResultsUpkeep(settings, programDir, log, now);
        throw;
    }
    // After the spool's work, so that the outcomes this flush changed are imported with the rest.
    RunResultsUpkeep(settings, programDir, log, now);
    return counts;
}


std::vector<std::string> ListSpool(const TQuizSettings& settings, const std::string& programDir,
                                   std::int64_t now) {
    // Reads headers only and takes no claim, so a line may show a state that a running flush is
    // changing at that moment.
    const std::string dir = SpoolDirectory(settings, programDir);
    if (dir.empty()) {
        throw ESpoolError("the spool is off (SpoolDir=none in zdmail.ini)");
    }
    const TSpool spool(dir, TSpoolOpen::ExistingOnly);
    std::vector<std::string> lines;
    const auto describe = [&](const char* state, const std::string& id, const TSpoolRecord& r) {
        std::string line = std::string(state) + " " + id + "  age " +
                           DurationText(now - r.Created) + "  attempts " +
                           std::to_string(r.Attempts);
        // "next in" is shown only for waiting files that are not yet due; failed files never show
        // it.
        if (std::string(state) == "waiting" && r.NextAttempt > now) {
            line += "  next in " + DurationText(r.NextAttempt - now);
        }
        line += "  to " + ShowLogText(JoinRecipients(r.Recipients)) + "  quiz \"" +
                ShowLogText(r.QuizName) + "\"  last reason: " +
                (r.LastReason.empty() ? std::string("none") : ShowLogText(r.LastReason));
        lines.push_back(line);
    };
    const auto unreadable = [&](const char* state, const std::string& id, const Exception& e) {
        lines.push_back(std::string(state) + " " + id +
                        "  unreadable: " + ShowLogText(e.Message()));
    };
    // Waiting files come first and failed ones after, each group oldest first. An unreadable
    // header adds its own line instead of ending the listing.
    for (const std::string& id : spool.WaitingIds()) {
        try {
            describe("waiting", id, spool.ReadHeader("new", id));
        } catch (const Exception& error) {
            unreadable("waiting", id, error);
        }
    }
    for (const std::string& id : spool.FailedIds()) {
        try {
            describe("failed", id, spool.ReadHeader("failed", id));
        } catch (const Exception& error) {
            unreadable("failed", id, error);
        }
    }
    return lines;
}

} // namespace zd
