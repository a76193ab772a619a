/*
 * Checks how mail settings become an SMTP sender's security state: the password file's permission
 * and text rules, the TLS mode names, and how User, Password, PasswordFile, TLS and CAFile must
 * fit together. Each test writes its files into a fresh temporary folder made in SetUp and removed
 * in TearDown. It passes that folder to ApplyMailSecurity or ApplyServerSettings, so relative
 * names in the settings resolve there. Faults from those two are read back from SecurityFault on
 * the sender, while ReadPasswordFile throws.
 */
#include "app/MailSecurity.h"

#include "app/Spool.h"
#include "platform/SysUtils.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zd {
namespace {

class MailSecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place with a unique name and creates the folder, so the
        // buffer must be writable; a null result stops the test before Dir is used.
        char pattern[] = "/tmp/zd-mailsecurity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The trailing slash lets Write and the tests build paths by plain concatenation, as in
        // Dir + "missing".
        Dir = std::string(pattern) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    // Writes the text, then sets the mode with chmod afterwards, so the file ends with exactly the
    // given permission bits rather than ones trimmed by the process umask at creation; returns the
    // full path.
    std::string Write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = Dir + name;
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string Dir;
};

TEST_F(MailSecurityTest, PasswordFileOnlyForItsOwner) {
    struct Case {
        const char* name;
        mode_t mode;
        bool accepted;
    };
    // The rows show which bits count: any group or others read or write bit is refused, while
    // owner bits and the group execute bit alone (0610) are accepted.
    const Case cases[] = {
        {"owner read-write", 0600, true}, {"owner read only", 0400, true},
        {"owner all bits", 0700, true},   {"group read", 0640, false},
        {"group write", 0620, false},     {"others read", 0604, false},
        {"others write", 0602, false},    {"group execute only", 0610, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("pw", "Pw-1\n", c.mode);
        if (c.accepted) {
            // The file's trailing newline is not part of the password read back.
            EXPECT_EQ(ReadPasswordFile(path), "Pw-1");
        } else {
            try {
                ReadPasswordFile(path);
                ADD_FAILURE() << "accepted";
            } catch (const Exception& error) {
                const std::string text = error.Message();
                // The refusal must say why, and the second check makes sure the error text never
                // carries the password itself.
                EXPECT_NE(text.find("is open to group or others"), std::string::npos) << text;
                EXPECT_EQ(text.find("Pw-1"), std::string::npos) << text;
            }
        }
    }
}

TEST_F(MailSecurityTest, PasswordFileText) {
    // Exactly one line end, CR LF or LF, is taken off: x followed by two newlines keeps one, and a
    // file that is only a newline leaves nothing and is refused.
    EXPECT_EQ(ReadPasswordFile(Write("crlf", "a b\r\n", 0600)), "a b");
    EXPECT_EQ(ReadPasswordFile(Write("bare", "x", 0600)), "x");
    EXPECT_EQ(ReadPasswordFile(Write("two", "x\n\n", 0600)), "x\n");
    EXPECT_THROW(ReadPasswordFile(Write("empty", "\n", 0600)), Exception);
    // A missing file is reported as EFOpenError.
    EXPECT_THROW(ReadPasswordFile(Dir + "missing"), EFOpenError);
}

TEST_F(MailSecurityTest, TlsModes) {
    // Names are trimmed and matched without regard to letter case, and an empty value means Off.
    const std::pair<const char*, TTlsMode> accepted[] = {{"", TTlsMode::Off},
                                                         {"off", TTlsMode::Off},
                                                         {" OFF ", TTlsMode::Off},
                                                         {"starttls", TTlsMode::StartTls},
                                                         {"StartTLS", TTlsMode::StartTls},
                                                         {"smtps", TTlsMode::Smtps}};
    for (const auto& [text, mode] : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseTlsMode(text), mode);
    }
    // Common synonyms, a number and two modes together are all refused rather than guessed at.
    for (const char* text : {"on", "tls", "yes", "starttls smtps", "0"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseTlsMode(text), Exception);
    }
}

TEST_F(MailSecurityTest, SettingsMustFitTogether) {
    Write("pw", "from-file", 0600);
    struct Case {
        const char* name;
        TQuizSettings settings;
        const char* fault; // "" when the settings are accepted
    };
    // Builds settings that differ only in the login fields; TLS and a relative CAFile are fixed so
    // every accepted row can check them below.
    auto settings = [](const char* user, const char* password, const char* file) {
        TQuizSettings s;
        s.TLS = "starttls";
        s.CAFile = "ca.pem";
        s.User = user;
        s.Password = password;
        s.PasswordFile = file;
        return s;
    };
    // Login needs User together with exactly one of Password or PasswordFile; no login at all is
    // also valid.
    const Case cases[] = {
        {"no login", settings("", "", ""), ""},
        {"password", settings("u", "p", ""), ""},
        {"password file", settings("u", "", "pw"), ""},
        {"both", settings("u", "p", "pw"),
         "zdmail.ini: User has both Password and PasswordFile: keep one"},
        {"user alone", settings("u", "", ""),
         "zdmail.ini: User is set without Password or PasswordFile"},
        {"password without user", settings("", "p", ""),
         "zdmail.ini: Password or PasswordFile is set without User"},
        {"file without user", settings("", "", "pw"),
         "zdmail.ini: Password or PasswordFile is set without User"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSmtpSendMail mail(nullptr);
        ApplyMailSecurity(c.settings, Dir, mail);
        EXPECT_EQ(mail.SecurityFault(), c.fault);
        // Rows with a fault stop here; the accepted ones show the relative CAFile joined to Dir
        // and the user copied.
        if (*c.fault != '\0') {
            continue;
        }
        EXPECT_EQ(mail.Tls(), TTlsMode::StartTls);
        EXPECT_EQ(mail.CAFile(), Dir + "ca.pem");
        EXPECT_EQ(mail.User(), c.settings.User);
    }
    TQuizSettings absolute = settings("", "", "");
    // An absolute CAFile is taken as it stands, not joined to the settings folder.
    absolute.CAFile = "/etc/school/ca.pem";
    TSmtpSendMail mail(nullptr);
    ApplyMailSecurity(absolute, Dir, mail);
    EXPECT_EQ(mail.CAFile(), "/etc/school/ca.pem");
    // A fault of one request's settings is gone with the next, mended one.
    absolute.TLS = "tls";
    ApplyMailSecurity(absolute, Dir, mail);
    // The fault text names the settings file, the three accepted names and the rejected value in
    // quotes.
    EXPECT_EQ(mail.SecurityFault(), "zdmail.ini: TLS must be off, starttls or smtps, not 'tls'");
    absolute.TLS = "smtps";
    ApplyMailSecurity(absolute, Dir, mail);
    EXPECT_EQ(mail.SecurityFault(), "");
    EXPECT_EQ(mail.Tls(), TTlsMode::Smtps);
}

TEST_F(MailSecurityTest, ServerSettingsComeWhole) {
    Write("pw", "from-file", 0600);
    TQuizSettings settings;
    settings.SMTP = "mail.school.example";
    settings.RemotePort = "587";
    settings.TLS = "starttls";
    settings.CAFile = "ca.pem";
    settings.User = "quizbot";
    settings.PasswordFile = "pw";
    TSmtpSendMail mail(nullptr);
    // One call sets the host and port as well as the TLS, CAFile and login fields.
    ApplyServerSettings(settings, Dir, mail);
    EXPECT_EQ(mail.RemoteHost(), "mail.school.example");
    EXPECT_EQ(mail.RemotePort(), "587");
    EXPECT_EQ(mail.Tls(), TTlsMode::StartTls);
    EXPECT_EQ(mail.CAFile(), Dir + "ca.pem");
    EXPECT_EQ(mail.User(), "quizbot");
    EXPECT_EQ(mail.SecurityFault(), "");
    // The password file is looked for in the directory given, not beside the running program.
    settings.PasswordFile = "missing";
    ApplyServerSettings(settings, Dir, mail);
    // A missing password file is recorded as a fault naming its full path under Dir rather than
    // thrown.
    EXPECT_NE(mail.SecurityFault().find(Dir + "missing"), std::string::npos)
        << mail.SecurityFault();
}

} // namespace
} // namespace zd
