#pragma once
// One stored submission, and the small files in which a request (or a flush) hands it to the
// importer. A request never waits for a database: it writes one of these files, durably, and the
// importer moves the files into the store later (results/Importer.h).
//
// Two kinds of file live in an inbox folder:
//   "<id>.result"                          a submission (TResultRecord)
//   "<id>.<changed>.<random>.change"       a later outcome of it (TOutcomeChange): several may
//                                          follow one submission, each under a name of its own
// Both are written under a dot-name (".tmp-...", which no listing takes), synced, renamed to
// their name and the folder synced, so that a crash never leaves half a record under a real name
// (TResultSync::Unsynced leaves out the two syncs, below).
//
// Byte layout (every value is counted, so any byte may stand in it: CR, LF, NUL, quotes, bytes
// that are not UTF-8):
//   "ZDRESULT 1" LF                   (a change file: "ZDCHANGE 1" LF)
//   item*                             each: <key> SP <decimal byte count> LF <bytes> LF
//   "end" LF
// Result keys, in this order: id, received, quiz (absent: none), student (absent: none),
// recipient (0..n), outcome, reason, then name and value for each field (0..n, in order).
// Change keys, in this order: id, outcome, reason, changed.
// Numbers are decimal text; outcome is its name (delivered, waiting, failed, refused, trap).

#include "platform/SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

class EResultFormatError : public Exception {
public:
    using Exception::Exception;
};

enum class TResultOutcome {
    Delivered, // a mail server took the mail
    Waiting,   // in the spool, to be tried again
    Failed,    // given up (the spool's failed/)
    Refused,   // not allowed by AllowedRecipients or MaxRecipients: no mail was sent
    Trap,      // the trap field was filled; stored flagged, left out unless asked for
};

// "delivered", "waiting", "failed", "refused", "trap".
std::string_view OutcomeName(TResultOutcome outcome) noexcept;
// The outcome of an exact (lower-case) name; nothing for any other text.
std::optional<TResultOutcome> ParseOutcome(std::string_view name) noexcept;

struct TResultField {
    std::string Name;
    std::string Value;
    bool operator==(const TResultField&) const = default;
};

struct TResultRecord {
    std::string Id;                      // the spool id: unique across hosts (ValidResultId)
    std::int64_t Received = 0;           // UTC, seconds since the Unix epoch
    std::optional<std::string> Quiz;     // QuizName as sent; none when the form sent none
    std::optional<std::string> Student;  // zdStudentEmail as sent; none when the form sent none
    std::vector<std::string> Recipients; // the addresses the form named, as named
    TResultOutcome Outcome = TResultOutcome::Delivered;
    std::string Reason;               // the log line's words for the outcome
    std::vector<TResultField> Fields; // every field, in the order sent, repeats kept, UTF-8
    bool operator==(const TResultRecord&) const = default;
};

// A later outcome of a stored submission (a flush delivered a waiting mail or gave it up). Of two
// changes of one submission the one with the later `Changed` wins, whatever order they arrive in.
struct TOutcomeChange {
    std::string Id;
    TResultOutcome Outcome = TResultOutcome::Delivered;
    std::string Reason;
    std::int64_t Changed = 0; // UTC seconds
    bool operator==(const TOutcomeChange&) const = default;
};

// Ids become file names and keys: 1 to 200 bytes of letters, digits, '.', '_', '-', not starting
// with '.' (every spool id qualifies).
bool ValidResultId(std::string_view id) noexcept;

// Bounds of a record file; a file beyond them is not ours.
inline constexpr std::size_t ResultMaxFileBytes = 256u * 1024 * 1024;
inline constexpr std::size_t ResultMaxItems = 1000000;

// The bytes of a record file / change file. Throw EResultFormatError for an invalid id.
std::string EncodeResultRecord(const TResultRecord& record);
std::string EncodeOutcomeChange(const TOutcomeChange& change);
// Parse a whole file. Throw EResultFormatError naming the first fault (bad magic, a missing or
// misplaced key, a count past the end, an invalid id or outcome, trailing bytes).
TResultRecord DecodeResultRecord(std::string_view bytes);
TOutcomeChange DecodeOutcomeChange(std::string_view bytes);

// Whether a record file is synced to the disk (file and folder) before its name appears. Unsynced
// costs no disk wait, for a record whose submission is kept elsewhere too (a delivered mail, a
// synced spool file): a crash may then lose the record, or leave an empty file under its name
// (which the importer sets aside), never a wrong one.
enum class TResultSync { Synced, Unsynced };

// Writes `record` into the inbox folder `dir` as "<id>.result" (above) and returns its path. The
// folder (its last level only) is created (0700) when missing; a folder that others may write, or
// a link, is refused. An existing "<id>.result" is replaced (the same submission written again).
// Throws EResultFormatError (invalid id), EInOutError or EFCreateError (with the path and the
// reason).
std::string WriteResultFile(const std::string& dir, const TResultRecord& record,
                            TResultSync sync = TResultSync::Synced);
// As WriteResultFile, for a change: "<id>.<changed>.<random>.change".
std::string WriteOutcomeChangeFile(const std::string& dir, const TOutcomeChange& change,
                                   TResultSync sync = TResultSync::Synced);

// Time texts. FormatResultTime: "YYYY-MM-DDTHH:MM:SSZ" (UTC). ParseResultDate: the UTC second
// at which day "YYYY-MM-DD" begins; nothing for anything else, a month 13 or a 31 April included.
std::string FormatResultTime(std::int64_t utcSeconds);
std::optional<std::int64_t> ParseResultDate(std::string_view text) noexcept;

} // namespace zd
