#pragma once
// Where the submissions are kept: one interface, an SQLite side (the default, a file beside the
// program) and a PostgreSQL side (a district's web servers share one database). Every value goes
// to the database as a bound parameter; no SQL text is ever built from a record or a filter.
//
// Both sides create their schema when it is missing (schema version 1):
//   results(id primary key, received, quiz, student, outcome, reason, changed, record)
//   result_recipients(id, address)         the form's addresses, ASCII lower-case, for filters
//   digest_claims(address, day, claimed)   primary key (address, day)
//   zdmail_schema(version)
// `record` holds the submission's file bytes (ResultRecord.h), so that a row reads back byte for
// byte whatever it holds; outcome and reason are columns of their own because they change.
//
// SQLite: the folder is made 0700 and the file 0600 when missing; a folder or file that others may
// write, that is not the running user's, or a link is refused. WAL, full sync, a busy timeout; a
// "database is locked" is retried (the whole transaction, for up to a minute) and never reported
// as long as the retry succeeds.
// PostgreSQL: libpq is loaded (dlopen "libpq.so.5") only when a PostgreSQL store is opened, so a
// school without one needs nothing more.

#include "results/ResultRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The store cannot be opened or used: the message names the store and the reason, without any
// password. A batch that met it was not committed (nothing of it is kept).
class EResultStoreError : public Exception {
public:
    using Exception::Exception;
};

// Which submissions a query returns. Oldest first (received, then id).
struct TResultQuery {
    std::optional<std::string> Quiz;       // exactly this QuizName
    std::optional<std::string> Recipient;  // named among the recipients (ASCII case-blind)
    std::optional<std::int64_t> Since;     // received at or after (UTC seconds)
    std::optional<std::int64_t> Until;     // received before (UTC seconds)
    std::optional<TResultOutcome> Outcome; // exactly this outcome
    bool IncludeTrap = false;              // trap rows too (an Outcome of Trap implies it)
};

class TResultStore {
public:
    virtual ~TResultStore() = default;

    // In ONE transaction: inserts `records` (an id already stored is left as it is: inserting a
    // batch twice changes nothing), then applies `changes` (a change older than the row's last one
    // is ignored). Returns, for each change, whether its submission is stored (true: applied or
    // superseded; false: no such row yet, the change must wait). Throws EResultStoreError; then
    // nothing of the batch is kept.
    virtual std::vector<bool> Commit(const std::vector<TResultRecord>& records,
                                     const std::vector<TOutcomeChange>& changes) = 0;

    // Calls `each` for every matching row, oldest first, as the rows are read (the store holds no
    // copy of the result). `each` must not call the store. Throws EResultStoreError.
    virtual void Query(const TResultQuery& query,
                       const std::function<void(TResultRecord&&)>& each) = 0;
    // All matching rows at once.
    std::vector<TResultRecord> Query(const TResultQuery& query);

    // The submission `id`, with its current outcome and reason; nothing when not stored.
    virtual std::optional<TResultRecord> Find(std::string_view id) = 0;

    // Deletes the rows received before `cutoff` (UTC seconds), and digest claims of days before
    // it; returns the number of rows deleted. Throws EResultStoreError.
    virtual std::int64_t DeleteReceivedBefore(std::int64_t cutoff) = 0;

    // Claims the digest of `address` (compared ASCII case-blind) for `day` ("YYYY-MM-DD"): true for
    // exactly one caller across processes and hosts sharing the store, false for every other.
    // `now` (UTC seconds) is kept as the claim's time. Throws EResultStoreError.
    virtual bool ClaimDigest(std::string_view address, std::string_view day, std::int64_t now) = 0;
    // The time of the latest digest claim of `address`; nothing when none is kept.
    virtual std::optional<std::int64_t> LastDigest(std::string_view address) = 0;

    // Convenience forms of Commit.
    void Insert(const std::vector<TResultRecord>& records) { Commit(records, {}); }
    std::vector<bool> ApplyChanges(const std::vector<TOutcomeChange>& changes) {
        return Commit({}, changes);
    }
};

// What the ResultsDatabase setting says.
enum class TResultsBackend { None, SQLite, PostgreSQL };

struct TResultsDatabase {
    TResultsBackend Backend = TResultsBackend::None;
    std::string SqlitePath;   // SQLite: the database file
    std::string Conninfo;     // PostgreSQL: the setting's value as written (URI or key=value)
    std::string PasswordFile; // PostgreSQL: a file holding the password (0600, ours), or ""
};

// Reads the setting: "" -> SQLite at `defaultSqlitePath`; "none" (case-blind) -> None; a value
// starting "postgresql://" or "postgres://", or a libpq key/value string ("host=... dbname=...")
// -> PostgreSQL, with `passwordFile` ("" for none). Throws EResultStoreError for anything else, a
// key/value string that does not parse, and a conninfo that carries a password in the clear
// (password=..., or user:password@ in a URI): a password comes from the conninfo's own passfile
// or from `passwordFile`.
TResultsDatabase ParseResultsDatabase(std::string_view value, const std::string& defaultSqlitePath,
                                      const std::string& passwordFile = {});

// Opens the store (creating its schema when missing). Throws EResultStoreError with a clear reason
// (folder writable by others, libpq missing, server down, password file not 0600, ...); a
// TResultsDatabase of None is an error too (the caller asks first). The caller owns the store;
// one store is used by one thread at a time.
std::unique_ptr<TResultStore> OpenResultStore(const TResultsDatabase& database);

// The sides, for tests and benchmarks.
std::unique_ptr<TResultStore> OpenSqliteResultStore(const std::string& path);
std::unique_ptr<TResultStore> OpenPostgresResultStore(const std::string& conninfo,
                                                      const std::string& passwordFile);

} // namespace zd
