/*
 * Checks ReadQuizSettings and its helpers against small settings files written to temporary paths:
 * which ServerSettings keys are read and how, the defaults and problem lines for unusable values,
 * the cache that must follow every change of the file, the report of unknown keys and sections
 * with a nearby known name, and the once-per-change note. Each test writes its file with
 * WriteTempFile, reads it, then removes it. The last test checks the known keys against the
 * example settings file and the README in the source tree.
 */
#include "app/QuizSettings.h"

#include "platform/Files.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zd {
namespace {

// mkstemp creates a unique empty file and opens it; the descriptor is closed at once and the text
// written by path, so the file stays on disk for the caller to read and remove.
std::string WriteTempFile(const std::string& text) {
    char path[] = "/tmp/zd-quizsettings-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(QuizSettingsTest, ReadsServerSettings) {
    // Section and key names match without regard to letter case, blanks around a value are
    // trimmed, comment lines and other sections are ignored, and CR LF line ends are accepted.
    const std::string path =
        WriteTempFile("; demo\r\n[Other]\r\nSMTP=wrong\r\n"
                      "[serversettings]\r\nsmtp = 127.0.0.1 \r\n"
                      "RemotePort=2525\r\nAllowedRecipients=a@b.example; @c.example\r\n");
    const TQuizSettings s = ReadQuizSettings(path);
    std::remove(path.c_str());
    EXPECT_EQ(s.SMTP, "127.0.0.1");
    EXPECT_EQ(s.RemotePort, "2525");
    EXPECT_EQ(s.AllowedRecipients, "a@b.example; @c.example");
    // A key not in the file reads as empty.
    EXPECT_EQ(s.Sender, "");
}

// A persistent process keeps the settings it read, but never past a change of the file: a rewrite
// of the same size within the same second, a file replaced by another, a file removed.
TEST(QuizSettingsTest, CachedSettingsFollowEveryChange) {
    const std::string path = WriteTempFile("[ServerSettings]\r\nSMTP=aaa\r\n");
    // The second read may come from the cache; the rewrite with bbb keeps the file's size, so size
    // alone cannot show the change.
    EXPECT_EQ(CachedQuizSettings(path).SMTP, "aaa");
    EXPECT_EQ(CachedQuizSettings(path).SMTP, "aaa");
    std::ofstream(path, std::ios::binary) << "[ServerSettings]\r\nSMTP=bbb\r\n";
    EXPECT_EQ(CachedQuizSettings(path).SMTP, "bbb");
    const std::string other = WriteTempFile("[ServerSettings]\r\nSMTP=ccc\r\n");
    // rename puts a different file in place under the same path, which must also count as a
    // change.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(CachedQuizSettings(path).SMTP, "ccc");
    std::remove(path.c_str());
    // Once the file is gone the cached values are dropped: the result is empty settings with
    // ReadError set.
    const TQuizSettings gone = CachedQuizSettings(path);
    EXPECT_EQ(gone.SMTP, "");
    EXPECT_NE(gone.ReadError, "");
}

TEST(QuizSettingsTest, MissingFileGivesEmptySettings) {
    // A missing file gives empty values, as a file with no keys would.
    const TQuizSettings s = ReadQuizSettings("/nonexistent/zdmail.ini");
    EXPECT_EQ(s.SMTP, "");
    EXPECT_EQ(s.RemotePort, "");
    EXPECT_EQ(s.AllowedRecipients, "");
    EXPECT_EQ(s.Sender, "");
}

TEST(QuizSettingsTest, LimitsPageAndCharset) {
    struct Row {
        const char* name;
        std::string lines;
        std::int32_t maxRecipients;
        std::string trapField;
        std::int32_t rateLimit;
        std::string charset;
        std::string thanksPage;
        std::vector<std::string> problems;
    };
    // Defaults are 5 recipients, a rate limit of 120 and the iso-8859-1 charset. An empty value
    // keeps the default silently; an unusable one keeps it and adds a problem line naming the
    // value and the default used. RateLimit=0 is accepted as a count, -1 is not. A charset name
    // holding a quote, semicolon or question mark is refused, as these delimit parts of a header
    // parameter or an encoded word; other names pass as written.
    const Row rows[] = {
        {"defaults", "", 5, "", 120, "iso-8859-1", "", {}},
        {"all set",
         "MaxRecipients=2\r\nTrapField= website \r\nRateLimit=0\r\nCharset=utf-8\r\n"
         "ThanksPage=thanks.html\r\n",
         2,
         "website",
         0,
         "utf-8",
         "thanks.html",
         {}},
        {"empty values keep the defaults",
         "MaxRecipients=\r\nRateLimit=\r\nCharset=\r\n",
         5,
         "",
         120,
         "iso-8859-1",
         "",
         {}},
        {"unusable values keep the defaults",
         "MaxRecipients=five\r\nRateLimit=-1\r\nCharset=utf-8\"; x\r\n",
         5,
         "",
         120,
         "iso-8859-1",
         "",
         {"QuizSettings: MaxRecipients 'five' is not a count; 5 is used",
          "QuizSettings: RateLimit '-1' is not a count; 120 is used",
          "QuizSettings: Charset 'utf-8\"; x' is not a charset name; iso-8859-1 is used"}},
        {"charset with a question mark",
         "Charset=utf-8?q\r\n",
         5,
         "",
         120,
         "iso-8859-1",
         "",
         {"QuizSettings: Charset 'utf-8?q' is not a charset name; iso-8859-1 is used"}},
        {"other charset names", "Charset=Windows-1250\r\n", 5, "", 120, "Windows-1250", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = WriteTempFile("[ServerSettings]\r\n" + row.lines);
        const TQuizSettings s = ReadQuizSettings(path);
        std::remove(path.c_str());
        EXPECT_EQ(s.Limits.MaxRecipients, row.maxRecipients);
        EXPECT_EQ(s.Limits.TrapField, row.trapField);
        EXPECT_EQ(s.Limits.RateLimit, row.rateLimit);
        EXPECT_EQ(s.Charset, row.charset);
        EXPECT_EQ(s.ThanksPage, row.thanksPage);
        // Problems must match exactly, so an accepted value adds no line.
        EXPECT_EQ(s.Problems, row.problems);
    }
}

// The results store's keys: the boundaries of the day's hours and of the days kept.
TEST(QuizSettingsTest, ResultsKeys) {
    struct Row {
        const char* name;
        std::string lines;
        std::int32_t keepDays;
        std::string digest;
        std::int32_t digestHour;
        std::vector<std::string> problems;
    };
    // ResultsKeepDays accepts 0 and refuses negatives, default 30; DigestHour runs 0 to 23,
    // default 17; Digest is off or daily in any letter case, stored as daily in lower case or as
    // empty for off.
    const Row rows[] = {
        {"defaults", "", 30, "", 17, {}},
        {"set", "ResultsKeepDays=0\r\nDigest=Daily\r\nDigestHour=23\r\n", 0, "daily", 23, {}},
        {"first hour", "Digest=off\r\nDigestHour=0\r\n", 30, "", 0, {}},
        {"past the day's hours",
         "DigestHour=24\r\n",
         30,
         "",
         17,
         {"QuizSettings: DigestHour '24' is not an hour of the day; 17 is used"}},
        {"not a count",
         "ResultsKeepDays=-1\r\nDigest=weekly\r\n",
         30,
         "",
         17,
         {"QuizSettings: ResultsKeepDays '-1' is not a number of days; 30 is used",
          "QuizSettings: Digest 'weekly' is neither off nor daily; off is used"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row also sets ResultsDatabase and AdminAddress, showing their values trimmed and,
        // through an empty UnknownNames, that all these keys are known.
        const std::string path = WriteTempFile("[ServerSettings]\r\n" + row.lines +
                                               "ResultsDatabase= postgresql:///zd \r\n"
                                               "AdminAddress=it@school.example\r\n");
        const TQuizSettings s = ReadQuizSettings(path);
        std::remove(path.c_str());
        EXPECT_EQ(s.ResultsKeepDays, row.keepDays);
        EXPECT_EQ(s.Digest, row.digest);
        EXPECT_EQ(s.DigestHour, row.digestHour);
        EXPECT_EQ(s.Problems, row.problems);
        EXPECT_EQ(s.ResultsDatabase, "postgresql:///zd");
        EXPECT_EQ(s.AdminAddress, "it@school.example");
        EXPECT_EQ(s.UnknownNames, std::vector<std::string>{});
    }
}

TEST(QuizSettingsTest, OutcomePages) {
    const std::string path =
        WriteTempFile("[ServerSettings]\r\nRefusedPage= r.html \r\nTooManyPage=m.html\r\n"
                      "TooLargePage=/srv/l.html\r\nNotSentPage=n.html\r\nMaxFormBytes=1000\r\n");
    const TQuizSettings s = ReadQuizSettings(path);
    std::remove(path.c_str());
    // Page names are trimmed and kept as written, relative or absolute; ThanksPage, not set, stays
    // empty.
    EXPECT_EQ(s.RefusedPage, "r.html");
    EXPECT_EQ(s.TooManyPage, "m.html");
    EXPECT_EQ(s.TooLargePage, "/srv/l.html");
    EXPECT_EQ(s.NotSentPage, "n.html");
    EXPECT_EQ(s.ThanksPage, "");
    EXPECT_EQ(s.MaxFormBytes, 1000);
    // Without a file MaxFormBytes is 60000; unlike RateLimit, zero is refused here along with
    // negatives and words.
    EXPECT_EQ(ReadQuizSettings("/nonexistent/zdmail.ini").MaxFormBytes, 60000);
    for (const char* bad : {"0", "-5", "lots"}) {
        SCOPED_TRACE(bad);
        const std::string other =
            WriteTempFile(std::string("[ServerSettings]\r\nMaxFormBytes=") + bad + "\r\n");
        const TQuizSettings t = ReadQuizSettings(other);
        std::remove(other.c_str());
        EXPECT_EQ(t.MaxFormBytes, 60000);
        EXPECT_EQ(t.Problems,
                  std::vector<std::string>{"QuizSettings: MaxFormBytes '" + std::string(bad) +
                                           "' is not a number of bytes; 60000 is used"});
    }
}

// Each misspelt name with the line an administrator reads; the rows at the edge of "close
// enough" (a third of the name) keep a guess from naming an unrelated key.
TEST(QuizSettingsTest, UnknownNamesWithTheNearestKnownOne) {
    struct Row {
        const char* name;
        const char* text;
        std::vector<std::string> want;
    };
    // Edits are counted against a known name: AllowedRecipients has 17 letters, so dropping 5
    // still earns a guess and dropping 6 does not. A name that is the end of a known one, such as
    // Port, is also matched. An unknown section is named once with its own guess and the keys
    // under it are not reported; a repeated unknown name, in any case, is said once; a key above
    // every section is named with where it belongs.
    const Row rows[] = {
        {"known names in any letter case", "[serversettings]\nsmtp=a\nFASTCGIWORKERS=2\n", {}},
        {"every known key", "", {}},
        {"key missing a letter",
         "[ServerSettings]\nAllowedRecipent=a@b.example\n",
         {"AllowedRecipent: unknown key; did you mean AllowedRecipients?"}},
        {"key missing one",
         "[ServerSettings]\nRemotPort=25\n",
         {"RemotPort: unknown key; did you mean RemotePort?"}},
        {"five edits of seventeen letters",
         "[ServerSettings]\nAllowedRecip=x\n",
         {"AllowedRecip: unknown key; did you mean AllowedRecipients?"}},
        {"six edits are no slip",
         "[ServerSettings]\nAllowedReci=x\n",
         {"AllowedReci: unknown key"}},
        {"two edits of a short name",
         "[ServerSettings]\nTSL=starttls\n",
         {"TSL: unknown key; did you mean TLS?"}},
        {"the end of a longer name",
         "[ServerSettings]\nPort=25\n",
         {"Port: unknown key; did you mean RemotePort?"}},
        {"nothing near", "[ServerSettings]\nColour=red\n", {"Colour: unknown key"}},
        {"said once for a name given twice",
         "[ServerSettings]\nColour=red\ncolour=blue\n",
         {"Colour: unknown key"}},
        {"section, its keys covered by it",
         "[ServerSetings]\nSMTP=a\nRemotPort=25\n",
         {"[ServerSetings]: unknown section, its keys are not read; did you mean "
          "[ServerSettings]?"}},
        {"section with nothing near",
         "[Mail]\n",
         {"[Mail]: unknown section, its keys are not read"}},
        {"key before any section",
         "SMTP=a\n[ServerSettings]\n",
         {"SMTP: stands before any [section] and is not read; keys go below [ServerSettings]"}},
    };
    std::string everyKey = "[ServerSettings]\n";
    for (const TSettingKey& known : KnownSettingKeys()) {
        everyKey += std::string(known.Key) + "=1\n";
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty text stands for a file holding every known key, built above from
        // KnownSettingKeys, which must yield no lines.
        const std::string text = *row.text ? row.text : everyKey;
        EXPECT_EQ(UnknownSettingNames(TIniFile::FromText(text)), row.want);
    }
    const std::string path = WriteTempFile("[ServerSettings]\nRemotPort=25\n");
    // ReadQuizSettings fills UnknownNames with the same lines.
    EXPECT_EQ(ReadQuizSettings(path).UnknownNames,
              std::vector<std::string>{"RemotPort: unknown key; did you mean RemotePort?"});
    std::remove(path.c_str());
}

// Said once per state of the file, across processes (the note) and within one.
TEST(QuizSettingsTest, NewSettingsStateOncePerChange) {
    const std::string ini = WriteTempFile("[ServerSettings]\nRemotPort=25\n");
    const std::string note = WriteTempFile("");
    // The first call for a state of the ini returns true and records it in the note file; a repeat
    // call returns false until the ini changes.
    EXPECT_TRUE(IsNewSettingsState(ini, note));
    EXPECT_FALSE(IsNewSettingsState(ini, note));
    // Appending a comment changes the file but no setting, and still counts as a new state.
    std::ofstream(ini, std::ios::binary | std::ios::app) << "; edited\n";
    EXPECT_TRUE(IsNewSettingsState(ini, note));
    EXPECT_FALSE(IsNewSettingsState(ini, note));
    std::remove(ini.c_str());
    std::remove(note.c_str());
}

// An administrator learns the keys from the example file and the README: every key the gateway
// reads is in both, and the example is a file an editor keeps whole (its last line ends).
TEST(QuizSettingsTest, EveryKnownKeyIsInTheExampleAndTheReadme) {
    // ZD_SOURCE_DIR is a build-time definition for the source tree, so the test reads the files as
    // they sit in it.
    const std::string example =
        ReadFileText(std::string(ZD_SOURCE_DIR) + "/examples/zdmail.ini.example");
    const std::string readme = ReadFileText(std::string(ZD_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(example.empty());
    EXPECT_EQ(example.back(), '\n');
    // Only the README from the zdmail.ini heading on is searched, so a key mentioned elsewhere
    // does not count; if the heading is absent, substr throws and the test fails.
    const std::string table = readme.substr(readme.find("## zdmail.ini"));
    for (const TSettingKey& known : KnownSettingKeys()) {
        const std::string key(known.Key);
        SCOPED_TRACE(key);
        // A key may appear set or commented out with a leading ;, but only at the start of a line;
        // in the README it must appear in backticks.
        EXPECT_TRUE(example.find("\n" + key + "=") != std::string::npos ||
                    example.find("\n;" + key + "=") != std::string::npos);
        EXPECT_NE(table.find("`" + key + "`"), std::string::npos);
    }
}

} // namespace
} // namespace zd
