#pragma once
// The results store's share of every spool flush: the record files that requests left in the
// inbox are imported and rows older than ResultsKeepDays are deleted. `zdmail --flush-spool`, a
// self-flushing CGI and the once-a-minute flush of the long-running modes all run it, so no setup
// needs a timer of its own for it.
//
// A store that is locked, full, missing or down costs nothing but time: the record files stay in
// the inbox and the next run imports them; the log says so at most once a minute, across every
// process of the program (a stamp file in the results folder).

#include "app/ResultsKeep.h"
#include "results/Importer.h"
#include "results/ResultStore.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zd {

// The store these settings name (ResultsDatabase, ResultsPasswordFile relative to `baseDir`).
// Throws EResultStoreError when the setting does not parse or the store cannot be opened.
TResultsDatabase SettingsDatabase(const TQuizSettings& settings, const std::string& baseDir);
std::unique_ptr<TResultStore> OpenSettingsStore(const TQuizSettings& settings,
                                                const std::string& baseDir);

// Imports and deletes what is past its days at `now`. Does nothing when
// nothing is kept. Never throws.
void RunResultsUpkeep(const TQuizSettings& settings, const std::string& baseDir,
                      const TResultsLog& log, std::int64_t now);

// Imports the inbox into `store`; throws EResultStoreError or EInOutError. For the commands, which
// show what they find only after what waits is in.
TImportReport ImportInbox(const TQuizSettings& settings, const std::string& baseDir,
                          TResultStore& store);

} // namespace zd
