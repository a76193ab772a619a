#pragma once
// The pages a student sees after posting a quiz: the thank-you page (the three built-in lines, or
// the school's own HTML template) and one page for each way a submission can fail, each with its
// own status, each replaceable by a template of the school's.

#include <cstdint>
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

// What a template's placeholders stand for. Each value is escaped as HtmlEscape does when it is
// filled in; an empty one fills in as nothing.
struct TPageValues {
    std::string Quiz;    // %QUIZ%: the quiz's name
    std::string Score;   // %SCORE%: the score message
    std::string Back;    // %BACK%: the address of the quiz page, or ""
    std::string Limit;   // %LIMIT%: the read limit, in KB
    std::string Size;    // %SIZE%: the body's size, in KB
    std::string Minutes; // %MINUTES%: minutes until a client over its rate may post again
};

// The address a page's link back to the quiz may take: `referer` (the request's Referer) when it
// is an http or https address whose host is `requestHost` (the request's Host, or the server's
// name; a port on either is not compared), else "". A page links only to its own site: a Referer
// is the client's to say, and an address elsewhere, or one of another scheme (javascript:),
// would let a link on a school's page lead anywhere. An address with user information, a blank
// or a control byte is refused too.
std::string BackAddress(std::string_view referer, std::string_view requestHost);

// The built-in page: the opening line, the score message escaped, the closing line.
std::vector<std::string> DefaultThanksLines(std::string_view scoreMessage);

// `text` with every placeholder of `values` replaced, escaped. One pass: text that a value brings
// in is never replaced again; a '%' that starts no placeholder stays.
std::string FillPageTemplate(std::string_view text, const TPageValues& values);

// A page setting (ThanksPage, RefusedPage, ...) as a path: an absolute one as it is, else below
// `programDir`.
std::string ThanksPagePath(const std::string& setting, const std::string& programDir);

// The page for one request: the template at `templatePath` filled in, split into lines; the
// built-in lines when `templatePath` is empty, and also (with Problem saying why) when the file
// is missing, unreadable or too large. Never throws but for lack of memory.
TThanksPage BuildThanksPage(const std::string& templatePath, const TPageValues& values);

// The ways a quiz post can end that are not a plain thank-you.
enum class TPageOutcome {
    RefusedKept, // the recipient may not be mailed, the answers are kept: 200
    Refused,     // the recipient may not be mailed, nothing keeps the answers: 403
    TooMany,     // over the client's RateLimit: 429
    TooLarge,    // the body is over the read limit: 413
    Unreadable,  // the body could not be read as a form: 400
    NotSent,     // neither sent nor kept: 503
};

// The status line text ("403 Forbidden") of an outcome.
std::string_view OutcomeStatus(TPageOutcome outcome);

// The built-in page of an outcome: a small HTML5 page readable on a phone (viewport, 18 px text)
// in `charset`, with the quiz's name as its heading when there is one, the outcome in words, the
// score message when there is one, and a link back to the quiz when `values.Back` is an address.
std::vector<std::string> BuiltInOutcomeLines(TPageOutcome outcome, const TPageValues& values,
                                             std::string_view charset);

// The page of an outcome: the template at `templatePath` (the outcome's page setting made a path;
// `settingName` names it in Problem) filled in, or the built-in page as BuildThanksPage falls
// back. Never throws but for lack of memory.
TThanksPage BuildOutcomePage(TPageOutcome outcome, const std::string& templatePath,
                             std::string_view settingName, const TPageValues& values,
                             std::string_view charset);

// `bytes` in whole KB of 1,000 bytes: a size rounded up and a limit rounded down, so that a body
// just over its limit never reads as the limit's own size.
std::string SizeInKilobytes(std::int64_t bytes);
std::string LimitInKilobytes(std::int64_t bytes);

} // namespace zd
