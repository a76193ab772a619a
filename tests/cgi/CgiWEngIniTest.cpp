/*
 * Checks the parser for the data files the Windows CGI engine reads. Bytes may be fed in any
 * chunking, and Finish ends the last line. Lookups by section and key are case-blind and trimmed.
 * The table cases pin the line rules: only CR ends a line, the '=' must fall within the first 32
 * characters, and keys before any section are lost. Separate tests cover the section and
 * line-length limits, the list of form field names, and reading from a path.
 */
#include "cgi/CgiWEngIni.h"

#include "platform/SysUtils.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zd {
namespace {

// Feeds the whole text at once. Finish is needed so that a last line without CR still counts, as
// the "last line without CR" case expects.
TCGIIniFile Parse(std::string_view bytes) {
    TCGIIniFile ini;
    ini.Feed(bytes);
    ini.Finish();
    return ini;
}

// One lookup case. A Want of nullopt means Find must report no entry, and then ReadString must
// return its default.
struct LookupCase {
    const char* Name;
    std::string Input;
    const char* Section;
    std::string Key;
    std::optional<std::string> Want;
};

TEST(CgiWEngIniTest, LineAndEntryRules) {
    // With 31 characters, the '=' after the key is the 32nd character, the last place accepted.
    // One more 'k' moves it to 33, and the line is no entry.
    const std::string longKey(31, 'k');
    const LookupCase cases[] = {
        {"plain entry", "[CGI]\r\nServer Name=host\r\n", "CGI", "SERVER NAME", "host"},
        {"names match case-blind and trimmed", "[ cgi ]\r\n  server name  =  host  \r\n", " Cgi",
         "Server Name ", "host"},
        {"value keeps inner blanks and case", "[S]\r\nk= A b  C \r\n", "S", "K", "A b  C"},
        {"value keeps later equals signs", "[S]\r\nk=a=b\r\n", "S", "k", "a=b"},
        {"empty value is a value", "[S]\r\nk=\r\n", "S", "k", ""},
        {"header with extra closing bracket", "[Form Literal] ]\r\nx=1\r\n", "FORM LITERAL", "x",
         "1"},
        {"the same key twice: later wins", "[S]\r\nk=old\r\nk=new\r\n", "S", "k", "new"},
        {"'=' as 32nd character", "[S]\r\n" + longKey + "=v\r\n", "S", longKey, "v"},
        {"'=' as 33rd character is no entry", "[S]\r\n" + longKey + "k=v\r\n", "S", longKey + "k",
         std::nullopt},
        {"key before any section", "k=v\r\n[S]\r\n", "S", "k", std::nullopt},
        {"empty key", "[S]\r\n =v\r\n", "S", "", std::nullopt},
        {"comment with a late '='", "[S]\r\n; the value below is what counts, k=v\r\n", "S",
         "; the value below is what counts, k", std::nullopt},
        {"unknown section", "[S]\r\nk=v\r\n", "T", "k", std::nullopt},
        {"last line without CR", "[S]\r\nk=v", "S", "k", "v"},
        {"CR only", "[S]\rk=v\r", "S", "k", "v"},
        {"LF alone does not end a line", "[S]\r\nk=v\nj=w\r\n", "S", "k", "v\nj=w"},
        {"LF-only lines run together", "[S]\r\na=1\nb=2\n", "S", "a", "1\nb=2"},
        {"LF-only file holds no key", "[S]\nk=v\n", "S", "k", std::nullopt},
        {"blank lines and leading control bytes", "\r\n\r\n [S]\r\n\r\n\t\x01k=v\r\n", "S", "k",
         "v"},
        {"repeated header reopens its section", "[A]\r\na=1\r\n[B]\r\nb=2\r\n[A]\r\nc=3\r\n", "A",
         "c", "3"},
        {"repeated header keeps the earlier keys", "[A]\r\na=1\r\n[B]\r\n[a]\r\n", "A", "a", "1"},
        {"bytes above 127 are kept", "[S]\r\nk=\xe9t\xe9\r\n", "S", "k", "\xe9t\xe9"},
    };
    // Find and ReadString are checked side by side, so the default must appear exactly when Find
    // has nothing.
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCGIIniFile ini = Parse(c.Input);
        EXPECT_EQ(ini.Find(c.Section, c.Key), c.Want);
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "dflt"), c.Want.value_or("dflt"));
    }
}

TEST(CgiWEngIniTest, ChunkedFeedingGivesTheSameEntries) {
    const std::string text = "[CGI]\r\nRequest Method=POST\r\n[Form Literal]\r\nname=Ann\r\n";
    // Steps of 1 to 3 bytes split headers, keys and CR LF pairs across Feed calls. The entries
    // must come out as with a single Feed.
    for (std::size_t step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        TCGIIniFile ini;
        for (std::size_t i = 0; i < text.size(); i += step) {
            ini.Feed(std::string_view(text).substr(i, step));
        }
        ini.Finish();
        EXPECT_EQ(ini.ReadString("cgi", "request method", ""), "POST");
        EXPECT_EQ(ini.ReadString("form literal", "NAME", ""), "Ann");
    }
}

TEST(CgiWEngIniTest, SectionsBeyondTheLimitAreDroppedWithTheirKeys) {
    std::string text;
    // Writes headers S0 up to S(MaxSections+1), each with its own key k, so exactly two sections
    // go past the limit.
    for (std::size_t i = 0; i < TCGIIniFile::MaxSections + 2; ++i) {
        text += "[S" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
    }
    // S0 is already held, so reopening it after the limit is reached must still add keys to it.
    text += "[S0]\r\nlate=yes\r\n";
    const TCGIIniFile ini = Parse(text);
    EXPECT_EQ(ini.SectionCount(), TCGIIniFile::MaxSections);
    EXPECT_EQ(ini.ReadString("S50", "k", ""), "50"); // the last one held keeps its own key
    EXPECT_FALSE(ini.Find("S51", "k"));
    EXPECT_FALSE(ini.Find("S52", "k"));
    EXPECT_EQ(ini.ReadString("S0", "late", ""), "yes"); // a known header still works
}

TEST(CgiWEngIniTest, OverlongLinesAreDroppedWhole) {
    // With the key and '=' counted, the f line is MaxLineLength characters before its CR and is
    // kept. The t line is one longer and is dropped whole, yet the line after it still parses.
    const std::string fits(TCGIIniFile::MaxLineLength - 2, 'a');
    const std::string tooLong(TCGIIniFile::MaxLineLength - 1, 'b');
    // The 5000-byte header is too long to read, so "lost" lands in no known section and the
    // section count stays at 1.
    const TCGIIniFile ini = Parse("[S]\r\nf=" + fits + "\r\nt=" + tooLong + "\r\nafter=1\r\n[" +
                                  std::string(5000, 'X') + "]\r\nlost=1\r\n");
    EXPECT_EQ(ini.ReadString("S", "f", ""), fits);
    EXPECT_FALSE(ini.Find("S", "t"));
    EXPECT_EQ(ini.ReadString("S", "after", ""), "1");
    // The keys after a header too long to read belong to no section we know.
    EXPECT_FALSE(ini.Find("S", "lost"));
    EXPECT_EQ(ini.SectionCount(), 1u);
}

// Numbered repeats are name, underscore and digits only: colour_1 and colour_2 are left out.
// COLOUR_X, B_1A, COLOUR1 and COLOURS stay. The [CGI] and [Accept] sections add no names, and Form
// External's name comes after Form Literal's.
TEST(CgiWEngIniTest, FormFieldNamesSkipNumberedRepeats) {
    const TCGIIniFile ini = Parse("[CGI]\r\nRequest Method=POST\r\n"
                                  "[Form Literal]\r\ncolour=red\r\ncolour_1=blue\r\n"
                                  "colours=3\r\ncolour1=x\r\ncolour_2=green\r\ncolour_x=y\r\n"
                                  "b=1\r\nb_1a=2\r\n"
                                  "[Accept]\r\nx=y\r\n"
                                  "[Form External]\r\nbig=/tmp/f 5\r\n");
    const std::vector<std::string> want = {"B",       "B_1A",    "COLOUR", "COLOUR_X",
                                           "COLOUR1", "COLOURS", "BIG"};
    EXPECT_EQ(ini.FormFieldNames(), want);
}

// The 2000 entries make the file larger than one read block, so lines split between reads must
// still join.
TEST(CgiWEngIniTest, ReadsAFileLargerThanOneBlock) {
    char dir[] = "/tmp/zdiniXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/data.ini";
    std::string text = "[Form Literal]\r\n";
    for (int i = 0; i < 2000; ++i) {
        text.append("f").append(std::to_string(i)).append("=v").append(std::to_string(i));
        text.append("\r\n");
    }
    std::ofstream(path, std::ios::binary) << text;
    const TCGIIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Form Literal", "f0", ""), "v0");
    EXPECT_EQ(ini.ReadString("Form Literal", "f1999", ""), "v1999");
    EXPECT_EQ(ini.KeyCount(), 2000u);
    std::remove(path.c_str());
    rmdir(dir);
    // The file and its directory are gone by now, so the constructor must throw EFOpenError rather
    // than give an empty file.
    EXPECT_THROW(TCGIIniFile{path}, EFOpenError);
}

} // namespace
} // namespace zd
