#pragma once
// What the spool's three files (the store, the delivery, the flush) share; not for other callers.

#include "app/QuizSettings.h"
#include "app/Spool.h"
#include "mail/HSmtp.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zd::spool_parts {

constexpr std::int64_t SecondsPerDay = 86400;

// <dir>/<sub>, or <dir>/<sub>/<id> when an id is given.
std::string SubPath(const std::string& dir, const char* sub, const std::string& id = {});

// The recipients as one comma-separated list, as SetMailTo takes them and the listing shows them.
std::string JoinRecipients(const std::vector<std::string>& recipients);

// One attempt at `record` (the spool file `id`, which the DSN envelope id names) with the
// settings' server; the outcome of the send.
TSmtpOutcome Attempt(const TSpoolRecord& record, const std::string& id,
                     const TQuizSettings& settings, const std::string& programDir);

// Why the server did not take the mail, in the log's words.
std::string FailureText(const TSmtpOutcome& outcome, const TQuizSettings& settings);

} // namespace zd::spool_parts
