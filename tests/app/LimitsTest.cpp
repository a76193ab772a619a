#include "app/Limits.h"

#include "engine/TestSupport.h"
#include "platform/Files.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zd {
namespace {

constexpr std::int64_t T0 = 1'800'000'000;

TEST(LimitsTest, TrapField) {
    struct Row {
        const char* name;
        std::string trapField;
        std::string value;
        bool refused;
    };
    const Row rows[] = {
        {"no trap set, field filled", "", "http://spam.example", false},
        {"trap set, left empty", "website", "", false},
        {"trap set, filled", "website", "http://spam.example", true},
        {"trap set, one blank", "website", " ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TLimitSettings settings;
        settings.TrapField = row.trapField;
        const TLimitRefusal r = CheckTrapField(settings, row.value);
        EXPECT_EQ(r.Refused, row.refused);
        if (row.refused) {
            EXPECT_EQ(r.Message,
                      "the trap field (TrapField) 'website' was filled in; mail not sent");
        }
    }
}

TEST(LimitsTest, RecipientCountAtTheLimitAndOneOver) {
    struct Row {
        std::int32_t max;
        std::size_t count;
        bool refused;
    };
    const Row rows[] = {
        {5, 1, false}, {5, 5, false}, {5, 6, true},
        {1, 1, false}, {1, 2, true},  {0, 2200, false}, // no cap: the allow-list alone decides
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.max) + "/" + std::to_string(row.count));
        TLimitSettings settings;
        settings.MaxRecipients = row.max;
        const TLimitRefusal r = CheckRecipientCount(settings, row.count);
        EXPECT_EQ(r.Refused, row.refused);
        if (row.refused) {
            EXPECT_EQ(r.Message, std::to_string(row.count) +
                                     " recipients, more than MaxRecipients (" +
                                     std::to_string(row.max) + "); mail not sent");
        }
    }
}

class RateFileTest : public ::testing::Test {
protected:
    test::TempDirectory Dir;
    std::string Path = Dir.Path() + "/zdmail.rate";
    TRateFile Rate{Path};

    std::string FileText() const { return ReadFileText(Path); }
    std::size_t LineCount() const {
        const std::string text = FileText();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(RateFileTest, CountsPerClientWithinItsHour) {
    struct Step {
        const char* name;
        const char* address;
        std::int64_t at;
        bool refused;
    };
    const Step steps[] = {
        {"first", "192.0.2.1", T0, false},
        {"second", "192.0.2.1", T0 + 10, false},
        {"third: at the limit", "192.0.2.1", T0 + 20, false},
        {"fourth: one over", "192.0.2.1", T0 + 30, true},
        {"another client has its own count", "192.0.2.2", T0 + 30, false},
        {"last second of the window", "192.0.2.1", T0 + 3599, true},
        {"window over: counts again", "192.0.2.1", T0 + 3600, false},
        {"new window: second", "192.0.2.1", T0 + 3601, false},
        {"new window: third", "192.0.2.1", T0 + 3602, false},
        {"new window: one over", "192.0.2.1", T0 + 3603, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const TLimitRefusal r = Rate.Take(step.address, 3, step.at);
        EXPECT_EQ(r.Refused, step.refused);
        if (step.refused) {
            EXPECT_EQ(r.Message, std::string("client ") + step.address +
                                     " has had 3 mails this hour, the RateLimit; mail not sent");
        }
    }
}

TEST_F(RateFileTest, LimitOfOne) {
    EXPECT_FALSE(Rate.Take("2001:db8::1", 1, T0).Refused);
    EXPECT_TRUE(Rate.Take("2001:db8::1", 1, T0 + 1).Refused);
}

TEST_F(RateFileTest, OverHoursAreDroppedAndTheFileStaysBounded) {
    EXPECT_FALSE(Rate.Take("198.51.100.7", 5, T0).Refused);
    EXPECT_FALSE(Rate.Take("198.51.100.8", 5, T0 + 3599).Refused);
    // The first client's hour is over: its line goes at the next update.
    EXPECT_FALSE(Rate.Take("198.51.100.9", 5, T0 + 3600).Refused);
    EXPECT_EQ(FileText(), "198.51.100.8 " + std::to_string(T0 + 3599) + " 1\n198.51.100.9 " +
                              std::to_string(T0 + 3600) + " 1\n");

    // Many clients in one hour: the oldest window makes room for each new one.
    constexpr std::size_t Max = 50;
    const TRateFile small(Path, Max);
    for (std::size_t i = 0; i < Max + 5; ++i) {
        ASSERT_FALSE(
            small.Take("10.0.0." + std::to_string(i), 5, T0 + 3601 + std::int64_t(i)).Refused);
    }
    EXPECT_EQ(LineCount(), Max);
    const std::string text = FileText();
    EXPECT_EQ(text.find("198.51.100."), std::string::npos);
    EXPECT_EQ(text.find("10.0.0.4 "), std::string::npos);
    EXPECT_NE(text.find("10.0.0.5 "), std::string::npos);
    EXPECT_NE(text.find("10.0.0.54 "), std::string::npos);
}

TEST_F(RateFileTest, DamagedLinesAndOddAddressesKeepTheFileWhole) {
    {
        FileHandle file = FileHandle::Create(Path, 0600);
        file.WriteAll("garbage\n192.0.2.1 " + std::to_string(T0) + " 2\n 1 2\n192.0.2.3 x 1\n" +
                      "192.0.2.4 " + std::to_string(T0) + " -3\n192.0.2.5 " + std::to_string(T0) +
                      " 1");
    }
    EXPECT_FALSE(Rate.Take("192.0.2.1", 3, T0 + 1).Refused);
    EXPECT_TRUE(Rate.Take("192.0.2.1", 3, T0 + 2).Refused);
    // A line cut short by a crash is still read when it is whole up to its end.
    EXPECT_TRUE(Rate.Take("192.0.2.5", 1, T0 + 3).Refused);
    EXPECT_FALSE(Rate.Take("192.0.2.9\n10.0.0.1 0 0", 3, T0 + 4).Refused);
    EXPECT_FALSE(Rate.Take("", 3, T0 + 5).Refused);
    EXPECT_EQ(FileText(), "192.0.2.1 " + std::to_string(T0) + " 3\n192.0.2.5 " +
                              std::to_string(T0) + " 1\n192.0.2.9_10.0.0.1_0_0 " +
                              std::to_string(T0 + 4) + " 1\n- " + std::to_string(T0 + 5) + " 1\n");
}

// Concurrent CGI processes and the threads of one ISAPI process share one file; a lost update
// would let more than the limit through.
TEST_F(RateFileTest, ConcurrentProcessesNeverPassMoreThanTheLimit) {
    constexpr int Processes = 6;
    constexpr int TakesEach = 100;
    constexpr std::int32_t Limit = 450;
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int passed = 0;
            for (int i = 0; i < TakesEach; ++i) {
                try {
                    passed += Rate.Take("203.0.113.5", Limit, T0).Refused ? 0 : 1;
                } catch (...) {
                    ::_exit(255);
                }
            }
            ::_exit(passed);
        }
        children.push_back(pid);
    }
    int total = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 255);
        total += WEXITSTATUS(status);
    }
    EXPECT_EQ(total, Limit);
    EXPECT_EQ(FileText(), "203.0.113.5 " + std::to_string(T0) + " 450\n");
}

TEST_F(RateFileTest, ConcurrentThreadsNeverPassMoreThanTheLimit) {
    constexpr std::int32_t Limit = 450;
    std::atomic<int> total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                total += Rate.Take("203.0.113.6", Limit, T0).Refused ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total.load(), Limit);
}

TEST(LimitsTest, CheckRate) {
    test::TempDirectory dir;
    TLimitSettings settings;
    std::string problem;

    settings.RateLimit = 0; // off: no file is even looked at
    EXPECT_FALSE(CheckRate(settings, dir.Path() + "/none/zdmail.rate", "a", T0, problem).Refused);
    EXPECT_EQ(problem, "");

    // A file that cannot be used lets the mail go and says why.
    settings.RateLimit = 1;
    EXPECT_FALSE(CheckRate(settings, dir.Path() + "/none/zdmail.rate", "a", T0, problem).Refused);
    EXPECT_NE(problem.find("Limits: mails of a not counted: Cannot open file"), std::string::npos)
        << problem;

    problem.clear();
    const std::string path = dir.Path() + "/zdmail.rate";
    EXPECT_FALSE(CheckRate(settings, path, "a", T0, problem).Refused);
    EXPECT_TRUE(CheckRate(settings, path, "a", T0, problem).Refused);
    EXPECT_EQ(problem, "");
}

TEST(LimitsTest, RateFileLivesInTheProgramsTempFolder) {
    test::TempDirectory dir;
    EXPECT_EQ(RateFilePath(dir.Path() + "/zdmail"), dir.Path() + "/Temp/zdmail.rate");
    EXPECT_TRUE(DirectoryExists(dir.Path() + "/Temp"));
    // Without a Temp folder to be had, the program's own directory.
    EXPECT_EQ(RateFilePath(dir.Path() + "/none/zdmail"), dir.Path() + "/none/zdmail.rate");
}

} // namespace
} // namespace zd
