/*
 * Builds the record of a quiz submission from the current request's form data and writes it, or a
 * later change of its outcome, as one small file in the results inbox. RequestResult fills the
 * record, and KeepResult or KeepMailResult write it; KeepOutcomeChange and KeepMailChange write
 * outcome changes. Each writer first asks ResultsFolder whether anything is kept at all, then
 * passes through PrivateInbox, which checks the folders' permissions before any file goes in.
 * Write failures go to the given log, never to the caller.
 */
#include "app/ResultsKeep.h"

#include "app/Paths.h"
#include "app/QuizSettings.h"
#include "app/Recipients.h"
#include "app/Spool.h" // ShowLogText, UnixNow
#include "engine/FormData.h"
#include "engine/HttpEng.h"
#include "platform/Charset.h"
#include "platform/Directories.h"
#include "platform/SysUtils.h"

namespace zd {

namespace {

std::string InUtf8(std::string_view text, const std::string& charset) {
    std::optional<std::string> converted = ConvertToUtf8(text, charset);
    // When the text cannot be converted from the charset, its bytes are kept as they came.
    return converted ? std::move(*converted) : std::string(text);
}

// The first value of field `name` (names compare case-blind and trimmed, as the mail's look-up
// does), trimmed as the mail shows it; none when the form did not send it.
std::optional<std::string> FirstValue(const std::vector<TResultField>& fields,
                                      std::string_view name) {
    for (const TResultField& field : fields) {
        // The first match wins. Fields " QuizName "=" A " then "quizname"="B" give "A".
        if (SameText(Trim(field.Name), name)) {
            return Trim(field.Value);
        }
    }
    return std::nullopt;
}

// Results/ and its inbox: made owner-only when missing; refused when others may write there, since
// whoever can write the inbox can put rows into the teacher's table.
// A flush, which root may run, makes no results folder: only a request does.
std::string PrivateInbox(const std::string& folder, bool makeFolder) {
    const std::string inbox = ResultsInbox(folder);
    for (const std::string& dir : {folder, inbox}) {
        // Only a request (makeFolder true) creates Results/ itself. With makeFolder false the
        // folder is only checked, while the inbox is still created when missing.
        std::string fault = makeFolder || dir == inbox ? MakePrivateDirectory(dir) : std::string();
        if (fault.empty()) {
            fault = PrivateDirectoryFault(dir);
        }
        if (!fault.empty()) {
            throw EInOutError("results folder " + dir + " " + fault);
        }
    }
    return inbox;
}

} // namespace

std::string ResultsFolder(const TQuizSettings& settings, const std::string& baseDir) {
    // A negative ResultsKeepDays also counts as keeping nothing.
    if (SameText(settings.ResultsDatabase, "none") || settings.ResultsKeepDays <= 0) {
        return {};
    }
    return GatewayPathsFor(settings, baseDir).ResultsDir;
}

std::string ResultsInbox(const std::string& folder) {
    return folder + "/inbox";
}

std::vector<TResultField> FormFieldsInOrder(std::string_view formData, const std::string& charset) {
    std::vector<TResultField> fields;
    while (!formData.empty()) {
        const std::size_t amp = formData.find('&');
        const std::string_view piece = formData.substr(0, amp);
        // The '&' is consumed with its piece, and the last piece takes the rest, so "a=1&b&c=2=3"
        // yields a="1" and c="2=3", skipping b.
        formData.remove_prefix(amp == std::string_view::npos ? formData.size() : amp + 1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // Percent-decoding happens before conversion, so encoded bytes are read in the form's
        // charset.
        fields.push_back({InUtf8(UrlDecode(piece.substr(0, eq)), charset),
                          InUtf8(UrlDecode(piece.substr(eq + 1)), charset)});
    }
    return fields;
}

std::vector<std::string> NamedRecipients(std::string_view mailMarksTo) {
    std::vector<std::string> named;
    while (!mailMarksTo.empty()) {
        // Commas and semicolons both separate items. A trailing separator only leaves an empty
        // item, which is skipped.
        const std::size_t end = mailMarksTo.find_first_of(",;");
        const std::string item = Trim(mailMarksTo.substr(0, end));
        mailMarksTo.remove_prefix(end == std::string_view::npos ? mailMarksTo.size() : end + 1);
        if (item.empty()) {
            continue;
        }
        const TAddressItem parsed = ParseAddressItem(item);
        // An item whose parsed address is empty is kept as its trimmed text.
        named.push_back(parsed.Address.empty() ? item : parsed.Address);
    }
    return named;
}

TResultRecord RequestResult(std::string id, TResultOutcome outcome, std::string reason,
                            std::vector<std::string> recipients, const std::string& charset) {
    TResultRecord record;
    record.Id = std::move(id);
    record.Received = UnixNow();
    // This reads the calling thread's request state, so it must run on the thread serving the
    // request.
    record.Fields = FormFieldsInOrder(ThreadRequestState().FormData.Text(), charset);
    // These are looked up in the already decoded and converted fields and come out trimmed, while
    // Fields keeps the untrimmed values.
    record.Quiz = FirstValue(record.Fields, "QuizName");
    record.Student = FirstValue(record.Fields, "zdStudentEmail");
    for (std::string& address : recipients) {
        record.Recipients.push_back(InUtf8(address, charset));
    }
    record.Outcome = outcome;
    record.Reason = InUtf8(reason, charset);
    return record;
}

bool KeepResult(const TQuizSettings& settings, const std::string& baseDir,
                const TResultRecord& record, TResultSync sync, const TResultsLog& log) {
    const std::string folder = ResultsFolder(settings, baseDir);
    if (folder.empty()) {
        return false;
    }
    try {
        // Passing true lets a request create Results/ and its inbox.
        WriteResultFile(PrivateInbox(folder, true), record, sync);
        return true;
    } catch (const std::exception& error) {
        log("Main: quiz mail " + record.Id +
            ": result not kept for the results store: " + ShowLogText(error.what()));
    }
    return false;
}

void KeepOutcomeChange(const TQuizSettings& settings, const std::string& baseDir,
                       const TOutcomeChange& change, const TResultsLog& log) {
    const std::string folder = ResultsFolder(settings, baseDir);
    // The existence check, together with makeFolder false below, means a change never creates the
    // results folder.
    if (folder.empty() || !PathEntryExists(folder)) {
        return; // no submission was kept, so none can change
    }
    try {
        WriteOutcomeChangeFile(PrivateInbox(folder, false), change, TResultSync::Unsynced);
    } catch (const std::exception& error) {
        log("Main: quiz mail " + change.Id +
            ": its new outcome not kept for the results store: " + ShowLogText(error.what()));
    }
}

void KeepMailResult(const TQuizSettings& settings, const std::string& baseDir,
                    TResultRecord& record, std::string id, TResultOutcome outcome,
                    std::string reason, const TResultsLog& log) {
    // The caller's record is changed in place before being written unsynced. KeepResult's success
    // flag is dropped.
    record.Id = std::move(id);
    record.Outcome = outcome;
    record.Reason = std::move(reason);
    KeepResult(settings, baseDir, record, TResultSync::Unsynced, log);
}

void KeepMailChange(const TQuizSettings& settings, const std::string& baseDir, std::string id,
                    TResultOutcome outcome, std::string reason, const TResultsLog& log) {
    // The change is stamped with the current time.
    KeepOutcomeChange(settings, baseDir, {std::move(id), outcome, std::move(reason), UnixNow()},
                      log);
}

} // namespace zd
