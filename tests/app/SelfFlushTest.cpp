#include "app/SelfFlush.h"

#include "app/Spool.h"
#include "engine/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace zd {
namespace {

constexpr std::int64_t T0 = 1'800'000'000;

TSpoolRecord WaitingMail(std::int64_t next, std::int64_t created, std::int32_t attempts,
                         std::int32_t delay) {
    TSpoolRecord r;
    r.Created = created;
    r.NextAttempt = next;
    r.Attempts = attempts;
    r.Delay = delay;
    r.QuizName = "Planets";
    r.Student = "ann@pupils.example";
    r.Sender = "ann@pupils.example";
    r.Recipients = {"marks@school.example"};
    r.Message = "Subject: Planets\r\n\r\nQ1: a\r\n";
    return r;
}

// A flush starts when a mail is due (its next attempt at or before now; a minute after it was kept
// when only its own request tried it) and the last start is a minute old or more; never
// otherwise, and never for a spool that is not there.
TEST(SelfFlushTest, StartsWhenDueAndAMinuteHasPassed) {
    struct Row {
        const char* name;
        std::int64_t next; // the waiting mail's next attempt; 0: no mail
        const char* stamp; // the stamp's text; nullptr: no stamp yet
        bool starts;
        std::int64_t created = T0 - 600;
        std::int32_t attempts = 2;
        std::int32_t delay = 60;
    };
    const std::string oneMinuteAgo = std::to_string(T0 - 60) + "\n";
    const std::string almostAMinute = std::to_string(T0 - 59) + "\n";
    const Row rows[] = {
        {"no spool", 0, nullptr, false},
        {"due now, first start", T0, nullptr, true},
        {"due a second from now", T0 + 1, nullptr, false},
        {"due, the last start a minute ago", T0 - 5, oneMinuteAgo.c_str(), true},
        {"due, the last start 59 s ago", T0 - 5, almostAMinute.c_str(), false},
        {"due, a stamp from the future (clock set back)", T0, "1900000000\n", true},
        {"due, a stamp that is no time", T0, "garbage", true},
        {"kept by a request that died before its attempt", T0, nullptr, true, T0, 0, 0},
        {"tried by its request 59 s ago", T0 - 59, nullptr, false, T0 - 59, 1, 0},
        {"tried by its request a minute ago", T0 - 60, nullptr, true, T0 - 60, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDirectory dir;
        if (row.next != 0) {
            TSpool(dir.Path() + "/Spool")
                .Store(WaitingMail(row.next, row.created, row.attempts, row.delay));
        }
        const std::string stamp = dir.Path() + "/zdmail.flush";
        if (row.stamp) {
            std::ofstream(stamp) << row.stamp;
        }
        int starts = 0;
        std::vector<std::string> log;
        StartSpoolFlushWhenDue(
            TQuizSettings{}, dir.Path(), stamp, T0,
            [&] {
                ++starts;
                return std::string("process 42");
            },
            [&](const std::string& line) { log.push_back(line); });
        EXPECT_EQ(starts, row.starts ? 1 : 0);
        if (row.starts) {
            EXPECT_EQ(log, std::vector<std::string>{
                               "Main: mails in the spool are due: zdmail --flush-spool started "
                               "(process 42); the next start is a minute away at the earliest"});
            // The start is noted: a request a second later starts nothing.
            StartSpoolFlushWhenDue(
                TQuizSettings{}, dir.Path(), stamp, T0 + 1,
                [&] {
                    ++starts;
                    return std::string();
                },
                [](const std::string&) {});
            EXPECT_EQ(starts, 1);
        } else {
            EXPECT_EQ(log, std::vector<std::string>{});
        }
    }
}

} // namespace
} // namespace zd
