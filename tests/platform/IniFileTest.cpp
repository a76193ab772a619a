/*
 * Checks TIniFile's parsing through ReadString. Text is parsed with FromText, each row is looked
 * up by section and key, and the default comes back when nothing matches. A file that cannot be
 * opened reads as empty.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(IniFileTest, ReadString) {
    // The text mixes "\r\n" and "\n" line ends, comment lines starting with ';' and '#', a line
    // with no '=', a line with an empty key, and a final line with no line end.
    const TIniFile ini = TIniFile::FromText("top=ignored\n"
                                            "[ServerSettings]\r\n"
                                            "  SMTP = mail.example \r\n"
                                            "; RemotePort=1\n"
                                            "# RemotePort=2\n"
                                            "RemotePort=\n"
                                            "no equals sign\n"
                                            "=no key\n"
                                            "Sender=a=b\n"
                                            "SMTP=second\n"
                                            "[ Other ]\n"
                                            "SMTP=other\n"
                                            "Last=unterminated");
    struct Row {
        const char* section;
        const char* key;
        const char* want;
    };
    const Row rows[] = {
        {"ServerSettings", "SMTP", "mail.example"}, // trimmed, first of two wins
        {"SERVERSETTINGS", "smtp", "mail.example"}, // names ignore case
        {"ServerSettings", "RemotePort", ""},       // present but empty, comments skipped
        {"ServerSettings", "Sender", "a=b"},        // split at the first '='
        {"ServerSettings", "Missing", "default"},
        {"Other", "SMTP", "other"},        // section name trimmed
        {"Other", "Last", "unterminated"}, // last line without a line end
        {"", "top", "ignored"},            // keys before any section
        {"Nowhere", "SMTP", "default"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.section) + "/" + row.key);
        // Every row passes "default", so a row that wants "default" shows that the key or section
        // was not found.
        EXPECT_EQ(ini.ReadString(row.section, row.key, "default"), row.want);
    }
}

TEST(IniFileTest, MissingFileReadsAsEmpty) {
    // A missing file gives the caller's default rather than an error.
    const TIniFile ini("/nonexistent/dir/zdmail.ini");
    EXPECT_EQ(ini.ReadString("ServerSettings", "SMTP", "x"), "x");
}

} // namespace
} // namespace zd
