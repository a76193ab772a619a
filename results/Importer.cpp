#include "results/Importer.h"

#include "platform/Directories.h"

#include <algorithm>
#include <chrono>

namespace zd {

namespace {

constexpr std::string_view ResultSuffix = ".result";
constexpr std::string_view ChangeSuffix = ".change";
constexpr const char* UnreadableFolder = "unreadable";
constexpr std::int64_t SecondsPerDay = 86400;

struct TInboxFiles {
    std::vector<std::string> Results;
    std::vector<std::string> Changes;
    bool Empty() const { return Results.empty() && Changes.empty(); }
};

// The record files in `dir`; nothing when the folder does not exist. Throws EInOutError when it
// cannot be read or others may write it (they could plant submissions).
TInboxFiles ListInbox(const std::string& dir) {
    TInboxFiles files;
    if (!PathEntryExists(dir)) {
        return files;
    }
    const std::string fault = PrivateDirectoryFault(dir);
    if (!fault.empty()) {
        throw EInOutError("results: folder " + dir + " " + fault);
    }
    for (std::string& name : ListDirectory(dir)) {
        if (name.ends_with(ResultSuffix)) {
            files.Results.push_back(std::move(name));
        } else if (name.ends_with(ChangeSuffix)) {
            files.Changes.push_back(std::move(name));
        }
    }
    // Spool ids begin with their time: oldest first, so a bounded batch takes the oldest.
    std::sort(files.Results.begin(), files.Results.end());
    std::sort(files.Changes.begin(), files.Changes.end());
    return files;
}

// One transaction's worth of files, read and decoded.
struct TBatch {
    std::vector<std::string> ResultNames;
    std::vector<TResultRecord> Records;
    std::vector<std::string> ChangeNames;
    std::vector<TOutcomeChange> Changes;
    std::size_t Bytes = 0;
    bool Empty() const { return ResultNames.empty() && ChangeNames.empty(); }
};

class TImportRun {
public:
    TImportRun(const std::string& dir, TResultStore& store, const TImportOptions& options)
        : FDir(dir)
        , FStore(store)
        , FOptions(options)
        , FNow(options.Now != 0 ? options.Now
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()) {}

    TImportReport Run(const TInboxFiles& files) {
        // Records before changes, so that a change finds the submission committed in an earlier
        // batch of the same run.
        for (const std::string& name : files.Results) {
            AddFile(name, true);
        }
        for (const std::string& name : files.Changes) {
            AddFile(name, false);
        }
        CommitBatch();
        return FReport;
    }

private:
    std::string PathOf(const std::string& name) const { return FDir + "/" + name; }

    void AddFile(const std::string& name, bool isResult) {
        std::string bytes;
        try {
            bytes = ReadFileText(PathOf(name));
        } catch (const EStreamError&) {
            // Another importer committed and deleted it meanwhile; anything else stays for the
            // next run.
            return;
        } catch (const EInOutError&) {
            return;
        }
        if (!FBatch.Empty() && FBatch.Bytes + bytes.size() > FOptions.MaxBatchBytes) {
            CommitBatch();
        }
        try {
            if (isResult) {
                FBatch.Records.push_back(DecodeResultRecord(bytes));
                FBatch.ResultNames.push_back(name);
            } else {
                FBatch.Changes.push_back(DecodeOutcomeChange(bytes));
                FBatch.ChangeNames.push_back(name);
            }
            FBatch.Bytes += bytes.size();
        } catch (const EResultFormatError&) {
            SetAside(name);
        }
    }

    // A file that is not a record is kept for a person to look at, out of the importer's way.
    void SetAside(const std::string& name) {
        const std::string folder = PathOf(UnreadableFolder);
        if (MakePrivateDirectory(folder).empty()) {
            try {
                RenamePath(PathOf(name), folder + "/" + name);
                ++FReport.Unreadable;
            } catch (const EInOutError&) {
            }
        }
    }

    void CommitBatch() {
        if (FBatch.Empty()) {
            return;
        }
        const std::vector<bool> stored = FStore.Commit(FBatch.Records, FBatch.Changes);
        // Only now, with the rows committed, may the files go.
        for (const std::string& name : FBatch.ResultNames) {
            DeleteFile(PathOf(name));
            ++FReport.Records;
        }
        for (std::size_t i = 0; i < FBatch.ChangeNames.size(); ++i) {
            if (stored[i]) {
                DeleteFile(PathOf(FBatch.ChangeNames[i]));
                ++FReport.Changes;
            } else if (IsPastWaiting(FBatch.Changes[i])) {
                DeleteFile(PathOf(FBatch.ChangeNames[i]));
            } else {
                ++FReport.WaitingChanges;
            }
        }
        FBatch = TBatch();
    }

    // A change whose submission has not come in this long never will (it was never written, or
    // retention has already deleted it).
    bool IsPastWaiting(const TOutcomeChange& change) const {
        return FNow - change.Changed > FOptions.OrphanChangeDays * SecondsPerDay;
    }

    const std::string& FDir;
    TResultStore& FStore;
    const TImportOptions& FOptions;
    const std::int64_t FNow;
    TBatch FBatch;
    TImportReport FReport;
};

} // namespace

TImportReport ImportResults(const std::string& dir, TResultStore& store,
                            const TImportOptions& options) {
    const TInboxFiles files = ListInbox(dir);
    return TImportRun(dir, store, options).Run(files);
}

TImportReport ImportResults(const std::string& dir, const TResultsDatabase& database,
                            const TImportOptions& options) {
    const TInboxFiles files = ListInbox(dir);
    if (files.Empty()) {
        return {}; // no store opened: a flush with nothing to import costs no database
    }
    const std::unique_ptr<TResultStore> store = OpenResultStore(database);
    return TImportRun(dir, *store, options).Run(files);
}

} // namespace zd
