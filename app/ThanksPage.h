#pragma once
// The thank-you page: the three built-in lines, or the school's own HTML template.

#include <string>
#include <string_view>
#include <vector>

namespace zd {

struct TThanksPage {
    std::vector<std::string> Lines; // the page, one line each, without line ends
    std::string Problem;            // why the template was not used; empty when it was or none
};

// A template larger than this is taken for a mistake (a wrong file) rather than a page.
constexpr std::size_t MaxThanksPageBytes = 256 * 1024;

// The built-in page: the opening line, the score message escaped, the closing line.
std::vector<std::string> DefaultThanksLines(std::string_view scoreMessage);

// The page of a request whose answers could be neither sent nor kept: it asks the student to
// send them again in a few minutes. Plain ASCII, so that it reads right in any charset.
std::vector<std::string> NotSentPageLines();

// `text` with every %SCORE% replaced by `scoreMessage` and every %QUIZ% by `quizName`, both
// escaped as HtmlEscape does. One pass: text that a value brings in is never replaced again.
std::string FillThanksTemplate(std::string_view text, std::string_view scoreMessage,
                               std::string_view quizName);

// The ThanksPage setting as a path: an absolute one as it is, else below `programDir`.
std::string ThanksPagePath(const std::string& setting, const std::string& programDir);

// The page for one request: the template at `templatePath` filled in, split into lines; the
// built-in lines when `templatePath` is empty, and also (with Problem saying why) when the file
// is missing, unreadable or too large. Never throws but for lack of memory.
TThanksPage BuildThanksPage(const std::string& templatePath, std::string_view scoreMessage,
                            std::string_view quizName);

} // namespace zd
