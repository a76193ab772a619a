/*
 * Tests UnusedSettingValues, which looks at the parsed settings, the raw ini file and the program
 * directory and returns one line of text for each value that will be ignored or that stops mail
 * being sent. A small valid file is written to a temporary directory, each row appends its extra
 * lines, and the result is compared with the row's expected lines. Those expected lines use DIR
 * for the temporary directory, because file settings are resolved against the program directory
 * and the messages name the full path. A second table checks the AllowedRecipients entries on
 * their own, with the settings built by hand.
 */
#include "app/SettingsCheck.h"

#include "engine/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace zd {
namespace {

// This file alone draws no message. Because it already sets SMTP, a row that adds SMTP again gives
// the duplicate-key message.
constexpr const char* Good = "[ServerSettings]\n"
                             "SMTP=mail.school.example\n"
                             "RemotePort=25\n"
                             "AllowedRecipients=marks@school.example; @maths.school.example\n";

// Every value that will not be used, with the words the administrator reads; each row's value
// sits just past the edge the gateway draws, and the rows at the edge itself stay silent.
TEST(SettingsCheckTest, ValuesThatWillNotBeUsed) {
    struct Row {
        const char* name;
        const char* extra;
        std::vector<std::string> want;
    };
    // The edges shown here are: MailTimeout at least 1, SpoolMaxAge at least 0, FastCgiWorkers
    // from 1 to 256, and mode and TLS names matched without regard to case. A TLS spelling that is
    // not allowed, or a login that cannot be used, is reported as stopping all mail, while a bad
    // number only falls back to its default.
    const Row rows[] = {
        {"a good file", "", {}},
        {"every number at its edge",
         "MailTimeout=1\nSpoolMaxAge=0\nMaxRecipients=0\nRateLimit=0\nFastCgiWorkers=1\n"
         "CGIMode=serverthreadmode\nSender=quiz@school.example\nTLS=OFF\n",
         {}},
        {"most workers", "FastCgiWorkers=256\n", {}},
        {"MailTimeout 0",
         "MailTimeout=0\n",
         {"MailTimeout '0' is not a number of seconds; 20 is used"}},
        {"SpoolMaxAge below 0",
         "SpoolMaxAge=-1\n",
         {"SpoolMaxAge '-1' is not a number of days; 5 is used"}},
        {"a count that is none",
         "RateLimit=lots\n",
         {"RateLimit 'lots' is not a count; 120 is used"}},
        {"a charset name with a blank",
         "Charset=utf 8\n",
         {"Charset 'utf 8' is not a charset name; iso-8859-1 is used"}},
        {"a key given twice",
         "SMTP=backup.school.example\n",
         {"SMTP 'backup.school.example': the key is given twice; only its first value is used"}},
        {"workers 0",
         "FastCgiWorkers=0\n",
         {"FastCgiWorkers '0' is not a number from 1 to 256: twice the cores are used"}},
        {"workers 257",
         "FastCgiWorkers=257\n",
         {"FastCgiWorkers '257' is not a number from 1 to 256: twice the cores are used"}},
        {"CGIMode misspelt",
         "CGIMode=Server\n",
         {"CGIMode 'Server' is not NormalMode, ServerMode or ServerThreadMode: NormalMode is "
          "used"}},
        {"Sender not an address",
         "Sender=the school\n",
         {"Sender 'the school' is not a plain address: it is not used"}},
        {"TLS misspelt",
         "TLS=tls\n",
         {"zdmail.ini: TLS must be off, starttls or smtps, not 'tls': no mail is sent until it "
          "is mended"}},
        {"a login without a password",
         "TLS=starttls\nUser=quizbot\n",
         {"zdmail.ini: User is set without Password or PasswordFile: no mail is sent until it is "
          "mended"}},
        {"a login without TLS",
         "User=quizbot\nPassword=pw\n",
         {"User is set but TLS is off: the password goes only over TLS, so no mail is sent (set "
          "TLS=starttls or TLS=smtps)"}},
        {"CAFile without TLS", "CAFile=ca.pem\n", {"CAFile is not used: TLS is off"}},
        {"a thanks page that is not there",
         "ThanksPage=thanks.html\n",
         {"ThanksPage: DIR/thanks.html not used, the built-in page is shown: Cannot open file "
          "DIR/thanks.html. No such file or directory"}},
        {"a CAFile that is not there",
         "TLS=smtps\nCAFile=ca.pem\n",
         {"CAFile: Cannot open file DIR/ca.pem. No such file or directory: no certificate can "
          "be checked, so no mail is sent"}},
    };
    // One directory serves every row; the ini file in it is rewritten each time.
    test::TempDirectory dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.Path() + "/zdmail.ini";
        // Truncating ensures the file holds only Good and this row's lines, with nothing left from
        // an earlier row.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << Good << row.extra;
        std::vector<std::string> want;
        for (std::string line : row.want) {
            // Each DIR in an expected line becomes the real directory path, because the thanks
            // page and CA file are looked up relative to it.
            for (std::size_t at = line.find("DIR"); at != std::string::npos;
                 at = line.find("DIR", at)) {
                line.replace(at, 3, dir.Path());
            }
            want.push_back(line);
        }
        // The settings are read from the same file that is handed over raw, so the parsed values
        // and the key list agree.
        EXPECT_EQ(UnusedSettingValues(ReadQuizSettings(path), TIniFile(path), dir.Path()), want);
    }
}

// An empty or separator-only setting gives one line saying no mail is sent. Otherwise each entry
// that is neither a plain address nor @domain gets its own line, a bare "@" included, and valid
// entries add nothing.
TEST(SettingsCheckTest, RecipientsThatAllowNothing) {
    struct Row {
        const char* name;
        const char* setting;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"none", "", {"AllowedRecipients is empty: no mail is sent at all"}},
        {"separators alone", " ; , ", {"AllowedRecipients is empty: no mail is sent at all"}},
        {"words, a bare @ and a good entry",
         "marks at school; @; a@b.example",
         {"AllowedRecipients entry 'marks at school' is neither a plain address nor @domain: it "
          "allows nothing",
          "AllowedRecipients entry '@' is neither a plain address nor @domain: it allows "
          "nothing"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text =
            std::string("[ServerSettings]\nSMTP=m.example\nAllowedRecipients=") + row.setting +
            "\n";
        TQuizSettings settings;
        settings.SMTP = "m.example";
        settings.AllowedRecipients = row.setting;
        // The ini text is built from the same setting as the hand-filled TQuizSettings, so both
        // describe the same configuration.
        EXPECT_EQ(UnusedSettingValues(settings, TIniFile::FromText(text), "/nonexistent"),
                  row.want);
    }
}

} // namespace
} // namespace zd
