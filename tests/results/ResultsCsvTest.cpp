/*
 * Checks the results CSV writer and reader: the exact bytes of a whole file, the neutralising of
 * cells a spreadsheet could take for formulas, and the read-back of hostile bytes. Output of
 * WriteResultsCsv is compared either as text or after ReadResultsCsv parses it back into rows of
 * cells.
 */
#include "results/ResultsCsv.h"

#include "ResultsTestSupport.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using test::HostileRecord;

TEST(ResultsCsv, WholeFile) {
    TResultRecord a;
    a.Id = "id1";
    a.Received = 1765800000;
    a.Quiz = "Planets";
    a.Student = "ann@pupils.example";
    a.Recipients = {"marks@school.example", "head@school.example"};
    a.Outcome = TResultOutcome::Delivered;
    a.Reason = "250 ok, queued";
    a.Fields = {{"Q1", "Mars"}, {"Q2", "a \"big\" one"}, {"Q1", "Venus"}};
    TResultRecord b;
    b.Id = "id2";
    b.Received = 1765800061;
    b.Recipients = {"x@school.example"};
    b.Outcome = TResultOutcome::Refused;
    b.Reason = "not allowed";
    b.Fields = {{"Q3", "-1"}, {"Q2", "line\r\nbreak"}, {"Q4", "bare\rCR"}, {"Q5", "bare\nLF"}};
    // The file starts with a UTF-8 byte order mark and ends each row with CRLF. The seven fixed
    // columns come first, then field names in order of first appearance: Q1 and Q2 from a, then Q3
    // to Q5 from b. A repeated field joins its values with a newline and recipients join with a
    // comma and space. Cells with a comma, quote, CR or LF are quoted with inner quotes doubled,
    // and absent values are empty cells.
    EXPECT_EQ(WriteResultsCsv({a, b}),
              "\xEF\xBB\xBF"
              "id,received,quiz,student,outcome,reason,recipients,Q1,Q2,Q3,Q4,Q5\r\n"
              "id1,2025-12-15T12:00:00Z,Planets,ann@pupils.example,delivered,\"250 ok, queued\","
              "\"marks@school.example, head@school.example\",\"Mars\nVenus\","
              "\"a \"\"big\"\" one\",,,\r\n"
              "id2,2025-12-15T12:01:01Z,,,refused,not allowed,x@school.example,,"
              "\"line\r\nbreak\",'-1,\"bare\rCR\",\"bare\nLF\"\r\n");
    // With no records the file is just the mark and the fixed header.
    EXPECT_EQ(WriteResultsCsv({}), "\xEF\xBB\xBFid,received,quiz,student,outcome,reason,"
                                   "recipients\r\n");
}

// A leading =, +, -, @, tab or CR gets an apostrophe in front. A leading space, LF or apostrophe,
// the empty string and a sign inside the text are left alone. The header has eight cells, seven
// fixed plus the one field name.
TEST(ResultsCsv, FormulaStartsAreNeutralised) {
    const struct {
        std::string value;
        std::string cell; // as a reader sees it
    } cases[] = {
        {"=1+1", "'=1+1"}, {"+1", "'+1"},     {"-1", "'-1"},  {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"}, {"\r=1", "'\r=1"}, {"a=1", "a=1"}, {" =1", " =1"},
        {"'=1", "'=1"},    {"\n=1", "\n=1"},  {"", ""},       {"1-1", "1-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TResultRecord r;
        r.Id = "i";
        r.Reason = c.value;
        r.Fields = {{c.value, c.value}};
        const auto rows = ReadResultsCsv(WriteResultsCsv({r}));
        ASSERT_EQ(rows.size(), 2u);
        ASSERT_EQ(rows[0].size(), 8u);
        EXPECT_EQ(rows[0][7], c.cell); // the field's name in the header
        EXPECT_EQ(rows[1][5], c.cell); // reason
        EXPECT_EQ(rows[1][7], c.cell); // value
    }
}

TEST(ResultsCsv, ReadsBackEveryByte) {
    const TResultRecord r = HostileRecord("h1", 1765800000);
    // Two equal records give one header and two identical rows, and the formula-like answer comes
    // back with its apostrophe.
    const auto rows = ReadResultsCsv(WriteResultsCsv({r, r}));
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> header = {
        "id",     "received",   "quiz", "student", "outcome",
        "reason", "recipients", "Q1",   "Q2",      std::string("odd\xe9name", 8),
        "all"};
    EXPECT_EQ(rows[0], header);
    const std::vector<std::string> row = {"h1",
                                          "2025-12-15T12:00:00Z",
                                          *r.Quiz,
                                          *r.Student,
                                          "refused",
                                          r.Reason,
                                          "Marks@School.example, head@school.example",
                                          "'=HYPERLINK(\"http://evil\")\nsecond answer",
                                          std::string("a\0b\r\nc\"d", 8),
                                          "",
                                          test::AllBytes()};
    EXPECT_EQ(rows[1], row);
    EXPECT_EQ(rows[2], row);
}

TEST(ResultsCsv, ReaderRefusesBrokenQuoting) {
    // An unclosed quote and text after a closing quote are both refused, while an empty quoted
    // cell and a line of one comma read as empty cells.
    EXPECT_THROW(ReadResultsCsv("a,\"b\r\n"), EResultsCsvError);
    EXPECT_THROW(ReadResultsCsv("a,\"b\"c\r\n"), EResultsCsvError);
    EXPECT_EQ(ReadResultsCsv("a,\"\"\r\n,\r\n"),
              (std::vector<std::vector<std::string>>{{"a", ""}, {"", ""}}));
}

} // namespace
} // namespace zd
