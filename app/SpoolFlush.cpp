/*
 * Delivers or retires the quiz mails waiting in the spool's new directory, and lists both new and
 * failed ones. FlushSpool runs FlushSpoolFiles and then the results upkeep, which also runs when
 * the flush throws. FlushSpoolFiles takes each waiting id through FlushOne. FlushOne claims the
 * file, reads it, skips it if it is not yet due, and makes one SMTP attempt; it then deletes the
 * file, moves it to failed, or writes it back with a doubled back-off. Ids held elsewhere are
 * retried once, after a wait of about one attempt's length.
 */
#include "app/ResultsKeep.h"
#include "app/ResultsUpkeep.h"
#include "app/Spool.h"
#include "app/SpoolParts.h"
#include "platform/Directories.h"

#include <algorithm>

namespace zd {

using spool_parts::Attempt;
using spool_parts::FailureText;
using spool_parts::JoinRecipients;
using spool_parts::SecondsPerDay;
using spool_parts::SubPath;

namespace {

constexpr std::int32_t FirstRetryDelay = 60;  // seconds
constexpr std::int32_t LastRetryDelay = 3600; // seconds

// The back-off doubles from 60 s and stops at an hour: 0, 60, 120, 240, … 1920, then 3600 (not
// 3840), then 3600 again. A zero or negative stored delay restarts at 60.
std::int32_t NextDelay(std::int32_t delay) {
    return delay <= 0 ? FirstRetryDelay : std::min(delay * 2, LastRetryDelay);
}

// Negative spans show as 0 s. Examples: 59 gives "59 s", 150 gives "2 min", 7260 gives "2 h 1 min"
// and 200000 gives "2 days 7 h". The hour form covers everything below 48 h.
std::string DurationText(std::int64_t seconds) {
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
    return {record.QuizName, record.Student, record.Recipients};
}

// Held means another holder has the file and Gone means it is no longer in new. Waiting covers
// both a mail that is not yet due and one that was just rescheduled.
enum class TFlushResult { Delivered, Waiting, GivenUp, Gone, Held };

TFlushResult FlushOne(TSpool& spool, const std::string& id, const TQuizSettings& settings,
                      const std::string& programDir, const TSpoolLog& log, std::int64_t now,
                      int waitMs) {
    const std::string& dir = spool.Dir();
    // The first pass uses waitMs 0, so a file in use is set aside instead of blocking the flush.
    std::optional<TSpoolClaim> claim = spool.Claim(id, waitMs);
    if (!claim) {
        // Held by a request or another flush, or gone.
        return FileExists(SubPath(dir, "new", id)) ? TFlushResult::Held : TFlushResult::Gone;
    }
    TSpoolRecord record;
    try {
        record = claim->Read();
    } catch (const Exception& error) {
        // A file that cannot be parsed would fail on every flush, so it is moved to failed at once
        // and counted as given up.
        RenamePath(SubPath(dir, "new", id), SubPath(dir, "failed", id));
        log("Main: quiz mail " + id + ": unreadable (" + ShowLogText(error.Message()) +
            "); moved to " + dir + "/failed/");
        return TFlushResult::GivenUp;
    }
    // A mail that is not yet due is left untouched and its Attempts is not raised.
    if (record.NextAttempt > now) {
        return TFlushResult::Waiting;
    }
    const TSmtpOutcome outcome = Attempt(record, id, settings, programDir);
    // Raised before logging and before the record is stored back or moved, so both the log text
    // and the file count the attempt just made.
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
    // A permanent refusal is never retried. Otherwise the age since Created decides: with
    // SpoolMaxAge 5 the flush gives up once 432000 s have passed. The record given to MoveToFailed
    // carries the new Attempts and LastReason.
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
    // The next attempt counts from this flush's now, not from the old NextAttempt.
    record.Delay = NextDelay(record.Delay);
    record.NextAttempt = now + record.Delay;
    claim->Keep(record);
    log(SubmissionLogLine(id, submission,
                          "still not delivered (" + attempt + "): " + record.LastReason +
                              "; next attempt in " + DurationText(record.Delay)));
    return TFlushResult::Waiting;
}

// Held arrives here only from the second pass, where it counts as waiting. Gone adds nothing,
// since the file no longer needs this flush.
void Count(TFlushResult result, TSpoolFlushCounts& counts) {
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

TSpoolFlushCounts FlushSpoolFiles(const TQuizSettings& settings, const std::string& programDir,
                                  const TSpoolLog& log, std::int64_t now) {
    const std::string dir = SpoolDirectory(settings, programDir);
    if (dir.empty()) {
        throw ESpoolError("the spool is off (SpoolDir=none in zdmail.ini)");
    }
    TSpool spool(dir, TSpoolOpen::ExistingOnly);
    TSpoolFlushCounts counts;
    // An exception from one file is logged and counted as waiting, so the loop goes on with the
    // other ids.
    const auto flushOne = [&](const std::string& id, int waitMs) {
        try {
            return FlushOne(spool, id, settings, programDir, log, now, waitMs);
        } catch (const Exception& error) {
            log("Main: quiz mail " + id + ": spool file not updated (" +
                ShowLogText(error.Message()) + "); it stays in " + dir + "/new/");
        }
        return TFlushResult::Waiting;
    };
    std::vector<std::string> held;
    for (const std::string& id : spool.WaitingIds()) {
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
    // Example: MailTimeout 30 gives a wait of 35000 ms per held file, and a file that is still
    // held after it counts as waiting.
    for (const std::string& id : held) {
        Count(flushOne(id, holderMs), counts);
    }
    return counts;
}

} // namespace

TSpoolFlushCounts FlushSpool(const TQuizSettings& settings, const std::string& programDir,
                             const TSpoolLog& log, std::int64_t now) {
    TSpoolFlushCounts counts;
    try {
        counts = FlushSpoolFiles(settings, programDir, log, now);
    } catch (...) {
        // The upkeep runs on the failure path too, and the original exception is rethrown
        // unchanged after it.
        RunResultsUpkeep(settings, programDir, log, now);
        throw;
    }
    // After the spool's work, so that the outcomes this flush changed are imported with the rest.
    RunResultsUpkeep(settings, programDir, log, now);
    return counts;
}

std::vector<std::string> ListSpool(const TQuizSettings& settings, const std::string& programDir,
                                   std::int64_t now) {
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
        // The next time is shown only for a waiting mail whose attempt is still in the future; a
        // due mail or a failed one shows none.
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
    // Waiting mails are listed before failed ones, each group in the order the spool returns its
    // ids. An unreadable header gives an "unreadable" line and does not stop the listing.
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
