#include "results/ResultsJson.h"

#include "ResultsTestSupport.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

// Only Id and Reason are set, and every other field keeps its default.
TResultRecord WithReason(std::string reason) {
    TResultRecord r;
    r.Id = "i";
    r.Reason = std::move(reason);
    return r;
}

// The "reason" string of a one-record document, as written.
std::string ReasonAsWritten(const std::string& reason) {
    const std::string json = WriteResultsJson({WithReason(reason)});
    // The 9 skips the characters of "reason": including its quotes and colon. The slice ends where
    // "fields" begins, so it relies on the writer's key order and keeps the surrounding quotes:
    // "Mars" comes back as "\"Mars\"".
    const std::size_t from = json.find("\"reason\":") + 9;
    const std::size_t to = json.find(",\"fields\":");
    return json.substr(from, to - from);
}

TEST(ResultsJson, WholeDocument) {
    TResultRecord a;
    a.Id = "id1";
    a.Received = 1765800000;
    a.Quiz = "Planets";
    a.Student = "ann@pupils.example";
    a.Recipients = {"marks@school.example", "head@school.example"};
    a.Outcome = TResultOutcome::Waiting;
    a.Reason = "421 try later";
    a.Fields = {{"Q1", "Mars"}, {"Q1", "Venus"}};
    TResultRecord b;
    b.Id = "id2";
    b.Received = 1765800061;
    b.Outcome = TResultOutcome::Trap;
    // Quiz and Student that were never set are written as null, while empty lists and an empty
    // reason are written as [] and "". Fields stay in their given order, and a repeated key such
    // as Q1 is kept. b was received 61 seconds after a, so its time reads one minute and one
    // second later.
    EXPECT_EQ(WriteResultsJson({a, b}),
              "[\n"
              "{\"id\":\"id1\",\"received\":\"2025-12-15T12:00:00Z\",\"quiz\":\"Planets\","
              "\"student\":\"ann@pupils.example\",\"recipients\":[\"marks@school.example\","
              "\"head@school.example\"],\"outcome\":\"waiting\",\"reason\":\"421 try later\","
              "\"fields\":[[\"Q1\",\"Mars\"],[\"Q1\",\"Venus\"]]},\n"
              "{\"id\":\"id2\",\"received\":\"2025-12-15T12:01:01Z\",\"quiz\":null,"
              "\"student\":null,\"recipients\":[],\"outcome\":\"trap\",\"reason\":\"\","
              "\"fields\":[]}\n"
              "]\n");
    // An empty list is written on a single line.
    EXPECT_EQ(WriteResultsJson({}), "[]\n");
}

TEST(ResultsJson, Escapes) {
    const struct {
        const char* name;
        std::string value;
        std::string written;
    } cases[] = {
        {"plain", "Mars", "\"Mars\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"NUL and other controls", std::string("\0\x01\x1f\x7f", 4),
         "\"\\u0000\\u0001\\u001F\\u007F\""},
        {"slash and blank stay", "/ ~", "\"/ ~\""},
        {"UTF-8 stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"Latin-1 byte", "caf\xe9", "\"caf\\uDCE9\""},
        {"lone continuation", "\x80", "\"\\uDC80\""},
        {"overlong NUL", "\xc0\x80", "\"\\uDCC0\\uDC80\""},
        {"overlong slash", "\xe0\x80\xaf", "\"\\uDCE0\\uDC80\\uDCAF\""},
        {"encoded surrogate", "\xed\xa0\x80", "\"\\uDCED\\uDCA0\\uDC80\""},
        {"last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"past the last code point", "\xf4\x90\x80\x80", "\"\\uDCF4\\uDC90\\uDC80\\uDC80\""},
        {"cut sequence then ASCII", "\xe2\x82z", "\"\\uDCE2\\uDC82z\""},
        {"cut at the end", "\xe2\x82", "\"\\uDCE2\\uDC82\""},
        {"0xFF", "\xff", "\"\\uDCFF\""},
    };
    // Each value is checked both as written and read back. Reading must restore the exact bytes,
    // including those that were escaped one by one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReasonAsWritten(c.value), c.written);
        EXPECT_EQ(ReadResultsJson(WriteResultsJson({WithReason(c.value)}))[0].Reason, c.value);
    }
}

// The "none" record leaves Quiz and Student unset, while "empty" sets them to empty strings.
// Reading both back equal shows that null and "" stay distinct.
TEST(ResultsJson, ReadsBackEveryRecord) {
    TResultRecord none;
    none.Id = "n";
    none.Outcome = TResultOutcome::Failed;
    TResultRecord empty = none;
    empty.Quiz = "";
    empty.Student = "";
    empty.Fields = {{"", ""}};
    const std::vector<TResultRecord> records = {test::HostileRecord("h1", 1765800000), none, empty};
    EXPECT_EQ(ReadResultsJson(WriteResultsJson(records)), records);
}

TEST(ResultsJson, ReaderRefusesWhatTheWriterNeverWrites) {
    const std::string good = WriteResultsJson({WithReason("x")});
    const auto replaced = [&](const std::string& from, const std::string& to) {
        return test::ReplacedOnce(good, from, to);
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no final line end", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + " "},
        {"unknown outcome", replaced("\"delivered\"", "\"sent\"")},
        {"bad time", replaced("1970-01-01T00:00:00Z", "1970-13-01T00:00:00Z")},
        {"hour 24", replaced("1970-01-01T00:00:00Z", "1970-01-01T24:00:00Z")},
        {"raw control byte", replaced("\"x\"", "\"\n\"")},
        {"unknown escape", replaced("\"x\"", "\"\\x\"")},
        {"lone low surrogate below the bytes", replaced("\"x\"", "\"\\uDC7F\"")},
        {"high surrogate alone", replaced("\"x\"", "\"\\uD800\"")},
        {"string not closed", replaced("\"x\",\"fields\":[]}\n", "\"x")},
        {"keys reordered",
         replaced("\"quiz\":null,\"student\":null", "\"student\":null,\"quiz\":null")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ReadResultsJson(c.text), EResultsJsonError);
    }
    // The writer never puts a surrogate pair or lowercase hex here, since it keeps valid UTF-8
    // raw, yet the reader must still decode them into UTF-8 bytes.
    EXPECT_EQ(ReadResultsJson(replaced("\"x\"", "\"\\ud83d\\ude00\\u00e9\""))[0].Reason,
              "\xf0\x9f\x98\x80\xc3\xa9");
}

} // namespace
} // namespace zd
