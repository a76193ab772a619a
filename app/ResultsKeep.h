#pragma once
// What a request (and a flush) keeps of a submission for the results store: one small record file
// in the results inbox, written without any database, so that the student's page never waits for
// one. The flush imports the files (app/ResultsUpkeep.h).
//
// Layout: the results folder (Results/ beside the program, or the packaged layout's; app/Paths.h),
// 0700, the web server's user's own and refused when others may write there, as the spool is,
// holds the inbox/ folder of record files and the SQLite file.

#include "results/ResultRecord.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

struct TQuizSettings;

// Where log lines go (the engine log in the gateway).
using TResultsLog = std::function<void(std::string_view)>;

// The results folder for these settings (relative paths from `baseDir`, the settings file's
// folder), or "" when nothing is kept: ResultsDatabase=none or
// ResultsKeepDays=0. Creates nothing.
std::string ResultsFolder(const TQuizSettings& settings, const std::string& baseDir);
// The inbox of record files inside `folder`.
std::string ResultsInbox(const std::string& folder);

// The fields of URL-encoded form data in the order sent, repeats kept, names and values decoded
// byte for byte (nothing trimmed) and converted from `charset` to UTF-8; a name or value that is
// not text in that charset is kept as its bytes. Pieces without '=' are no fields.
std::vector<TResultField> FormFieldsInOrder(std::string_view formData, const std::string& charset);

// The addresses a MailMarksTo text names, in order, as named: each item's address part, or the
// item itself (trimmed) when it is no address; empty items are skipped.
std::vector<std::string> NamedRecipients(std::string_view mailMarksTo);

// The record of the calling thread's request: its fields (FormFieldsInOrder), QuizName and
// zdStudentEmail as the form sent them (none when absent), received now.
TResultRecord RequestResult(std::string id, TResultOutcome outcome, std::string reason,
                            std::vector<std::string> recipients, const std::string& charset);

// Writes `record` into the inbox of these settings, creating Results/ and its inbox when missing.
// Synced only when the record is the only copy of the answers (a refused submission): elsewhere
// the mail or the synced spool file holds them, and a crash may cost the row alone.
// True when it was written (and synced, when asked); false when nothing is kept or it could not
// be written (the log says why). Never throws.
bool KeepResult(const TQuizSettings& settings, const std::string& baseDir,
                const TResultRecord& record, TResultSync sync, const TResultsLog& log);

// Writes a later outcome of submission `change.Id` into the inbox (unsynced: the spool's own
// state is what a crash leaves). Does nothing when nothing is kept; never throws.
void KeepOutcomeChange(const TQuizSettings& settings, const std::string& baseDir,
                       const TOutcomeChange& change, const TResultsLog& log);

// The two forms the mail's delivery uses: the submission's record with the spool id and the
// outcome the request saw (unsynced), and a later outcome of it.
void KeepMailResult(const TQuizSettings& settings, const std::string& baseDir,
                    TResultRecord& record, std::string id, TResultOutcome outcome,
                    std::string reason, const TResultsLog& log);
void KeepMailChange(const TQuizSettings& settings, const std::string& baseDir, std::string id,
                    TResultOutcome outcome, std::string reason, const TResultsLog& log);

} // namespace zd
