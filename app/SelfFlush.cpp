#include "app/SelfFlush.h"

#include "app/Spool.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstdio>

namespace zd {

namespace {

// The time of the last start in the stamp, or 0 when there is none yet.
std::int64_t LastStart(const std::string& text) {
    try {
        return std::stoll(Trim(text));
    } catch (const std::exception&) {
        return 0;
    }
}

bool StartedRecently(std::int64_t last, std::int64_t now) {
    return last > 0 && now >= last && now - last < SelfFlushIntervalSeconds;
}

// A mail that only its own request has tried (one attempt, no back-off yet) is due for a flush
// that a request starts after the first back-off, as the flush would space its retries: started
// at once, by the very request that just failed, it would only fail again.
std::int64_t SelfFlushDueTime(const TSpoolRecord& record) {
    if (record.Attempts == 1 && record.Delay == 0) {
        return std::max(record.NextAttempt, record.Created + SelfFlushIntervalSeconds);
    }
    return record.NextAttempt;
}

} // namespace

bool SpoolHasMailDue(const TQuizSettings& settings, const std::string& programDir,
                     std::int64_t now) {
    try {
        const std::string dir = SpoolDirectory(settings, programDir);
        if (dir.empty() || !DirectoryExists(dir + "/new")) {
            return false;
        }
        const TSpool spool(dir, TSpoolOpen::ExistingOnly);
        for (const std::string& id : spool.WaitingIds()) {
            try {
                if (SelfFlushDueTime(spool.ReadHeader("new", id)) <= now) {
                    return true;
                }
            } catch (const Exception&) {
                // Gone since the listing, or not ours: the flush reports what is not ours.
            }
        }
    } catch (const Exception&) {
    }
    return false;
}

void StartSpoolFlushWhenDue(const TQuizSettings& settings, const std::string& programDir,
                            const std::string& stampPath, std::int64_t now,
                            const std::function<std::string()>& start,
                            const std::function<void(const std::string&)>& log) {
    FileHandle stamp;
    try {
        // The cheap look first: most requests end here without a lock.
        if (FileExists(stampPath) && StartedRecently(LastStart(ReadFileText(stampPath)), now)) {
            return;
        }
        if (!SpoolHasMailDue(settings, programDir, now)) {
            return;
        }
        // Held elsewhere: another request is deciding right now.
        stamp = FileHandle::OpenLocked(stampPath, 0600, 0);
    } catch (const std::exception&) {
        return;
    }
    try {
        // Another request may have started one between the look and the lock.
        if (StartedRecently(LastStart(stamp.ReadAll()), now)) {
            return;
        }
        stamp.Truncate(0);
        stamp.Seek(0, SEEK_SET);
        stamp.WriteAll(std::to_string(now) + "\n");
        log("Main: mails in the spool are due: zdmail --flush-spool started (" + start() +
            "); the next start is a minute away at the earliest");
    } catch (const std::exception& error) {
        log("Main: mails in the spool are due, but no flush was started: " +
            std::string(error.what()));
    }
}

} // namespace zd
