#include "app/ResultsUpkeep.h"

#include "app/Paths.h"
#include "app/QuizSettings.h"
#include "app/Spool.h" // ShowLogText
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace zd {

namespace {

constexpr std::int64_t SecondsPerDay = 86400;
constexpr std::int64_t ProblemLogSeconds = 60;

// The stamp whose time says when a store problem was last logged.
std::string ProblemStamp(const std::string& folder) {
    return folder + "/store-problem";
}

// At most one line a minute about a store that cannot be used, whichever process meets it.
void LogStoreProblem(const std::string& folder, const std::string& problem, const TResultsLog& log,
                     std::int64_t now) {
    const std::string stamp = ProblemStamp(folder);
    FileTime said;
    if (GetFileTime(stamp, said) && now - said.Seconds < ProblemLogSeconds && said.Seconds <= now) {
        return;
    }
    try {
        FileHandle::CreateNew(stamp, 0600, true).TouchNow();
    } catch (const Exception&) {
        // Without a stamp every run says it again: more lines, nothing lost.
    }
    log("Main: results store: " + ShowLogText(problem) + "; the results wait in " +
        ResultsInbox(folder) + " and are stored once it can be used");
}

void LogStoreBack(const std::string& folder, const TResultsLog& log) {
    if (PathEntryExists(ProblemStamp(folder)) && DeleteFile(ProblemStamp(folder))) {
        log("Main: results store: usable again; the waiting results are stored");
    }
}

bool IsSqliteFileMissing(const TResultsDatabase& database) {
    return database.Backend == TResultsBackend::SQLite && !PathEntryExists(database.SqlitePath);
}

// ResultsKeepDays=0 keeps nothing: rows of an earlier setting go too, but no store is made.
void DeleteEverything(const TQuizSettings& settings, const std::string& baseDir, std::int64_t now) {
    if (SameText(settings.ResultsDatabase, "none")) {
        return;
    }
    const TResultsDatabase database = SettingsDatabase(settings, baseDir);
    if (!IsSqliteFileMissing(database)) {
        OpenResultStore(database)->DeleteReceivedBefore(now + 1);
    }
}

} // namespace

TResultsDatabase SettingsDatabase(const TQuizSettings& settings, const std::string& baseDir) {
    // Named even when nothing is kept, so that ResultsKeepDays=0 can empty a store kept before.
    const std::string folder = GatewayPathsFor(settings, baseDir).ResultsDir;
    return ParseResultsDatabase(settings.ResultsDatabase, folder + "/results.sqlite",
                                ResolveSettingPath(settings.ResultsPasswordFile, baseDir, {}));
}

std::unique_ptr<TResultStore> OpenSettingsStore(const TQuizSettings& settings,
                                                const std::string& baseDir) {
    return OpenResultStore(SettingsDatabase(settings, baseDir));
}

TImportReport ImportInbox(const TQuizSettings& settings, const std::string& baseDir,
                          TResultStore& store) {
    const std::string folder = ResultsFolder(settings, baseDir);
    if (folder.empty()) {
        return {};
    }
    TImportOptions options;
    // A change waits for its submission as long as the submission itself would be kept.
    options.OrphanChangeDays = settings.ResultsKeepDays;
    return ImportResults(ResultsInbox(folder), store, options);
}

void RunResultsUpkeep(const TQuizSettings& settings, const std::string& baseDir,
                      const TResultsLog& log, std::int64_t now) {
    const std::string folder = ResultsFolder(settings, baseDir);
    try {
        if (folder.empty()) {
            if (settings.ResultsKeepDays == 0) {
                DeleteEverything(settings, baseDir, now);
            }
            return;
        }
        if (!DirectoryExists(folder)) {
            return; // nothing kept yet; a flush run by root must not make it
        }
        const std::unique_ptr<TResultStore> store = OpenSettingsStore(settings, baseDir);
        ImportInbox(settings, baseDir, *store);
        store->DeleteReceivedBefore(now - settings.ResultsKeepDays * SecondsPerDay);
        LogStoreBack(folder, log);
    } catch (const std::exception& error) {
        if (folder.empty()) {
            log("Main: results store: " + ShowLogText(error.what()));
            return;
        }
        LogStoreProblem(folder, error.what(), log, now);
    }
}

} // namespace zd
