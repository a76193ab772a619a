#include "app/ThanksPage.h"

#include "engine/TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using Lines = std::vector<std::string>;

TEST(ThanksPageTest, FillThanksTemplate) {
    struct Row {
        const char* name;
        std::string text;
        std::string score;
        std::string quiz;
        std::string want;
    };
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
        EXPECT_EQ(FillThanksTemplate(row.text, row.score, row.quiz), row.want);
    }
}

TEST(ThanksPageTest, BuildThanksPage) {
    test::TempDirectory dir;
    const std::string page = dir.Path() + "/thanks.html";
    {
        FileHandle file = FileHandle::Create(page, 0644);
        file.WriteAll("<html>\r\n<title>%QUIZ%</title>\n\n<p>%SCORE%</p>\n</html>\n");
    }
    const std::string empty = dir.Path() + "/empty.html";
    FileHandle::Create(empty, 0644);
    const std::string big = dir.Path() + "/big.html";
    {
        FileHandle file = FileHandle::Create(big, 0644);
        file.WriteAll(std::string(MaxThanksPageBytes + 1, 'x'));
    }
    const std::string exact = dir.Path() + "/exact.html";
    {
        FileHandle file = FileHandle::Create(exact, 0644);
        file.WriteAll(std::string(MaxThanksPageBytes, 'x'));
    }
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
        const TThanksPage got = BuildThanksPage(row.path, "a <b>", "Q&A");
        EXPECT_EQ(got.Lines, row.want);
        if (row.problem.empty()) {
            EXPECT_EQ(got.Problem, "");
        } else {
            EXPECT_NE(got.Problem.find(row.problem), std::string::npos) << got.Problem;
        }
    }
}

TEST(ThanksPageTest, ThanksPagePath) {
    EXPECT_EQ(ThanksPagePath("", "/srv/q"), "");
    EXPECT_EQ(ThanksPagePath("thanks.html", "/srv/q"), "/srv/q/thanks.html");
    EXPECT_EQ(ThanksPagePath("pages/t.html", "/srv/q"), "/srv/q/pages/t.html");
    EXPECT_EQ(ThanksPagePath("/var/www/t.html", "/srv/q"), "/var/www/t.html");
}

} // namespace
} // namespace zd
