/*
 * Tests the code that turns a quiz result into HTML lines. FillPageTemplate replaces %NAME%
 * placeholders with HTML-escaped values in one left-to-right pass. BuildThanksPage and
 * BuildOutcomePage read a template file, and fall back to built-in lines plus a Problem message
 * when that file cannot be used. BackAddress decides which Referer may become the back link. The
 * kilobyte helpers produce the numbers shown on the too-large page.
 */
#include "app/ThanksPage.h"

#include "engine/TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using Lines = std::vector<std::string>;

// Sets only Score and Quiz, the two values most cases here vary; the other fields keep whatever
// TPageValues starts with.
TPageValues ScoreAndQuiz(std::string score, std::string quiz) {
    TPageValues values;
    values.Score = std::move(score);
    values.Quiz = std::move(quiz);
    return values;
}

TEST(ThanksPageTest, FillPageTemplate) {
    struct Row {
        const char* name;
        std::string text;
        std::string score;
        std::string quiz;
        std::string want;
    };
    // The rows fix the single-pass rule. A filled-in value is never scanned again, so row three's
    // swapped names come out literally. Names match only in upper case and only between two
    // percent signs, so in "%%SCORE%%" only the inner placeholder is replaced and the outer signs
    // stay. A placeholder cut off at the end stays as plain text. Bytes above 0x7F are neither
    // escaped nor altered.
    const Row rows[] = {
        {"both, twice", "<h1>%QUIZ%</h1><p>%SCORE%</p><i>%SCORE% %QUIZ%</i>", "3/4", "Planets",
         "<h1>Planets</h1><p>3/4</p><i>3/4 Planets</i>"},
        {"escaped like the page", "%SCORE%|%QUIZ%", "<b>&\"'", "</title><script>",
         "&lt;b&gt;&amp;&quot;&#39;|&lt;/title&gt;&lt;script&gt;"},
        {"a value is not filled in again", "%SCORE% %QUIZ%", "%QUIZ%", "%SCORE%", "%QUIZ% %SCORE%"},
        {"other percent signs stay", "100% %score% %SCORE %%SCORE%%", "x", "q",
         "100% %score% %SCORE %x%"},
        {"placeholder at the very end", "a%QUIZ%", "", "q", "aq"},
        {"cut placeholder", "a%QUI", "", "q", "a%QUI"},
        {"8-bit bytes pass", "\xc5\x81 %SCORE%", "\xe6\x9d\x8e", "", "\xc5\x81 \xe6\x9d\x8e"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FillPageTemplate(row.text, ScoreAndQuiz(row.score, row.quiz)), row.want);
    }
    // Every placeholder, each escaped; a name that only begins like one stays.
    const TPageValues all{"Q<1>", "S&", "http://h/q?a=1&b=\"2\"", "60", "61", "5"};
    // Back is escaped like any other value, so the "&" and the quotes of the query string become
    // entities inside what a template will use as an href.
    EXPECT_EQ(
        FillPageTemplate("%QUIZ%|%SCORE%|%BACK%|%LIMIT%|%SIZE%|%MINUTES%|%MINUTE%|%BACKS", all),
        "Q&lt;1&gt;|S&amp;|http://h/q?a=1&amp;b=&quot;2&quot;|60|61|5|%MINUTE%|%BACKS");
}

// Every outcome has an HTTP status line and a fixed page. When values are present, the quiz name
// replaces the title as the heading, and the score and a back link follow the message.
TEST(ThanksPageTest, BuiltInOutcomePages) {
    // Every field carries markup characters, so each place a value lands proves it is escaped
    // there.
    TPageValues values = ScoreAndQuiz("2 <of> 3", "Planets & Moons");
    // A quote followed by a tag: if the back link were not escaped, this would end the href
    // attribute early.
    values.Back = "https://school.example/quiz.html?x=\"><script>";
    values.Minutes = "42";
    values.Size = "61";
    values.Limit = "60";
    // The head is the same for every outcome; its index 3 is the charset line, which the last
    // check of this test varies.
    const Lines head = {
        "<!DOCTYPE html>",
        "<html>",
        "<head>",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    };
    const std::string style =
        "<style>body{font-family:sans-serif;font-size:18px;line-height:1.5;max-width:36em;"
        "margin:0 auto;padding:1em}h1{font-size:1.5em}</style>";
    // Builds the expected lines for one outcome. The title is inserted raw because the titles here
    // hold no markup, while each row's text is already written in escaped form, for example
    // "&#39;" for an apostrophe.
    const auto page = [&](const char* title, const char* text, bool withValues) {
        Lines want = head;
        want.push_back(std::string("<title>") + title + "</title>");
        want.push_back(style);
        want.push_back("</head>");
        want.push_back("<body>");
        want.push_back(withValues ? "<h1>Planets &amp; Moons</h1>"
                                  : std::string("<h1>") + title + "</h1>");
        want.push_back(std::string("<p>") + text + "</p>");
        if (withValues) {
            want.push_back("<p>2 &lt;of&gt; 3</p>");
            want.push_back(
                "<p><a href=\"https://school.example/quiz.html?x=&quot;&gt;&lt;script&gt;\">"
                "Back to the quiz</a></p>");
        }
        want.push_back("</body>");
        want.push_back("</html>");
        return want;
    };
    struct Row {
        TPageOutcome outcome;
        const char* status;
        const char* title;
        const char* text;
    };
    // RefusedKept answers 200 because the answers were stored. The other outcomes use error
    // statuses. The TooMany text takes Minutes (42), and the TooLarge text takes Size (61) and
    // Limit (60) from the values.
    const Row rows[] = {
        {TPageOutcome::RefusedKept, "200 OK", "Received",
         "Your answers were received and kept, but this quiz&#39;s address is not one this server "
         "may mail. Please tell your teacher."},
        {TPageOutcome::Refused, "403 Forbidden", "Not sent",
         "Your answers could not be sent: this quiz&#39;s address is not one this server may "
         "mail. Please tell your teacher."},
        {TPageOutcome::TooMany, "429 Too Many Requests", "Too many answers",
         "Too many answers have come from your network in the last hour. Please try again in 42 "
         "minutes."},
        {TPageOutcome::TooLarge, "413 Content Too Large", "Too large",
         "Your answers are too large to send (61 KB; the limit is 60 KB). Leave out the attached "
         "file or shorten the text, then send them again."},
        {TPageOutcome::Unreadable, "400 Bad Request", "Not read",
         "Your answers could not be read. Please send them again; if this happens again, tell "
         "your teacher."},
        {TPageOutcome::NotSent, "503 Service Unavailable", "Not sent",
         "Your answers could not be sent. Please try again in a few minutes."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(OutcomeStatus(row.outcome), row.status);
        EXPECT_EQ(BuiltInOutcomeLines(row.outcome, values, "utf-8"),
                  page(row.title, row.text, true));
        // No quiz name, score or address: the title heads the page, and there is no link.
        TPageValues bare = values;
        // Only Quiz, Score and Back are cleared. Minutes, Size and Limit stay, so the message text
        // is the same in both runs.
        bare.Quiz.clear();
        bare.Score.clear();
        bare.Back.clear();
        EXPECT_EQ(BuiltInOutcomeLines(row.outcome, bare, "utf-8"),
                  page(row.title, row.text, false));
    }
    // The charset argument goes verbatim into the fourth head line, whatever the outcome.
    EXPECT_EQ(BuiltInOutcomeLines(TPageOutcome::NotSent, values, "iso-8859-1")[3],
              "<meta charset=\"iso-8859-1\">");
}

// A Referer is returned unchanged, original case included, only when it is http or https in any
// case, its host equals the given host without regard to case or port, and it has no user
// information, blank or line break. In every other case the result is empty, as it is when either
// input is empty.
TEST(ThanksPageTest, BackAddress) {
    struct Row {
        const char* name;
        const char* referer;
        const char* host;
        const char* want;
    };
    const Row rows[] = {
        {"same host", "http://school.example/quiz.html?a=1#x", "school.example",
         "http://school.example/quiz.html?a=1#x"},
        {"https, host in other case, ports apart", "HTTPS://School.Example:8443/q",
         "school.example:80", "HTTPS://School.Example:8443/q"},
        {"address without a path", "http://school.example", "school.example",
         "http://school.example"},
        {"IPv6 host", "http://[::1]:8080/q.html", "[::1]:8080", "http://[::1]:8080/q.html"},
        {"another host", "http://evil.example/school.example", "school.example", ""},
        {"a host that only begins like it", "http://school.example.evil/q", "school.example", ""},
        {"user information", "http://school.example@evil.example/", "school.example", ""},
        {"user information before the host", "http://x@school.example/", "school.example", ""},
        {"another scheme", "javascript:alert(1)//school.example", "school.example", ""},
        {"no scheme", "//school.example/q", "school.example", ""},
        {"a blank", "http://school.example/a b", "school.example", ""},
        {"a line break", "http://school.example/a\r\nX: y", "school.example", ""},
        {"no Referer", "", "school.example", ""},
        {"no host known", "http://school.example/", "", ""},
        {"empty host", "http:///q", "", ""},
    };
    // Among others, the "another host" row carries the expected host name in its path, and the
    // "begins like it" row carries it as a prefix of a longer host; neither may pass.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BackAddress(row.referer, row.host), row.want);
    }
}

TEST(ThanksPageTest, KilobytesOnThePage) {
    // A size just over its limit must never read as the limit.
    EXPECT_EQ(SizeInKilobytes(60000), "60");
    EXPECT_EQ(SizeInKilobytes(60001), "61");
    EXPECT_EQ(SizeInKilobytes(0), "0");
    EXPECT_EQ(LimitInKilobytes(60999), "60");
    EXPECT_EQ(LimitInKilobytes(60000), "60");
    // 20 000 000 000 exceeds 32 bits, so this checks that the helper takes and divides a 64-bit
    // count.
    EXPECT_EQ(SizeInKilobytes(20'000'000'000), "20000000");
}

// A template file is split into lines on LF, with a CR before the LF dropped. Empty lines are
// kept, and the final newline adds no empty line. Each fallback keeps the built-in lines and sets
// Problem to "ThanksPage: <path> not used, the built-in page is shown: " followed by the reason.
TEST(ThanksPageTest, BuildThanksPage) {
    test::TempDirectory dir;
    const std::string page = dir.Path() + "/thanks.html";
    {
        FileHandle file = FileHandle::Create(page, 0644);
        // Mixes a CRLF, a bare LF and an empty line, so the split and the CR removal are both
        // checked.
        file.WriteAll("<html>\r\n<title>%QUIZ%</title>\n\n<p>%SCORE%</p>\n</html>\n");
    }
    const std::string empty = dir.Path() + "/empty.html";
    FileHandle::Create(empty, 0644);
    const std::string big = dir.Path() + "/big.html";
    {
        FileHandle file = FileHandle::Create(big, 0644);
        // One byte over MaxThanksPageBytes must be refused; the next file, of exactly that size,
        // is accepted as a single line.
        file.WriteAll(std::string(MaxThanksPageBytes + 1, 'x'));
    }
    const std::string exact = dir.Path() + "/exact.html";
    {
        FileHandle file = FileHandle::Create(exact, 0644);
        file.WriteAll(std::string(MaxThanksPageBytes, 'x'));
    }
    // The built-in thanks page shows only the escaped score between its fixed lines.
    const Lines builtIn = {"<html><HEAD><title>Thanks</title></HEAD><BODY>", "a &lt;b&gt;",
                           "</BODY></HTML>"};
    struct Row {
        const char* name;
        std::string path;
        Lines want;
        std::string problem; // part of it; empty: none
    };
    const Row rows[] = {
        {"no setting", "", builtIn, ""},
        {"template",
         page,
         {"<html>", "<title>Q&amp;A</title>", "", "<p>a &lt;b&gt;</p>", "</html>"},
         ""},
        {"missing file", dir.Path() + "/none.html", builtIn,
         "ThanksPage: " + dir.Path() +
             "/none.html not used, the built-in page is shown: Cannot "
             "open file"},
        {"a directory", dir.Path(), builtIn, "not used"},
        {"empty file", empty, builtIn, "empty"},
        {"one byte too large", big, builtIn, "larger than"},
        {"largest allowed", exact, {std::string(MaxThanksPageBytes, 'x')}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TThanksPage got = BuildThanksPage(row.path, ScoreAndQuiz("a <b>", "Q&A"));
        EXPECT_EQ(got.Lines, row.want);
        if (row.problem.empty()) {
            EXPECT_EQ(got.Problem, "");
        } else {
            // Only part of the message is matched, so a wording change elsewhere in the message
            // does not break the test; the stream output shows the whole message on failure.
            EXPECT_NE(got.Problem.find(row.problem), std::string::npos) << got.Problem;
        }
    }
}

// The outcome pages load like the thanks page. Their message names the given setting instead of
// "ThanksPage", and the fallback is BuiltInOutcomeLines for the same outcome and values.
TEST(ThanksPageTest, BuildOutcomePage) {
    test::TempDirectory dir;
    const std::string page = dir.Path() + "/toomany.html";
    {
        FileHandle file = FileHandle::Create(page, 0644);
        file.WriteAll("<p>%QUIZ%: wait %MINUTES% min</p>\n<a href=\"%BACK%\">back</a>\n");
    }
    TPageValues values = ScoreAndQuiz("", "Q&A");
    values.Minutes = "3";
    values.Back = "http://s/q";
    const TThanksPage got =
        BuildOutcomePage(TPageOutcome::TooMany, page, "TooManyPage", values, "utf-8");
    // %MINUTES% and %BACK% are filled in from the values, and the trailing newline yields no empty
    // last line.
    EXPECT_EQ(got.Lines, (Lines{"<p>Q&amp;A: wait 3 min</p>", "<a href=\"http://s/q\">back</a>"}));
    EXPECT_EQ(got.Problem, "");
    const TThanksPage missing = BuildOutcomePage(TPageOutcome::TooMany, dir.Path() + "/none.html",
                                                 "TooManyPage", values, "utf-8");
    EXPECT_EQ(missing.Lines, BuiltInOutcomeLines(TPageOutcome::TooMany, values, "utf-8"));
    // rfind with start position 0 returning 0 is a prefix test: the message must begin with the
    // setting name and path.
    EXPECT_EQ(missing.Problem.rfind("TooManyPage: " + dir.Path() +
                                        "/none.html not used, the built-in page is shown: ",
                                    0),
              0u)
        << missing.Problem;
}

TEST(ThanksPageTest, ThanksPagePath) {
    // An empty setting stays empty, a relative path is joined under the given directory, and an
    // absolute path is kept as is.
    EXPECT_EQ(ThanksPagePath("", "/srv/q"), "");
    EXPECT_EQ(ThanksPagePath("thanks.html", "/srv/q"), "/srv/q/thanks.html");
    EXPECT_EQ(ThanksPagePath("pages/t.html", "/srv/q"), "/srv/q/pages/t.html");
    EXPECT_EQ(ThanksPagePath("/var/www/t.html", "/srv/q"), "/var/www/t.html");
}

} // namespace
} // namespace zd
