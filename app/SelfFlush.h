#pragma once
// Plain CGI delivers its own spool. No process of the gateway outlives a CGI request, so without
// a cron line or a timer a mail that waits in the spool would wait for ever: a request that finds
// mails due starts one detached "zdmail --flush-spool" after its own page is written, at most
// once a minute for the whole program directory. The resident server and the FastCGI program
// flush by themselves.

#include "app/QuizSettings.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zd {

// A flush starts at most this often, whatever the number of requests.
inline constexpr std::int64_t SelfFlushIntervalSeconds = 60;

// True when the spool of `settings` exists and holds a waiting mail whose next attempt is due at
// `now` (read from the files' headers alone); a mail that only its own request has tried is due
// a minute after it was kept. Never throws: a spool that cannot be read has
// nothing due for a request to act on (the flush itself would report it).
bool SpoolHasMailDue(const TQuizSettings& settings, const std::string& programDir,
                     std::int64_t now);

// Starts the flush when it is due: mails are due and no flush was started in the last minute.
// `stampPath` is the file (in Temp/) that holds the time of the last start, under whose lock the
// decision is taken, so that of many requests at once one starts it. `start` starts the flush and
// returns a word for the log (the child's id); the log line goes through `log`. Never throws:
// a flush that cannot be started leaves the mails for the next request.
void StartSpoolFlushWhenDue(const TQuizSettings& settings, const std::string& programDir,
                            const std::string& stampPath, std::int64_t now,
                            const std::function<std::string()>& start,
                            const std::function<void(const std::string&)>& log);

} // namespace zd
