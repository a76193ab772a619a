/*
 * Runs the results commands from the command line: listing stored submissions and sending one of
 * them again. The options are parsed into a query first and checked against the action, so a usage
 * error stops the run before the settings or the store are touched. Each command then reads the
 * settings (a file that cannot be read is fatal) and opens the results store after importing the
 * inbox. Results prints the rows as CSV or JSON, or the roster names that have no submission.
 * Resend rebuilds a mail from a stored submission, checks its target against AllowedRecipients,
 * and delivers it or leaves it in the spool.
 */
#include "app/ResultsCommand.h"

#include "app/Main.h"
#include "app/Paths.h"
#include "app/QuizMail.h"
#include "app/QuizSettings.h"
#include "app/ResultsUpkeep.h"
#include "app/Roster.h"
#include "app/Spool.h"
#include "engine/HttpEng.h" // WriteLogLine
#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"
#include "results/ResultsCsv.h"
#include "results/ResultsJson.h"

#include <cstdio>
#include <unordered_set>

namespace zd {

namespace {

// Process exit codes: 0 success, 1 the work failed, 2 the options were wrong.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::int64_t SecondsPerDay = 86400;

// Options that mean nothing: exit 2 with the usage, nothing done.
class EUsage : public Exception {
public:
    using Exception::Exception;
};

// What could not be done: exit 1 with the reason.
class EFailed : public Exception {
public:
    using Exception::Exception;
};

// Roster and ResendTo are set only when their option was given on the command line.
struct TResultsOptions {
    TResultQuery Query;
    bool Json = false;
    std::optional<std::string> Roster;
    std::optional<std::string> ResendTo;
};

// Where the settings' relative paths start.
std::string BaseDir() {
    return SettingsDirectory();
}

void Print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Gives the value ParseResultDate returns; --until adds a day to it, so that the last day named is
// included.
std::int64_t DayStart(const std::string& option, const std::string& value) {
    const std::optional<std::int64_t> day = ParseResultDate(value);
    if (!day) {
        throw EUsage(option + " '" + value + "' is not a date (YYYY-MM-DD)");
    }
    return *day;
}

// Which options go with which command.
bool Fits(TProgramAction action, const std::string& option) {
    if (action == TProgramAction::Resend) {
        return option == "--to";
    }
    return action == TProgramAction::Results;
}

TResultsOptions ParseOptions(const TCommandLine& command) {
    TResultsOptions options;
    for (const auto& [option, value] : command.Options) {
        // Skips the command's own option, such as the one that chose the action.
        if (option == command.Option) {
            continue;
        }
        if (!Fits(command.Action, option)) {
            throw EUsage(option + " does not go with " + command.Option);
        }
        if (option == "--quiz") {
            options.Query.Quiz = value;
        } else if (option == "--to") {
            options.Query.Recipient = value;
            options.ResendTo = value;
        } else if (option == "--since") {
            options.Query.Since = DayStart(option, value);
        } else if (option == "--until") {
            options.Query.Until = DayStart(option, value) + SecondsPerDay;
        } else if (option == "--outcome") {
            options.Query.Outcome = ParseOutcome(value);
            if (!options.Query.Outcome) {
                throw EUsage("--outcome '" + value +
                             "' is none of delivered, waiting, failed, refused, trap");
            }
        } else if (option == "--all") {
            options.Query.IncludeTrap = true;
        } else if (option == "--format") {
            if (value != "csv" && value != "json") {
                throw EUsage("--format '" + value + "' is neither csv nor json");
            }
            options.Json = value == "json";
        } else if (option == "--roster") {
            options.Roster = value;
        }
    }
    // These combinations can only be checked once every option has been read.
    if (options.Roster && !options.Query.Quiz) {
        throw EUsage("--roster needs --quiz NAME");
    }
    if (command.Action == TProgramAction::Resend && !options.ResendTo) {
        throw EUsage("--resend needs --to ADDRESS");
    }
    // The id is checked for form before any settings or store are opened.
    if (command.Action == TProgramAction::Resend && !ValidResultId(command.Argument)) {
        throw EUsage("--resend '" + command.Argument + "' is no submission id");
    }
    return options;
}

// Unlike a request, a command stops on an unreadable settings file; unusable values only go to the
// log.
TQuizSettings CommandSettings() {
    TQuizSettings settings = ReadQuizSettings(SettingsFilePath());
    if (!settings.ReadError.empty()) {
        throw EFailed(settings.ReadError);
    }
    for (const std::string& problem : settings.Problems) {
        WriteLogLine(problem);
    }
    return settings;
}

// The store with what waits in the inbox imported; nothing when no store was ever made (a
// command run as root must not make the folder that the web server's requests write in).
std::unique_ptr<TResultStore> OpenImported(const TQuizSettings& settings) {
    const std::string baseDir = BaseDir();
    // An empty folder means ResultsDatabase=none or ResultsKeepDays=0, the cases the message
    // names.
    if (ResultsFolder(settings, baseDir).empty()) {
        throw EFailed("no results are kept (ResultsDatabase=none or ResultsKeepDays=0 in "
                      "zdmail.ini)");
    }
    const TResultsDatabase database = SettingsDatabase(settings, baseDir);
    // A missing SQLite folder gives nullptr rather than an error. Rows then returns no rows, and
    // Resend reports that the submission does not exist.
    if (database.Backend == TResultsBackend::SQLite &&
        !DirectoryExists(ExtractFileDir(database.SqlitePath))) {
        return nullptr;
    }
    std::unique_ptr<TResultStore> store = OpenResultStore(database);
    ImportInbox(settings, baseDir, *store);
    return store;
}

std::vector<TResultRecord> Rows(TResultStore* store, const TResultQuery& query) {
    return store ? store->Query(query) : std::vector<TResultRecord>();
}

// Errors from opening and parsing the roster become EFailed (exit 1) and name the roster path.
// Rows without a student name are not counted as submissions.
int PrintRoster(const std::string& path, const std::vector<TResultRecord>& rows) {
    std::string text;
    try {
        if (!IsRegularFile(path)) {
            throw EFailed("roster " + path + " is missing or not a file");
        }
        text = ReadFileText(path);
    } catch (const EFOpenError& error) {
        throw EFailed("roster " + path + ": " + error.Message());
    }
    std::vector<std::string> roster;
    try {
        roster = RosterLines(text);
    } catch (const EConvertError& error) {
        throw EFailed("roster " + path + " " + error.Message());
    }
    std::vector<std::string> students;
    for (const TResultRecord& row : rows) {
        if (row.Student) {
            students.push_back(*row.Student);
        }
    }
    std::string out;
    for (const std::string& line : MissingFromRoster(roster, students)) {
        out += line + "\n";
    }
    Print(stdout, out);
    return ExitOk;
}

int Results(const TResultsOptions& options) {
    const TQuizSettings settings = CommandSettings();
    const std::unique_ptr<TResultStore> store = OpenImported(settings);
    const std::vector<TResultRecord> rows = Rows(store.get(), options.Query);
    if (options.Roster) {
        return PrintRoster(*options.Roster, rows);
    }
    Print(stdout, options.Json ? WriteResultsJson(rows) : WriteResultsCsv(rows));
    return ExitOk;
}

// The mail's body as the form's handler lists it: every field but MailMarksTo, each name once
// with all of its values, one line per value and per line break inside one.
TStringLines ResentBody(const TResultRecord& record) {
    // Names are trimmed and compared without regard to case. The first spelling met is the one
    // shown, and the values of repeated fields are joined with "\n". For example Q1="a" and
    // q1="b\r\nc" give "Q1: a", "b", "c".
    TStringLines lines;
    std::unordered_set<std::string> listed;
    for (const TResultField& field : record.Fields) {
        const std::string name = Trim(field.Name);
        if (SameText(name, "MailMarksTo") || !listed.insert(LowerCase(name)).second) {
            continue;
        }
        std::string values;
        for (const TResultField& other : record.Fields) {
            if (SameText(Trim(other.Name), name)) {
                values += (values.empty() ? "" : "\n") + Trim(other.Value);
            }
        }
        std::string_view rest = values;
        std::string line = name + ": ";
        // Runs at least once, so a field with an empty value still yields a "Name: " line.
        while (true) {
            const std::size_t end = rest.find_first_of("\r\n");
            lines.push_back(line + std::string(rest.substr(0, end)));
            line.clear();
            if (end == std::string_view::npos) {
                break;
            }
            // CRLF counts as a single break, so it leaves no empty line.
            rest.remove_prefix(rest.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1);
        }
    }
    return lines;
}

// The recipient is checked before the store is opened, but a missing submission is reported first,
// as a usage error.
int Resend(const std::string& id, const std::string& to) {
    const TQuizSettings settings = CommandSettings();
    const TRecipientCheck check =
        CheckRecipients(to, TRecipientAllowList(settings.AllowedRecipients));
    const std::unique_ptr<TResultStore> store = OpenImported(settings);
    const std::optional<TResultRecord> record = store ? store->Find(id) : std::nullopt;
    if (!record) {
        throw EUsage("--resend '" + id + "': no such submission is stored");
    }
    if (check.Verdict != TRecipientCheck::TVerdict::Allowed) {
        throw EFailed(RecipientRefusalMessage(check));
    }
    // The fields were kept in UTF-8: the mail says so.
    TQuizSettings inUtf8 = settings;
    // Only the copy is changed; server settings and delivery still use the settings as read.
    inUtf8.Charset = "utf-8";
    const std::string student = record->Student.value_or("Student");
    const std::string quiz = record->Quiz.value_or("<none>");
    std::string score = "no message";
    // Takes the first field named ScoreMessage; without one, the score stays "no message".
    for (const TResultField& field : record->Fields) {
        if (SameText(Trim(field.Name), "ScoreMessage")) {
            score = Trim(field.Value);
            break;
        }
    }
    // A mail of its own in the spool, so an id of its own; the log names both.
    const TQuizSubmission submission{check, student,        quiz, ResentBody(*record),
                                     score, TSpool::NewId()};
    const TQuizMail quizMail = BuildQuizMail(QuizMailHeaderIn(inUtf8.Charset), submission, inUtf8);
    const TSpoolLog log = [](std::string_view line) { WriteLogLine(line); };
    for (const std::string& problem : quizMail.Problems) {
        log(problem);
    }
    TSmtpSendMail mail(nullptr);
    LoadQuizMail(quizMail, mail);
    const std::string baseDir = BaseDir();
    ApplyServerSettings(settings, baseDir, mail);
    log("Main: quiz mail " + id + ": sent again to " + ShowLogText(to) + " as quiz mail " +
        submission.Id + " (--resend)");
    // Mails only the bare addresses the check allowed, never the raw --to text.
    const TDeliveryVerdict verdict =
        DeliverQuizMail(mail, {quiz, student, check.Addresses, nullptr}, settings, baseDir, log);
    // Delivered and Spooled both end with exit 0; Lost falls through to the failure below.
    switch (verdict) {
    case TDeliveryVerdict::Delivered:
        Print(stdout, "zdmail --resend: " + id + " delivered to " + to + "\n");
        return ExitOk;
    case TDeliveryVerdict::Spooled:
        Print(stdout, "zdmail --resend: " + id + " kept in the spool for " + to +
                          " (see zdmail --list-spool)\n");
        return ExitOk;
    case TDeliveryVerdict::Lost:
        break;
    }
    throw EFailed("the mail to " + to + " was neither delivered nor spooled (see the log)");
}

} // namespace

int RunResultsCommand(const TCommandLine& command) {
    const std::string program = ExtractFileName(GetModulePath());
    // The prefix of every message, for example the program name followed by "--results".
    const std::string name = program + " " + command.Option;
    try {
        const TResultsOptions options = ParseOptions(command);
        switch (command.Action) {
        case TProgramAction::Resend:
            return Resend(command.Argument, *options.ResendTo);
        case TProgramAction::Results:
            return Results(options);
        default:
            break;
        }
        // Reached only by an action this unit does not serve.
        throw EUsage(command.Option + " is not a results command");
    } catch (const EUsage& error) {
        // A usage error prints the usage text after the reason; other errors print the reason
        // alone and give exit 1.
        Print(stderr, name + ": " + error.Message() + "\n" + UsageText(program));
        return ExitUsage;
    } catch (const std::exception& error) {
        Print(stderr, name + ": " + error.what() + "\n");
    }
    return ExitFailed;
}

} // namespace zd
