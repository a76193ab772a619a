/*
 * Tests how a submitted form is kept: FormFieldsInOrder splits and percent-decodes the form data
 * and converts it to UTF-8 from the form's charset, NamedRecipients splits a recipient setting
 * into addresses, and RosterLines and MissingFromRoster read a class roster and compare
 * submissions with it. The form and recipient tests are tables of input and expected result. The
 * roster test also checks the EConvertError message that is thrown for text that is not valid
 * UTF-8.
 */
#include "app/ResultsKeep.h"

#include "app/Roster.h"
#include "platform/Charset.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using TFields = std::vector<TResultField>;

// Every field as sent: order and repeats kept, nothing trimmed, decoded, then converted.
TEST(ResultsKeepTest, FormFieldsInOrder) {
    // The charset is given by name, as a form would declare it; case is not significant ("UTF-8"
    // and "utf-8" both appear).
    struct Row {
        const char* name;
        std::string data;
        std::string charset;
        TFields want;
    };
    // '+' decodes to a blank and nothing is trimmed. Only the first '=' splits name from value. A
    // piece with no '=' is dropped, while "=" alone gives an empty name and value. UTF-8 input, or
    // bytes that are not text in the named charset, are kept byte for byte. Latin-1 %E4 comes out
    // as the two UTF-8 bytes C3 A4, and windows-1252 %80 as the three bytes E2 82 AC.
    const Row rows[] = {
        {"empty", "", "iso-8859-1", {}},
        {"order and repeats", "b=1&a=2&b=3", "iso-8859-1", {{"b", "1"}, {"a", "2"}, {"b", "3"}}},
        {"nothing trimmed, blanks decoded", "+n+=+v+&e=", "utf-8", {{" n ", " v "}, {"e", ""}}},
        {"control bytes and quotes",
         "q=%0D%0A%00%22%3D1",
         "utf-8",
         {{"q", std::string("\r\n\0\"=1", 6)}}},
        {"latin-1 to UTF-8", "n%E4me=%FC", "iso-8859-1", {{"n\xC3\xA4me", "\xC3\xBC"}}},
        {"windows-1252 euro", "p=%80", "windows-1252", {{"p", "\xE2\x82\xAC"}}},
        {"UTF-8 kept as sent, valid or not", "p=%C3%A4%FF", "UTF-8", {{"p", "\xC3\xA4\xFF"}}},
        {"not text in the charset: its bytes", "p=%FF", "us-ascii", {{"p", "\xFF"}}},
        {"pieces without '=' are no fields", "x&&a=1&=", "utf-8", {{"a", "1"}, {"", ""}}},
        {"'=' inside a value", "a=b=c", "utf-8", {{"a", "b=c"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FormFieldsInOrder(row.data, row.charset), row.want);
    }
    // An unknown charset name makes the conversion report failure rather than return the input.
    EXPECT_FALSE(ConvertToUtf8("x", "no-such-charset"));
}

// Items split on ';' and ',' and are trimmed, and empty ones are dropped. "Name <address>" gives
// the address. An item with no complete bracketed address, such as "Bob <", is kept as written,
// trimmed.
TEST(ResultsKeepTest, NamedRecipients) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"none", " ,; ", {}},
        {"bare and named",
         "a@x.example; Ann <b@y.example>,c@z.example",
         {"a@x.example", "b@y.example", "c@z.example"}},
        {"no address kept as written", " not an address ,Bob <", {"not an address", "Bob <"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NamedRecipients(row.text), row.want);
    }
}

// Roster lines may end in CR LF or LF and are trimmed. Blank lines and '#' lines are dropped, and
// the addresses keep their case.
TEST(ResultsKeepTest, Roster) {
    EXPECT_EQ(RosterLines("# class 7b\r\n ann@x.example \n\n\t\nBOB@x.example"),
              (std::vector<std::string>{"ann@x.example", "BOB@x.example"}));
    struct Bad {
        const char* name;
        std::string text;
        std::string why;
    };
    // Text with no student, a NUL byte or bytes that are not valid UTF-8 (stray bytes, an overlong
    // form, a surrogate) is refused with the message the administrator sees.
    const Bad bad[] = {
        {"empty", "", "names no student (only blank and # lines)"},
        {"comments only", "# nobody\n\n", "names no student (only blank and # lines)"},
        {"NUL byte", std::string("a@x\0b", 5), "is not a text file (a binary file?)"},
        {"not UTF-8", "a@x.example\n\xFF\xFE", "is not a text file (a binary file?)"},
        {"overlong form", "\xC0\xAF", "is not a text file (a binary file?)"},
        {"surrogate", "\xED\xA0\x80", "is not a text file (a binary file?)"},
    };
    for (const Bad& row : bad) {
        SCOPED_TRACE(row.name);
        try {
            RosterLines(row.text);
            // Reached only when RosterLines returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message(), row.why);
        }
    }
    // Valid multi-byte UTF-8 is accepted, four-byte sequences included.
    EXPECT_EQ(RosterLines("\xC3\xA4@x.example\n\xF0\x9F\x98\x80@x.example"),
              (std::vector<std::string>{"\xC3\xA4@x.example", "\xF0\x9F\x98\x80@x.example"}));
    EXPECT_EQ(MissingFromRoster({"Ann@X.example", "bob@x.example", "cy@x.example"},
                                {" ann@x.EXAMPLE ", "cy@x.example.org"}),
              (std::vector<std::string>{"bob@x.example", "cy@x.example"}));
}

} // namespace
} // namespace zd
