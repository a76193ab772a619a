// Ending signals: registered files are deleted, forgotten ones kept, the process ends by the
// signal.

#include "platform/Signals.h"

#include "platform/Files.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace zd {
namespace {

class SignalsDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zdsignals-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    void TearDown() override {
        for (const char* name : {"/kept", "/deleted", "/later"}) {
            ::unlink((FDir + name).c_str());
        }
        ::rmdir(FDir.c_str());
    }
    std::string FDir;
};

TEST_F(SignalsDeathTest, EndingSignalsDeleteRegisteredFilesAndEndTheProcess) {
    // Forked, so that the child sees the directory made in SetUp.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        for (const char* name : {"/kept", "/deleted", "/later"}) {
            FileHandle::Create(FDir + name);
        }
        EXPECT_EXIT(
            {
                InstallEndSignalHandlers();
                AddCleanupFile(FDir + "/kept");
                AddCleanupFile(FDir + "/deleted");
                RemoveCleanupFile(FDir + "/kept");
                AddCleanupFile(FDir + "/later");
                ::raise(SIGPIPE); // ignored
                ::raise(signal);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(signal), "");
        EXPECT_TRUE(FileExists(FDir + "/kept"));
        EXPECT_FALSE(FileExists(FDir + "/deleted"));
        EXPECT_FALSE(FileExists(FDir + "/later"));
    }
}

// A long-running program waits for its end: a quiet spell (the wait's time-out) and a SIGHUP are
// waited past; only SIGTERM or SIGINT end the wait. (The descriptor is a pipe that carries the
// records a signal descriptor gives.)
TEST(EndSignalWaitTest, QuietSpellsAndHangUpsAreWaitedPast) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto send = [&fds](int number) {
        signalfd_siginfo info{};
        info.ssi_signo = static_cast<std::uint32_t>(number);
        ASSERT_EQ(::write(fds[1], &info, sizeof info), static_cast<ssize_t>(sizeof info));
    };
    std::atomic<int> ended{0};
    std::atomic<int> hangUps{0};
    std::thread waiter([&] { ended = WaitForEndSignal(fds[0], 10, [&hangUps] { ++hangUps; }); });
    ::poll(nullptr, 0, 200); // twenty quiet spells
    EXPECT_EQ(ended, 0);
    send(SIGHUP);
    for (int i = 0; i < 500 && hangUps == 0; ++i) {
        ::poll(nullptr, 0, 10);
    }
    EXPECT_EQ(hangUps, 1);
    ::poll(nullptr, 0, 50);
    EXPECT_EQ(ended, 0);
    send(SIGTERM);
    waiter.join();
    EXPECT_EQ(ended, SIGTERM);
    EXPECT_EQ(hangUps, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
} // namespace zd
