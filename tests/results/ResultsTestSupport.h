#pragma once
// What the results tests share: a temporary folder that goes away, and records that carry every
// kind of byte a form can send.

#include "engine/TestSupport.h"
#include "results/ResultRecord.h"

#include <gtest/gtest.h>
#include <string>

namespace zd::test {

// The engine tests' temporary directory, with a path for a name inside it.
class TTempDir : public TempDirectory {
public:
    std::string operator/(const std::string& name) const { return Path() + "/" + name; }
};

// `text` with the first `from` replaced by `to`: a well-formed file made wrong in one place. A
// `from` the text lacks fails the test (the case would test nothing).
inline std::string ReplacedOnce(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Every byte value, NUL to 0xFF.
inline std::string AllBytes() {
    std::string bytes;
    for (int c = 0; c < 256; ++c) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

// A submission as a hostile or careless form sends it: CR, LF, NUL, quotes, a leading '=', bytes
// that are not UTF-8, an empty value, a field sent twice.
inline TResultRecord HostileRecord(const std::string& id, std::int64_t received) {
    TResultRecord r;
    r.Id = id;
    r.Received = received;
    r.Quiz = "Planets \"week 3\"\r\nBcc: x";
    r.Student = std::string("ann@pupils.example\0\xff", 21);
    r.Recipients = {"Marks@School.example", "head@school.example"};
    r.Outcome = TResultOutcome::Refused;
    r.Reason = "recipient not allowed: Marks@School.example";
    r.Fields = {{"Q1", "=HYPERLINK(\"http://evil\")"},
                {"Q2", std::string("a\0b\r\nc\"d", 8)},
                {"Q1", "second answer"},
                {std::string("odd\xe9name", 8), ""},
                {"all", AllBytes()}};
    return r;
}

inline TResultRecord PlainRecord(const std::string& id, std::int64_t received,
                                 const std::string& quiz, const std::string& to,
                                 TResultOutcome outcome = TResultOutcome::Delivered) {
    TResultRecord r;
    r.Id = id;
    r.Received = received;
    r.Quiz = quiz;
    r.Student = "pupil-" + id + "@pupils.example";
    r.Recipients = {to};
    r.Outcome = outcome;
    r.Reason = "sent";
    r.Fields = {{"QuizName", quiz}, {"Answer", "42 " + id}};
    return r;
}

} // namespace zd::test
