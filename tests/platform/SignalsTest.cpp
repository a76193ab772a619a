// Ending signals: registered files are deleted, forgotten ones kept, the process ends by the
// signal.

#include "platform/Signals.h"

#include "platform/Files.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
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

} // namespace
} // namespace zd
