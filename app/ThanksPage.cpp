#include "app/ThanksPage.h"

#include "app/HtmlText.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace zd {

namespace {

constexpr std::string_view ScorePlaceholder = "%SCORE%";
constexpr std::string_view QuizPlaceholder = "%QUIZ%";

// Lines end with LF or CR LF in the file; the page writes each with CR LF. A final line end
// makes no empty last line.
std::vector<std::string> SplitPageLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string ReadTemplate(const std::string& path) {
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    std::string text(MaxThanksPageBytes + 1, '\0');
    text.resize(file.ReadSome(text.data(), text.size()));
    if (text.size() > MaxThanksPageBytes) {
        throw EInOutError("larger than " + std::to_string(MaxThanksPageBytes) + " bytes");
    }
    if (text.empty()) {
        throw EInOutError("the file is empty");
    }
    return text;
}

} // namespace

std::vector<std::string> DefaultThanksLines(std::string_view scoreMessage) {
    // The page comes from the school's own server: text from the form must not become script.
    return {"<html><HEAD><title>Thanks</title></HEAD><BODY>", HtmlEscape(scoreMessage),
            "</BODY></HTML>"};
}

std::vector<std::string> NotSentPageLines() {
    return {"<html><HEAD><title>Not sent</title></HEAD><BODY>",
            "Your answers could not be sent. Please try again in a few minutes.", "</BODY></HTML>"};
}

std::string FillThanksTemplate(std::string_view text, std::string_view scoreMessage,
                               std::string_view quizName) {
    const std::string score = HtmlEscape(scoreMessage);
    const std::string quiz = HtmlEscape(quizName);
    std::string page;
    page.reserve(text.size() + score.size() + quiz.size());
    while (!text.empty()) {
        const std::size_t mark = text.find('%');
        page.append(text.substr(0, mark));
        if (mark == std::string_view::npos) {
            break;
        }
        text.remove_prefix(mark);
        if (text.starts_with(ScorePlaceholder)) {
            page.append(score);
            text.remove_prefix(ScorePlaceholder.size());
        } else if (text.starts_with(QuizPlaceholder)) {
            page.append(quiz);
            text.remove_prefix(QuizPlaceholder.size());
        } else {
            page.push_back('%');
            text.remove_prefix(1);
        }
    }
    return page;
}

std::string ThanksPagePath(const std::string& setting, const std::string& programDir) {
    if (setting.empty() || setting.front() == '/') {
        return setting;
    }
    return programDir + "/" + setting;
}

TThanksPage BuildThanksPage(const std::string& templatePath, std::string_view scoreMessage,
                            std::string_view quizName) {
    if (templatePath.empty()) {
        return {DefaultThanksLines(scoreMessage), {}};
    }
    try {
        return {
            SplitPageLines(FillThanksTemplate(ReadTemplate(templatePath), scoreMessage, quizName)),
            {}};
    } catch (const Exception& error) {
        return {DefaultThanksLines(scoreMessage),
                "ThanksPage: " + templatePath +
                    " not used, the built-in page is shown: " + error.Message()};
    }
}

} // namespace zd
