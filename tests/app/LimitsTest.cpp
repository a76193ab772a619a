#include "app/Limits.h"

#include "engine/TestSupport.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zd {
namespace {

namespace fs = std::filesystem;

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
        std::int64_t retryAfter; // seconds until the window ends, when refused
    };
    const Step steps[] = {
        {"first", "192.0.2.1", T0, false, 0},
        {"second", "192.0.2.1", T0 + 10, false, 0},
        {"third: at the limit", "192.0.2.1", T0 + 20, false, 0},
        {"fourth: one over", "192.0.2.1", T0 + 30, true, 3570},
        {"another client has its own count", "192.0.2.2", T0 + 30, false, 0},
        {"last second of the window", "192.0.2.1", T0 + 3599, true, 1},
        {"window over: counts again", "192.0.2.1", T0 + 3600, false, 0},
        {"new window: second", "192.0.2.1", T0 + 3601, false, 0},
        {"new window: third", "192.0.2.1", T0 + 3602, false, 0},
        {"new window: one over", "192.0.2.1", T0 + 3603, true, 3597},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const TLimitRefusal r = Rate.Take(step.address, 3, step.at);
        EXPECT_EQ(r.Refused, step.refused);
        if (step.refused) {
            EXPECT_EQ(r.Message,
                      std::string("client ") + step.address +
                          " has had 3 mails this hour; the RateLimit is 3; mail not sent");
            EXPECT_EQ(r.RetryAfter, step.retryAfter);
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

TEST(LimitsTest, RateClientKey) {
    struct Row {
        const char* name;
        const char* address;
        const char* want;
    };
    const Row rows[] = {
        {"IPv4 stays itself", "192.0.2.1", "192.0.2.1"},
        {"IPv6: its /64", "2001:db8:0:1::5", "2001:db8:0:1::/64"},
        {"the last address of that /64", "2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
        {"the next /64 is another client", "2001:db8:0:2::5", "2001:db8:0:2::/64"},
        {"leading zeros and capitals", "2001:0DB8:0000:0001:0:0:0:1", "2001:db8:0:1::/64"},
        {"gap inside the prefix", "2001:db8::1", "2001:db8:0:0::/64"},
        {"gap after seven groups", "1:2:3:4:5:6:7::", "1:2:3:4::/64"},
        {"loopback", "::1", "0:0:0:0::/64"},
        {"zone left out", "fe80::1%eth0", "fe80:0:0:0::/64"},
        {"IPv4 through an IPv6 socket", "::ffff:192.0.2.1", "192.0.2.1"},
        {"dotted tail of another kind", "64:ff9b::192.0.2.1", "64:ff9b:0:0::/64"},
        {"full form with a dotted tail", "2001:db8:0:1:0:0:192.0.2.1", "2001:db8:0:1::/64"},
        {"two gaps: not an address", "2001:db8::1::2", "2001:db8::1::2"},
        {"triple colon", "1:::2", "1:::2"},
        {"group of five digits", "12345::1", "12345::1"},
        {"nine groups", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
        {"seven groups, no gap", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7"},
        {"eight groups and a gap", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7:8::"},
        {"dotted before the gap", "1.2.3.4::1", "1.2.3.4::1"},
        {"dotted octet over 255", "::ffff:192.0.2.256", "::ffff:192.0.2.256"},
        {"trailing colon", "2001:db8:0:1:0:0:0:", "2001:db8:0:1:0:0:0:"},
        {"a line break is no line of the file", "192.0.2.9\n10.0.0.1 0 0",
         "192.0.2.9_10.0.0.1_0_0"},
        {"empty", "", "-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RateClientKey(row.address), row.want);
    }
}

TEST_F(RateFileTest, IPv6ClientsCountByTheirSlash64) {
    EXPECT_FALSE(Rate.Take("2001:db8:0:1::a", 2, T0).Refused);
    EXPECT_FALSE(Rate.Take("2001:db8:0:1::b", 2, T0 + 1).Refused);
    const TLimitRefusal r = Rate.Take("2001:db8:0:1:1:2:3:4", 2, T0 + 2);
    EXPECT_TRUE(r.Refused);
    EXPECT_EQ(
        r.Message,
        "client 2001:db8:0:1::/64 has had 2 mails this hour; the RateLimit is 2; mail not sent");
    EXPECT_FALSE(Rate.Take("2001:db8:0:2::a", 2, T0 + 3).Refused);
    EXPECT_FALSE(Rate.Take("192.0.2.1", 2, T0 + 4).Refused);
    EXPECT_FALSE(Rate.Take("192.0.2.2", 2, T0 + 5).Refused) << "IPv4 counts each address";
}

// A full file makes room from clients under the limit only: a client at its limit that were
// dropped could send again at once.
TEST_F(RateFileTest, FullFileNeverDropsAClientAtItsLimit) {
    const TRateFile small(Path, 3);
    EXPECT_FALSE(small.Take("192.0.2.1", 2, T0).Refused);
    EXPECT_FALSE(small.Take("192.0.2.1", 2, T0 + 1).Refused); // at its limit, the oldest window
    EXPECT_FALSE(small.Take("192.0.2.2", 2, T0 + 2).Refused); // one under the limit
    EXPECT_FALSE(small.Take("192.0.2.3", 2, T0 + 3).Refused);
    EXPECT_FALSE(small.Take("192.0.2.4", 2, T0 + 4).Refused); // full: .2 makes room
    EXPECT_EQ(FileText(), "192.0.2.1 " + std::to_string(T0) + " 2\n192.0.2.3 " +
                              std::to_string(T0 + 3) + " 1\n192.0.2.4 " + std::to_string(T0 + 4) +
                              " 1\n");
    EXPECT_TRUE(small.Take("192.0.2.1", 2, T0 + 5).Refused);

    // Every client at its limit: nothing is counted and the caller lets the mail go.
    EXPECT_FALSE(small.Take("192.0.2.3", 2, T0 + 6).Refused);
    EXPECT_FALSE(small.Take("192.0.2.4", 2, T0 + 7).Refused);
    const std::string full = FileText();
    try {
        small.Take("192.0.2.5", 2, T0 + 8);
        ADD_FAILURE() << "a full file of clients at their limit counted a newcomer";
    } catch (const Exception& error) {
        // CheckRate turns this into its log line and lets the mail go.
        EXPECT_EQ(error.Message(), "the rate file is full: all its 3 clients are at the "
                                   "RateLimit this hour");
    }
    EXPECT_EQ(FileText(), full);
    EXPECT_TRUE(small.Take("192.0.2.1", 2, T0 + 9).Refused) << "still held at its limit";
    EXPECT_EQ(FileText(), full);
}

TEST_F(RateFileTest, WindowsAheadOfTheClock) {
    struct Row {
        const char* name;
        std::int64_t start; // of the window in the file
        bool refused;
    };
    const Row rows[] = {
        {"a second ahead: counted", T0 + 1, true},
        {"exactly an hour ahead: counted", T0 + 3600, true},
        {"more than an hour ahead: damaged, dropped", T0 + 3601, false},
        {"a day ahead: dropped", T0 + 86400, false},
        {"the largest time there is: dropped", INT64_MAX, false},
        {"the smallest: over long ago", INT64_MIN, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            FileHandle file = FileHandle::Create(Path, 0600);
            file.WriteAll("192.0.2.1 " + std::to_string(row.start) + " 5\n");
        }
        EXPECT_EQ(Rate.Take("192.0.2.1", 5, T0).Refused, row.refused);
        if (!row.refused) {
            EXPECT_EQ(FileText(), "192.0.2.1 " + std::to_string(T0) + " 1\n");
        }
    }
}

// In a folder that others may write to, the file could be anybody's: it is neither read (a
// planted line would block a school) nor written.
TEST_F(RateFileTest, FolderNotTheUsersAloneIsNotUsed) {
    const std::string blocked = "192.0.2.1 " + std::to_string(T0) + " 9\n";
    {
        FileHandle file = FileHandle::Create(Path, 0600);
        file.WriteAll(blocked);
    }
    struct Row {
        const char* name;
        mode_t mode;
        const char* fault;
    };
    const Row rows[] = {
        {"writable by others", 0703, "is writable by others (mode 0703)"},
        {"writable by the group", 0770, "is writable by others (mode 0770)"},
        {"readable by all, writable by the owner", 0755, nullptr},
    };
    TLimitSettings settings;
    settings.RateLimit = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(::chmod(Dir.Path().c_str(), row.mode), 0);
        std::string problem;
        const bool refused = CheckRate(settings, Path, "192.0.2.1", T0 + 1, problem).Refused;
        ::chmod(Dir.Path().c_str(), 0700);
        EXPECT_EQ(FileText(), blocked) << "neither rewritten nor replaced";
        if (row.fault == nullptr) {
            EXPECT_TRUE(refused);
            EXPECT_EQ(problem, "");
            continue;
        }
        EXPECT_FALSE(refused);
        EXPECT_EQ(problem, "Limits: mails of 192.0.2.1 not counted: the folder of the rate file " +
                               Dir.Path() + " " + row.fault + "; the mail goes");
    }
    test::TempDirectory other;
    const std::string link = other.Path() + "/Temp";
    ASSERT_EQ(::symlink(Dir.Path().c_str(), link.c_str()), 0);
    std::string problem;
    EXPECT_FALSE(CheckRate(settings, link + "/zdmail.rate", "192.0.2.1", T0 + 1, problem).Refused);
    EXPECT_EQ(problem, "Limits: mails of 192.0.2.1 not counted: the folder of the rate file " +
                           link + " is a symbolic link; the mail goes");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(Dir.Path().c_str(), 65534, 65534), 0);
        problem.clear();
        EXPECT_FALSE(CheckRate(settings, Path, "192.0.2.1", T0 + 1, problem).Refused);
        ::chown(Dir.Path().c_str(), 0, 0);
        EXPECT_EQ(problem, "Limits: mails of 192.0.2.1 not counted: the folder of the rate file " +
                               Dir.Path() +
                               " is owned by nobody, not by the running user root; "
                               "the mail goes");
        EXPECT_EQ(FileText(), blocked);
    }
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
    EXPECT_EQ(problem, "Limits: mails of a not counted: the folder of the rate file " + dir.Path() +
                           "/none cannot be examined: No such file or directory; "
                           "the mail goes");
    problem.clear();
    fs::create_directory(dir.Path() + "/file.rate");
    EXPECT_FALSE(CheckRate(settings, dir.Path() + "/file.rate", "a", T0, problem).Refused);
    EXPECT_NE(problem.find("Limits: mails of a not counted: Cannot open file"), std::string::npos)
        << problem;

    problem.clear();
    const std::string path = dir.Path() + "/zdmail.rate";
    EXPECT_FALSE(CheckRate(settings, path, "a", T0, problem).Refused);
    EXPECT_TRUE(CheckRate(settings, path, "a", T0, problem).Refused);
    EXPECT_EQ(problem, "");
}

TEST(LimitsTest, RateFileLivesInTheStateFolder) {
    test::TempDirectory dir;
    EXPECT_EQ(RateFilePath(dir.Path() + "/Temp", dir.Path() + "/zdmail"),
              dir.Path() + "/Temp/zdmail.rate");
    EXPECT_TRUE(DirectoryExists(dir.Path() + "/Temp"));
    // Without a state folder to be had, the program's own directory.
    EXPECT_EQ(RateFilePath(dir.Path() + "/none/Temp", dir.Path() + "/none/zdmail"),
              dir.Path() + "/none/zdmail.rate");
}

} // namespace
} // namespace zd
