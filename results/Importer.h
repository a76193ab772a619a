#pragma once
// Moves the record files of an inbox folder (ResultRecord.h) into a store: the one way a
// submission reaches the database, run by the flush, so that no request ever waits for one.
//
// A run reads the files, commits them in one transaction, and only then deletes the files it
// committed. Inserting is idempotent, so a process killed between the commit and the clean-up
// leaves files that the next run commits again without doubling a row; importers running at once
// (several processes, several hosts on one database) neither double nor lose a row. A change whose
// submission is not stored yet stays in the folder and waits for it (for `OrphanChangeDays`, after
// which its submission can no longer come: the change is dropped).

#include "results/ResultStore.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zd {

struct TImportReport {
    std::size_t Records = 0;        // result files committed (and deleted)
    std::size_t Changes = 0;        // change files applied (and deleted)
    std::size_t WaitingChanges = 0; // change files kept: their submission is not stored yet
    std::size_t Unreadable = 0;     // files that are not records: moved into <dir>/unreadable/
};

struct TImportOptions {
    std::int64_t Now = 0;                  // UTC seconds; 0: the clock
    std::int64_t OrphanChangeDays = 30;    // how long a change waits for its submission
    std::size_t MaxBatchBytes = 64u << 20; // one transaction holds at most this much (at least
                                           // one file); the run goes on with the next batch
};

// Imports every record file in `dir` into `store`. A folder that does not exist is an empty run.
// Throws EResultStoreError (the store failed: the files stay, nothing is lost) or EInOutError (the
// folder cannot be read, or is writable by others).
TImportReport ImportResults(const std::string& dir, TResultStore& store,
                            const TImportOptions& options = {});

// Opens the store named by `database` and imports into it. Throws EResultStoreError when the
// store cannot be opened: the files stay in place, for the next run.
TImportReport ImportResults(const std::string& dir, const TResultsDatabase& database,
                            const TImportOptions& options = {});

} // namespace zd
