/*
 * Tests the spool file format: a record written by WriteSpoolRecord reads back equal through
 * ReadSpoolRecord, malformed text is refused with ESpoolFormatError, field escaping round-trips
 * all 256 byte values, and the fuzzing corpus seeds parse as intended. Header fields are written
 * one per line with control bytes, backslashes and line breaks escaped. The header ends at the
 * first empty line, and the message that follows must be exactly as long as its Size field says.
 */
#include "app/SpoolFile.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

// Every text field holds bytes that must not appear raw on a header line, such as backslash, CR
// LF, DEL and tab, so the round trip exercises the escapes.
TSpoolRecord SampleRecord() {
    TSpoolRecord r;
    r.Created = 1765800000;
    r.Attempts = 3;
    r.NextAttempt = 1765800240;
    r.Delay = 240;
    r.QuizName = "Planets \\ \"week 3\"\r\nBcc: x";
    r.Student = "ann@pupils.example\x7f\t";
    r.Sender = "quiz@school.example";
    r.Recipients = {"marks@school.example", "head@school.example"};
    r.LastReason = "no answer";
    // The message ends with a NUL, added by push_back, because a literal assigned to a std::string
    // stops at its first NUL.
    r.Message = "From: <a@b>\r\n\r\n..line\r\n\x00\xff\n";
    r.Message.push_back('\0');
    return r;
}

TEST(SpoolFile, RecordSurvivesWriteAndRead) {
    const TSpoolRecord r = SampleRecord();
    const std::string text = WriteSpoolRecord(r);
    // Every field is one line: nothing the form sent can make a header line of its own.
    EXPECT_NE(text.find("Quiz: Planets \\\\ \"week 3\"\\x0D\\x0ABcc: x\n"), std::string::npos);
    // DEL and tab become upper-case hex escapes; the double quote in the quiz name is kept as it
    // is.
    EXPECT_NE(text.find("Student: ann@pupils.example\\x7F\\x09\n"), std::string::npos);
    const TSpoolRecord back = ReadSpoolRecord(text);
    EXPECT_EQ(back.Created, r.Created);
    EXPECT_EQ(back.Attempts, r.Attempts);
    EXPECT_EQ(back.NextAttempt, r.NextAttempt);
    EXPECT_EQ(back.Delay, r.Delay);
    EXPECT_EQ(back.QuizName, r.QuizName);
    EXPECT_EQ(back.Student, r.Student);
    EXPECT_EQ(back.Sender, r.Sender);
    EXPECT_EQ(back.Recipients, r.Recipients);
    EXPECT_EQ(back.LastReason, r.LastReason);
    EXPECT_EQ(back.Message, r.Message);
}

// Each case takes the valid text and changes one thing, so a refusal can be blamed on that one
// change.
TEST(SpoolFile, MalformedFilesAreRefused) {
    const std::string good = WriteSpoolRecord(SampleRecord());
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        // If the text to replace is not present, the case is flagged instead of quietly testing
        // something else.
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"other version", replaced("ZDSPOOL 1\n", "ZDSPOOL 2\n")},
        {"header never ends", good.substr(0, good.find("\n\n") + 1)},
        {"message one byte short", good.substr(0, good.size() - 1)},
        {"message one byte long", good + "x"},
        {"negative number", replaced("Attempts: 3", "Attempts: -3")},
        {"number with sign", replaced("Attempts: 3", "Attempts: +3")},
        {"number with trailing text", replaced("Delay: 240", "Delay: 240s")},
        {"empty number", replaced("Delay: 240", "Delay: ")},
        {"number out of range", replaced("Attempts: 3", "Attempts: 99999999999")},
        {"field twice", replaced("Delay: 240\n", "Delay: 240\nDelay: 1\n")},
        {"required field missing", replaced("Sender: quiz@school.example\n", "")},
        {"no recipient", replaced("Recipient: head@school.example\n", "")
                             .replace(good.find("Recipient: marks"), 32, "")},
        {"unknown field", replaced("Delay: 240\n", "Delay: 240\nColour: red\n")},
        {"line without a name", replaced("Delay: 240\n", "Delay: 240\nnonsense\n")},
        {"bad escape", replaced("\\x0D", "\\q0")},
        {"short hex escape", replaced("\\x7F\\x09", "\\x7")},
        {"raw control byte", replaced("Reason: no answer", "Reason: no\tanswer")},
        {"size over the bound", replaced("Size: ", "Size: 9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ReadSpoolRecord(c.text), ESpoolFormatError);
    }
}

// Every byte value from 0 to 255 is escaped to text without an LF and comes back unchanged. Hex
// escapes are also accepted in lower case.
TEST(SpoolFile, EscapesRoundTripEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const std::string escaped = EscapeSpoolField(all);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(UnescapeSpoolField(escaped), all);
    EXPECT_EQ(UnescapeSpoolField("a\\x0d\\x0Ab"), "a\r\nb");
}

// ZD_SOURCE_DIR points at the source tree, so the seed files are read where they are kept, not
// from the build directory.
TEST(SpoolFile, FuzzSeedsParseAsMeant) {
    const std::string dir = std::string(ZD_SOURCE_DIR) + "/tests/fuzz/corpus/SpoolFileFuzz/";
    const TSpoolRecord waiting = ReadSpoolRecord(ReadFileText(dir + "waiting"));
    EXPECT_EQ(waiting.Attempts, 2);
    // The seed's message ends in a line starting with "..", which the record keeps as stored.
    EXPECT_EQ(waiting.Message.substr(waiting.Message.size() - 4), "..\r\n");
    const TSpoolRecord escapes = ReadSpoolRecord(ReadFileText(dir + "escapes"));
    EXPECT_EQ(escapes.QuizName, "Q\\\r\nBcc: x");
    EXPECT_EQ(escapes.Student, "\x7f");
    EXPECT_EQ(escapes.Recipients.size(), 2u);
    EXPECT_THROW(ReadSpoolRecord(ReadFileText(dir + "truncated")), ESpoolFormatError);
}

} // namespace
} // namespace zd
