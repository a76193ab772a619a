/*
 * Builds the HTML pages a quiz post is answered with, as lines without line ends: a school's
 * template read from disk, filled in and split into lines, or a built-in page when there is no
 * template or it cannot be used. BuildThanksPage and BuildOutcomePage both go through
 * PageFromTemplate, which falls back to the built-in lines on any Exception and sets Problem to
 * say why. OutcomeText gives each outcome its status line, title and message, and both
 * OutcomeStatus and BuiltInOutcomeLines use it. BackAddress limits the link back to the quiz, and
 * the kilobyte helpers supply %SIZE% and %LIMIT%.
 */
#include "app/ThanksPage.h"

#include "app/HtmlText.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <array>
#include <utility>

namespace zd {

namespace {

// Lines end with LF or CR LF in the file; the page writes each with CR LF. A final line end
// makes no empty last line.
std::vector<std::string> SplitPageLines(std::string_view text) {
    std::vector<std::string> lines;
    // Each pass takes one line off the front. A line end at the very end empties text, so
    // "a\r\nb\n" gives {"a", "b"}, while "a\n\nb" keeps its empty middle line: {"a", "", "b"}.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        // With no LF left, the rest is the last line and is used up whole; otherwise the LF itself
        // is skipped as well.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string ReadTemplate(const std::string& path) {
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    // One byte more than the limit is asked for. A read that fills all MaxThanksPageBytes + 1
    // bytes means the file is over the limit, and that is reported rather than the page being cut
    // short.
    std::string text(MaxThanksPageBytes + 1, '\0');
    text.resize(file.ReadSome(text.data(), text.size()));
    if (text.size() > MaxThanksPageBytes) {
        throw EInOutError("larger than " + std::to_string(MaxThanksPageBytes) + " bytes");
    }
    // An empty template is refused, so PageFromTemplate shows the built-in page instead of a blank
    // one.
    if (text.empty()) {
        throw EInOutError("the file is empty");
    }
    return text;
}

// The template at `path` filled in, or `builtIn` with Problem saying why the file was not used.
TThanksPage PageFromTemplate(const std::string& path, std::string_view settingName,
                             const TPageValues& values, std::vector<std::string> builtIn) {
    if (path.empty()) {
        return {std::move(builtIn), {}};
    }
    try {
        return {SplitPageLines(FillPageTemplate(ReadTemplate(path), values)), {}};
    } catch (const Exception& error) {
        return {std::move(builtIn),
                std::string(settingName) + ": " + path +
                    " not used, the built-in page is shown: " + error.Message()};
    }
}

struct TOutcomeText {
    std::string_view Status;
    std::string_view Title;
    std::string_view Text; // a template: its placeholders are filled in
};

// Text is already HTML (note the &#39; entities). Only the values put in for its placeholders are
// escaped, by FillPageTemplate.
TOutcomeText OutcomeText(TPageOutcome outcome) {
    switch (outcome) {
    case TPageOutcome::RefusedKept:
        return {"200 OK", "Received",
                "Your answers were received and kept, but this quiz&#39;s address is not one "
                "this server may mail. Please tell your teacher."};
    case TPageOutcome::Refused:
        return {"403 Forbidden", "Not sent",
                "Your answers could not be sent: this quiz&#39;s address is not one this server "
                "may mail. Please tell your teacher."};
    case TPageOutcome::TooMany:
        return {"429 Too Many Requests", "Too many answers",
                "Too many answers have come from your network in the last hour. Please try again "
                "in %MINUTES% minutes."};
    case TPageOutcome::TooLarge:
        return {"413 Content Too Large", "Too large",
                "Your answers are too large to send (%SIZE% KB; the limit is %LIMIT% KB). Leave "
                "out the attached file or shorten the text, then send them again."};
    case TPageOutcome::Unreadable:
        return {"400 Bad Request", "Not read",
                "Your answers could not be read. Please send them again; if this happens again, "
                "tell your teacher."};
    // NotSent, and any value not named above, gets the 503 page.
    case TPageOutcome::NotSent:
        break;
    }
    return {"503 Service Unavailable", "Not sent",
            "Your answers could not be sent. Please try again in a few minutes."};
}

// The host of an authority ("Host:port", "[::1]:8080"), without its port.
std::string_view HostOf(std::string_view authority) {
    // A bracketed IPv6 host keeps its brackets and loses what follows ']', so "[::1]:8080" gives
    // "[::1]". Without a ']' the host is empty, which BackAddress refuses.
    if (authority.starts_with('[')) {
        const std::size_t end = authority.find(']');
        return end == std::string_view::npos ? std::string_view() : authority.substr(0, end + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool HasNoBlankOrControl(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A space counts too: every byte up to 0x20, and DEL, is refused.
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string BackAddress(std::string_view referer, std::string_view requestHost) {
    std::string_view rest;
    // When the referer starts with neither scheme, rest stays empty, the host comes out empty and
    // the address is refused.
    for (const std::string_view scheme :
         {std::string_view("http://"), std::string_view("https://")}) {
        if (StartsText(referer, scheme)) {
            rest = referer.substr(scheme.size());
        }
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view host = HostOf(authority);
    if (host.empty() || authority.find('@') != std::string_view::npos ||
        !HasNoBlankOrControl(referer) || !SameText(host, HostOf(requestHost))) {
        return {};
    }
    return std::string(referer);
}

std::vector<std::string> DefaultThanksLines(std::string_view scoreMessage) {
    // The page comes from the school's own server: text from the form must not become script.
    return {"<html><HEAD><title>Thanks</title></HEAD><BODY>", HtmlEscape(scoreMessage),
            "</BODY></HTML>"};
}

std::string FillPageTemplate(std::string_view text, const TPageValues& values) {
    const std::array<std::pair<std::string_view, const std::string*>, 6> placeholders = {{
        {"%QUIZ%", &values.Quiz},
        {"%SCORE%", &values.Score},
        {"%BACK%", &values.Back},
        {"%LIMIT%", &values.Limit},
        {"%SIZE%", &values.Size},
        {"%MINUTES%", &values.Minutes},
    }};
    std::string page;
    page.reserve(text.size());
    // Text before each '%' is copied as it is. At a '%', a matching placeholder is replaced by its
    // escaped value and skipped; otherwise the lone '%' is copied. Values go into page and never
    // back into text, so a Score of "%QUIZ%" is shown as written.
    while (!text.empty()) {
        const std::size_t mark = text.find('%');
        page.append(text.substr(0, mark));
        if (mark == std::string_view::npos) {
            break;
        }
        text.remove_prefix(mark);
        bool filled = false;
        for (const auto& [name, value] : placeholders) {
            if (text.starts_with(name)) {
                page.append(HtmlEscape(*value));
                text.remove_prefix(name.size());
                filled = true;
                break;
            }
        }
        if (!filled) {
            page.push_back('%');
            text.remove_prefix(1);
        }
    }
    return page;
}

std::string ThanksPagePath(const std::string& setting, const std::string& programDir) {
    // An empty setting stays empty, which PageFromTemplate takes as no template. "thanks.html"
    // with programDir "/opt/zd" becomes "/opt/zd/thanks.html".
    if (setting.empty() || setting.front() == '/') {
        return setting;
    }
    return programDir + "/" + setting;
}

TThanksPage BuildThanksPage(const std::string& templatePath, const TPageValues& values) {
    return PageFromTemplate(templatePath, "ThanksPage", values, DefaultThanksLines(values.Score));
}

std::string_view OutcomeStatus(TPageOutcome outcome) {
    return OutcomeText(outcome).Status;
}

std::vector<std::string> BuiltInOutcomeLines(TPageOutcome outcome, const TPageValues& values,
                                             std::string_view charset) {
    const TOutcomeText text = OutcomeText(outcome);
    // Title is fixed text from OutcomeText and goes in unescaped. The quiz name, score and back
    // address come from the request and are escaped as they go in.
    const std::string title(text.Title);
    std::vector<std::string> lines = {
        "<!DOCTYPE html>",
        "<html>",
        "<head>",
        "<meta charset=\"" + std::string(charset) + "\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>" + title + "</title>",
        "<style>body{font-family:sans-serif;font-size:18px;line-height:1.5;max-width:36em;"
        "margin:0 auto;padding:1em}h1{font-size:1.5em}</style>",
        "</head>",
        "<body>",
        values.Quiz.empty() ? "<h1>" + title + "</h1>" : "<h1>" + HtmlEscape(values.Quiz) + "</h1>",
        "<p>" + FillPageTemplate(text.Text, values) + "</p>",
    };
    if (!values.Score.empty()) {
        lines.push_back("<p>" + HtmlEscape(values.Score) + "</p>");
    }
    if (!values.Back.empty()) {
        lines.push_back("<p><a href=\"" + HtmlEscape(values.Back) + "\">Back to the quiz</a></p>");
    }
    lines.emplace_back("</body>");
    lines.emplace_back("</html>");
    return lines;
}

TThanksPage BuildOutcomePage(TPageOutcome outcome, const std::string& templatePath,
                             std::string_view settingName, const TPageValues& values,
                             std::string_view charset) {
    return PageFromTemplate(templatePath, settingName, values,
                            BuiltInOutcomeLines(outcome, values, charset));
}

std::string SizeInKilobytes(std::int64_t bytes) {
    // Rounds up: 1001 bytes give "2", while LimitInKilobytes gives "1" for the same 1001. So a
    // 100,001-byte body against a 100,000-byte limit reads as 101 KB against 100 KB.
    return std::to_string(bytes / 1000 + (bytes % 1000 != 0 ? 1 : 0));
}

std::string LimitInKilobytes(std::int64_t bytes) {
    return std::to_string(bytes / 1000);
}

} // namespace zd
