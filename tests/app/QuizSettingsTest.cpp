#include "app/QuizSettings.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zd {
namespace {

std::string WriteTempFile(const std::string& text) {
    char path[] = "/tmp/zd-quizsettings-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(QuizSettingsTest, ReadsServerSettings) {
    const std::string path =
        WriteTempFile("; demo\r\n[Other]\r\nSMTP=wrong\r\n"
                      "[serversettings]\r\nsmtp = 127.0.0.1 \r\n"
                      "RemotePort=2525\r\nAllowedRecipients=a@b.example; @c.example\r\n");
    const TQuizSettings s = ReadQuizSettings(path);
    std::remove(path.c_str());
    EXPECT_EQ(s.SMTP, "127.0.0.1");
    EXPECT_EQ(s.RemotePort, "2525");
    EXPECT_EQ(s.AllowedRecipients, "a@b.example; @c.example");
    EXPECT_EQ(s.Sender, "");
}

TEST(QuizSettingsTest, MissingFileGivesEmptySettings) {
    const TQuizSettings s = ReadQuizSettings("/nonexistent/zdmail.ini");
    EXPECT_EQ(s.SMTP, "");
    EXPECT_EQ(s.RemotePort, "");
    EXPECT_EQ(s.AllowedRecipients, "");
    EXPECT_EQ(s.Sender, "");
}

} // namespace
} // namespace zd
