// The PostgreSQL side of the results store: a district's web servers share one database. libpq
// is bound at run time, as the mail transport binds libssl only for TLS: a school that keeps its
// results in SQLite needs no PostgreSQL library at all.
//
// Every value travels as a bound parameter in binary form (its exact bytes and length), and every
// result comes back in binary form: no SQL text is ever made from a record or a filter, and no
// byte is lost to a C string's NUL.

#include "platform/Directories.h"
#include "platform/Library.h"
#include "results/ResultStore.h"
#include "results/StoreRows.h"

#include <algorithm>
#include <libpq-fe.h>
#include <mutex>

namespace zd {

namespace {

// Implements the result store over PostgreSQL, with libpq reached through a table of function
// pointers that Api() fills once per process. TParams gathers each statement's parameters as
// binary bytes with their type oids, and TPgResult owns one PGresult and decodes its binary cells.
// Every statement goes through Exec and Checked, which turn a failure into EResultStoreError, and
// a serialization failure or deadlock into ERetryable. Transaction wraps work in BEGIN and COMMIT
// and reruns it whole on ERetryable, so any work passed to it must be able to start over. The
// constructor connects and creates the schema before any other method runs, and Commit inserts
// records in id order, then applies outcome changes in the same transaction.
#define ZD_PQ_FUNCTIONS(X)                                                                         \
    X(PQconnectdbParams)                                                                           \
    X(PQstatus)                                                                                    \
    X(PQerrorMessage)                                                                              \
    X(PQfinish)                                                                                    \
    X(PQexec)                                                                                      \
    X(PQexecParams)                                                                                \
    X(PQsendQueryParams)                                                                           \
    X(PQsetSingleRowMode)                                                                          \
    X(PQgetResult)                                                                                 \
    X(PQresultStatus)                                                                              \
    X(PQresultErrorField)                                                                          \
    X(PQresultErrorMessage)                                                                        \
    X(PQntuples)                                                                                   \
    X(PQgetvalue)                                                                                  \
    X(PQgetlength)                                                                                 \
    X(PQgetisnull)                                                                                 \
    X(PQcmdTuples)                                                                                 \
    X(PQclear)

// One pointer member per name in ZD_PQ_FUNCTIONS, typed from libpq's own declaration, so a call
// through it is checked against the header's signature. Library keeps the shared object loaded,
// and with it the pointers valid.
struct TPqApi {
    TLibrary Library;
#define ZD_PQ_MEMBER(name) decltype(&::name) name = nullptr;
    ZD_PQ_FUNCTIONS(ZD_PQ_MEMBER)
#undef ZD_PQ_MEMBER
};

// libpq, loaded the first time a PostgreSQL store is opened and kept for the process's life.
const TPqApi& Api() {
    // These statics live for the whole process. A load failure is stored in `failure` rather than
    // thrown inside call_once, so every later call throws the same message instead of trying the
    // load again.
    static TPqApi api;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            api.Library = TLibrary::Load("libpq.so.5");
        } catch (const Exception& e) {
            failure = "ResultsDatabase names PostgreSQL, but libpq cannot be loaded (install "
                      "libpq5): " +
                      e.Message();
            return;
        }
// Binds each listed symbol. Only the first missing one is named in `failure`, but all are looked
// up.
#define ZD_PQ_BIND(name)                                                                           \
    api.name = reinterpret_cast<decltype(&::name)>(api.Library.Symbol(#name));                     \
    if (api.name == nullptr && failure.empty()) {                                                  \
        failure = "libpq.so.5 lacks " #name;                                                       \
    }
        ZD_PQ_FUNCTIONS(ZD_PQ_BIND)
#undef ZD_PQ_BIND
    });
    // Runs on every call, not only the first, so no caller ever gets a table with null pointers.
    if (!failure.empty()) {
        throw EResultStoreError("results store: " + failure);
    }
    return api;
}

// PostgreSQL's built-in type oids for bytea, int8 and text. Parameters declare them explicitly, so
// the server never has to guess a binary value's type.
constexpr Oid ByteaOid = 17;
constexpr Oid Int8Oid = 20;
constexpr Oid TextOid = 25;
constexpr int BinaryFormat = 1;
// How many times Transaction runs its work before it lets an ERetryable escape to the caller.
constexpr int TransactionAttempts = 10;
// Rows per INSERT statement: one round trip carries many rows (PostgreSQL allows 65535
// parameters to a statement).
constexpr std::size_t RowsPerInsert = 500;
// One key that every host's schema creation takes, so that two first opens do not race.
constexpr const char* SchemaLockSql = "SELECT pg_advisory_xact_lock(7235001026)";

// Sent in one PQexec call, which accepts several statements. Every statement is IF NOT EXISTS, so
// each open may run it again. Deleting a results row takes its result_recipients rows with it.
const char* const SchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS zdmail_schema(version integer NOT NULL);
CREATE TABLE IF NOT EXISTS results(
    id text PRIMARY KEY,
    received bigint NOT NULL,
    quiz bytea,
    student bytea,
    outcome text NOT NULL,
    reason bytea NOT NULL,
    changed bigint NOT NULL,
    record bytea NOT NULL);
CREATE INDEX IF NOT EXISTS results_received ON results(received, id);
CREATE INDEX IF NOT EXISTS results_quiz ON results(quiz, received);
CREATE TABLE IF NOT EXISTS result_recipients(
    id text NOT NULL REFERENCES results(id) ON DELETE CASCADE,
    address bytea NOT NULL,
    PRIMARY KEY(id, address));
CREATE INDEX IF NOT EXISTS result_recipients_address ON result_recipients(address);
CREATE TABLE IF NOT EXISTS digest_claims(
    address bytea NOT NULL,
    day text NOT NULL,
    claimed bigint NOT NULL,
    PRIMARY KEY(address, day));
)sql";

// The parameters of one statement, each as its bytes in binary form.
class TParams {
public:
    // Text and Bytes send the same bytes unchanged; they differ only in the declared type.
    void Bytes(std::string_view bytes) { Add(std::string(bytes), ByteaOid, false); }
    // A missing value is still added, so the $n numbering stays aligned. Its bytes are empty, and
    // Arrays passes a null pointer for it, which libpq sends as SQL NULL.
    void OptionalBytes(const std::optional<std::string>& bytes) {
        Add(bytes.value_or(std::string()), ByteaOid, !bytes);
    }
    void Text(std::string_view text) { Add(std::string(text), TextOid, false); }
    // Writes the value as 8 big-endian bytes, the binary form of int8. For example, 86400 becomes
    // 00 00 00 00 00 01 51 80, and -1 becomes eight ff bytes through the unsigned cast.
    void Int(std::int64_t value) {
        std::string bytes(8, '\0');
        auto bits = static_cast<std::uint64_t>(value);
        for (int i = 7; i >= 0; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
            bits >>= 8;
        }
        Add(std::move(bytes), Int8Oid, false);
    }
    // "$n" of the parameter added last.
    std::string Last() const { return "$" + std::to_string(FValues.size()); }
    std::size_t Count() const { return FValues.size(); }

    // The arrays libpq takes; valid while this object is unchanged.
    void Arrays(std::vector<const char*>& values, std::vector<int>& lengths,
                std::vector<int>& formats) const {
        // The pointers point into FValues' strings, so adding another parameter may move them.
        // Arrays must therefore be called after the last Add and before the call that uses them.
        values.clear();
        lengths.clear();
        formats.assign(FValues.size(), BinaryFormat);
        for (std::size_t i = 0; i < FValues.size(); ++i) {
            values.push_back(FNull[i] ? nullptr : FValues[i].data());
            lengths.push_back(static_cast<int>(FValues[i].size()));
        }
    }
    const Oid* Types() const { return FTypes.data(); }

private:
    // The three vectors grow together, so index i of each describes parameter $(i+1).
    void Add(std::string bytes, Oid type, bool isNull) {
        FValues.push_back(std::move(bytes));
        FTypes.push_back(type);
        FNull.push_back(isNull);
    }
    std::vector<std::string> FValues;
    std::vector<Oid> FTypes;
    std::vector<bool> FNull;
};

// Owns one PGresult, which it clears on destruction. It can be moved but not copied, so each
// result is cleared exactly once.
class TPgResult {
public:
    explicit TPgResult(PGresult* result)
        : FResult(result) {}
    TPgResult(TPgResult&& other) noexcept
        : FResult(other.FResult) {
        other.FResult = nullptr;
    }
    TPgResult(const TPgResult&) = delete;
    TPgResult& operator=(const TPgResult&) = delete;
    // A moved-from object holds null, which PQclear accepts.
    ~TPgResult() { Api().PQclear(FResult); }
    PGresult* Get() const { return FResult; }
    int Rows() const { return Api().PQntuples(FResult); }
    std::string_view Value(int row, int column) const {
        return {Api().PQgetvalue(FResult, row, column),
                static_cast<std::size_t>(Api().PQgetlength(FResult, row, column))};
    }
    bool IsNull(int row, int column) const { return Api().PQgetisnull(FResult, row, column) != 0; }
    // Reverses TParams::Int by folding the cell's bytes big-endian. This is right only for
    // binary-format int8 cells, which the parameterized Exec always asks for.
    std::int64_t Int(int row, int column) const {
        const std::string_view bytes = Value(row, column);
        std::uint64_t bits = 0;
        for (const char c : bytes) {
            bits = bits << 8 | static_cast<unsigned char>(c);
        }
        return static_cast<std::int64_t>(bits);
    }
    // The five-character SQLSTATE code of a failed result, or an empty string when the result has
    // none.
    std::string SqlState() const {
        const char* state = Api().PQresultErrorField(FResult, PG_DIAG_SQLSTATE);
        return state ? state : "";
    }

private:
    PGresult* FResult;
};

// A failure worth running the transaction again for: a serialization failure or a deadlock,
// which PostgreSQL resolves by aborting one of the parties.
class ERetryable : public EResultStoreError {
public:
    using EResultStoreError::EResultStoreError;
};

// Drops only trailing newlines, carriage returns and spaces, such as the newline libpq ends its
// error messages with.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The password in `path`: its first line. The file must be the running user's own secret (no
// access for group or others), as a PasswordFile for the mail server must be.
std::string ReadPasswordFile(const std::string& path) {
    try {
        FileHandle file = OpenNoFollow(path);
        const unsigned mode = file.Mode();
        // Any group or other permission bit fails the check. For example, 0640 gives 0640 & 077 =
        // 040, which is rejected, while 0600 passes.
        if ((mode & 077) != 0) {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%04o", mode);
            throw EResultStoreError("results store: password file " + path +
                                    " may be read by others (mode " + octal + "; make it 0600)");
        }
        const std::string text = file.ReadAll();
        // With no newline, find returns npos, and substr takes the whole text. A first line of
        // only whitespace is empty after trimming and is rejected.
        std::string password = Trimmed(text.substr(0, text.find('\n')));
        if (password.empty()) {
            throw EResultStoreError("results store: password file " + path + " is empty");
        }
        return password;
    } catch (const EStreamError& e) {
        throw EResultStoreError("results store: password file: " + e.Message());
    } catch (const EInOutError& e) {
        throw EResultStoreError("results store: password file: " + e.Message());
    }
}

class TPostgresResultStore final : public TResultStore {
public:
    // Connects, then makes sure the schema exists and is not newer than this program's. On any
    // failure the connection is finished before the exception leaves, since the destructor will
    // not run for an object that was never constructed.
    TPostgresResultStore(const std::string& conninfo, const std::string& passwordFile) {
        const TPqApi& api = Api();
        const std::string password = passwordFile.empty() ? "" : ReadPasswordFile(passwordFile);
        // Keywords are taken in order, a later one overriding an earlier: the conninfo may set its
        // own connect_timeout, and a password can only come from the file.
        std::vector<const char*> keys = {"connect_timeout", "fallback_application_name", "dbname"};
        std::vector<const char*> values = {"10", "zdmail", conninfo.c_str()};
        if (!password.empty()) {
            keys.push_back("password");
            values.push_back(password.c_str());
        }
        // PQconnectdbParams reads both arrays up to their first null entry.
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // expand_dbname = 1 lets the dbname value be a whole conninfo string, whose settings take
        // the place of the earlier entries. The password, which comes later, overrides any the
        // conninfo sets.
        FConn = api.PQconnectdbParams(keys.data(), values.data(), 1);
        // A null connection means libpq could not even allocate one. PQfinish accepts null.
        if (FConn == nullptr || api.PQstatus(FConn) != CONNECTION_OK) {
            const std::string reason =
                FConn ? Trimmed(api.PQerrorMessage(FConn)) : std::string("out of memory");
            api.PQfinish(FConn);
            throw EResultStoreError("results store (PostgreSQL) cannot be reached: " + reason);
        }
        try {
            // The schema's "already exists, skipping" notices would land on standard error, which
            // a web server keeps in its error log.
            Exec("SET client_min_messages = warning");
            // The advisory lock is transaction-scoped, so it is released at COMMIT or ROLLBACK. A
            // concurrent first open waits for it and then finds the tables and the version row
            // already there.
            Transaction([&] {
                Exec(SchemaLockSql);
                Exec(SchemaSql);
                CheckSchemaVersion();
            });
        } catch (...) {
            api.PQfinish(FConn);
            throw;
        }
    }

    ~TPostgresResultStore() override { Api().PQfinish(FConn); }

    // Returns one flag per change, in the order of `changes`: true when the change's row exists,
    // whether this change or a later one set its outcome. A change that gets false is left for a
    // later run.
    std::vector<bool> Commit(const std::vector<TResultRecord>& records,
                             const std::vector<TOutcomeChange>& changes) override {
        // The same order in every importer, so that two batches sharing ids lock them alike.
        std::vector<const TResultRecord*> sorted;
        for (const TResultRecord& record : records) {
            sorted.push_back(&record);
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->Id < b->Id; });
        // `encoded` is indexed in step with `sorted`, so InsertChunk can pair each record with its
        // encoding by position.
        std::vector<std::string> encoded;
        for (const TResultRecord* record : sorted) {
            encoded.push_back(EncodeResultRecord(*record));
        }
        // Ids are checked before the transaction starts, so a bad change rejects the whole batch
        // without touching the database.
        for (const TOutcomeChange& change : changes) {
            if (!ValidResultId(change.Id)) {
                throw EResultFormatError("results: invalid id in an outcome change");
            }
        }
        std::vector<bool> stored;
        Transaction([&] {
            // Reset inside the work, because a retried attempt must not keep flags set by an
            // attempt that was rolled back.
            stored.assign(changes.size(), false);
            // Example: 1200 records make chunks [0,500), [500,1000) and [1000,1200). At seven
            // parameters a row, a chunk of 500 binds 3500 parameters.
            for (std::size_t from = 0; from < sorted.size(); from += RowsPerInsert) {
                InsertChunk(sorted, encoded, from, std::min(sorted.size(), from + RowsPerInsert));
            }
            ApplyChanges(changes, stored);
        });
        return stored;
    }

    void Query(const TResultQuery& query,
               const std::function<void(TResultRecord&&)>& each) override {
        TParams params;
        // Each filter appends a fixed fragment whose only variable part is a $n placeholder.
        // "WHERE true" lets every fragment start with AND.
        std::string sql = "SELECT record, outcome, reason FROM results WHERE true";
        if (query.Quiz) {
            params.Bytes(*query.Quiz);
            sql += " AND quiz = " + params.Last();
        }
        if (query.Recipient) {
            params.Bytes(FoldAddress(*query.Recipient));
            sql += " AND id IN (SELECT id FROM result_recipients WHERE address = " + params.Last() +
                   ")";
        }
        if (query.Since) {
            params.Int(*query.Since);
            sql += " AND received >= " + params.Last();
        }
        if (query.Until) {
            params.Int(*query.Until);
            sql += " AND received < " + params.Last();
        }
        if (query.Outcome) {
            params.Text(OutcomeName(*query.Outcome));
            sql += " AND outcome = " + params.Last();
        } else if (!query.IncludeTrap) {
            // Without an explicit Outcome, trap rows are left out unless IncludeTrap asks for
            // them.
            sql += " AND outcome <> 'trap'";
        }
        sql += " ORDER BY received, id";
        // In single-row mode, each result holds exactly one row, so every cell is read at row 0.
        Stream(sql, params, [&](const TPgResult& row) {
            each(RecordOfRow(row.Value(0, 0), row.Value(0, 1), std::string(row.Value(0, 2))));
        });
    }

    // The id is bound as text to match the text primary key. With no matching row, Find returns
    // nullopt.
    std::optional<TResultRecord> Find(std::string_view id) override {
        TParams params;
        params.Text(id);
        const TPgResult result =
            Exec("SELECT record, outcome, reason FROM results WHERE id = $1", params);
        if (result.Rows() == 0) {
            return std::nullopt;
        }
        return RecordOfRow(result.Value(0, 0), result.Value(0, 1), std::string(result.Value(0, 2)));
    }

    std::int64_t DeleteReceivedBefore(std::int64_t cutoff) override {
        std::int64_t deleted = 0;
        Transaction([&] {
            TParams params;
            params.Int(cutoff);
            // The recipients go with their rows (ON DELETE CASCADE).
            deleted = RowCount(Exec("DELETE FROM results WHERE received < $1", params));
            // Reuses the same $1 cutoff, so digest claims made before it go in the same
            // transaction as the results.
            Exec("DELETE FROM digest_claims WHERE claimed < $1", params);
        });
        return deleted;
    }

    // ON CONFLICT DO NOTHING inserts only the first claim for an (address, day) pair. So across
    // every host sharing the database, exactly one caller sees a count of 1 and true.
    bool ClaimDigest(std::string_view address, std::string_view day, std::int64_t now) override {
        TParams params;
        params.Bytes(FoldAddress(address));
        params.Text(day);
        params.Int(now);
        return RowCount(Exec("INSERT INTO digest_claims(address, day, claimed) "
                             "VALUES($1, $2, $3) ON CONFLICT (address, day) DO NOTHING",
                             params)) == 1;
    }

    std::optional<std::int64_t> LastDigest(std::string_view address) override {
        TParams params;
        params.Bytes(FoldAddress(address));
        const TPgResult result =
            Exec("SELECT max(claimed) FROM digest_claims WHERE address = $1", params);
        // max over no rows still yields one row, holding NULL. The row-count check covers only an
        // empty result.
        if (result.Rows() == 0 || result.IsNull(0, 0)) {
            return std::nullopt;
        }
        return result.Int(0, 0);
    }

private:
    // PQexec with no parameters returns text-format cells, unlike the parameterized overload
    // below.
    TPgResult Exec(const char* sql) { return Checked(Api().PQexec(FConn, sql)); }

    // Results are requested in binary format, so integer cells must be decoded with
    // TPgResult::Int.
    TPgResult Exec(const std::string& sql, const TParams& params) {
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        params.Arrays(values, lengths, formats);
        return Checked(Api().PQexecParams(FConn, sql.c_str(), static_cast<int>(params.Count()),
                                          params.Types(), values.data(), lengths.data(),
                                          formats.data(), BinaryFormat));
    }

    // Rows one at a time (single-row mode), so that a large export is never held whole here.
    template <typename Row>
    void Stream(const std::string& sql, const TParams& params, Row&& row) {
        const TPqApi& api = Api();
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        params.Arrays(values, lengths, formats);
        if (api.PQsendQueryParams(FConn, sql.c_str(), static_cast<int>(params.Count()),
                                  params.Types(), values.data(), lengths.data(), formats.data(),
                                  BinaryFormat) == 0) {
            throw Failure("query", Trimmed(api.PQerrorMessage(FConn)));
        }
        // Single-row mode must be set right after the send, before the first PQgetResult, for it
        // to take effect.
        api.PQsetSingleRowMode(FConn);
        std::string failure;
        // The loop runs until PQgetResult returns null, even after a failure. Libpq allows no new
        // command while results are pending, so the connection is usable again once the loop ends.
        while (PGresult* raw = api.PQgetResult(FConn)) {
            const TPgResult result(raw);
            const ExecStatusType status = api.PQresultStatus(raw);
            // Only the first failure is kept. Rows after a callback throws are read and discarded.
            if (status == PGRES_SINGLE_TUPLE && failure.empty()) {
                try {
                    row(result);
                } catch (const std::exception& e) {
                    failure = e.what(); // the rest is drained, so the connection stays usable
                }
            } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
                       failure.empty()) {
                failure =
                    "results store (PostgreSQL): query: " + Trimmed(api.PQresultErrorMessage(raw));
            }
        }
        if (!failure.empty()) {
            throw EResultStoreError(failure);
        }
    }

    // PQcmdTuples gives an empty string for commands that report no row count, and those count as
    // 0.
    static std::int64_t RowCount(const TPgResult& result) {
        const char* count = Api().PQcmdTuples(result.Get());
        return count && *count ? std::stoll(count) : 0;
    }

    EResultStoreError Failure(const char* what, const std::string& reason) const {
        return EResultStoreError(std::string("results store (PostgreSQL): ") + what + ": " +
                                 reason);
    }

    // A null result, which PQexec returns when it cannot even make one, reaches the failure path:
    // PQresultStatus reports null as a fatal error, and the message is taken from the connection.
    TPgResult Checked(PGresult* raw) {
        TPgResult result(raw);
        const ExecStatusType status = Api().PQresultStatus(raw);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return result;
        }
        const std::string reason =
            Trimmed(raw ? Api().PQresultErrorMessage(raw) : Api().PQerrorMessage(FConn));
        const std::string state = raw ? result.SqlState() : "";
        // 40001 is serialization_failure and 40P01 is deadlock_detected. These are the only states
        // Transaction retries.
        if (state == "40001" || state == "40P01") {
            throw ERetryable("results store (PostgreSQL): " + reason);
        }
        throw Failure("statement failed", reason);
    }

    template <typename Work>
    void Transaction(Work&& work) {
        // Each attempt begins a new transaction. Any failure rolls back first, so the connection
        // is never left inside a failed transaction.
        for (int attempt = 1;; ++attempt) {
            try {
                Exec("BEGIN");
                work();
                Exec("COMMIT");
                return;
            } catch (const ERetryable&) {
                Rollback();
                // On the tenth retryable failure, the ERetryable itself is rethrown. Callers see
                // it as EResultStoreError.
                if (attempt == TransactionAttempts) {
                    throw;
                }
            } catch (...) {
                Rollback();
                throw;
            }
        }
    }

    // Skipped when the connection is lost, since there is no transaction left on the server to
    // roll back. The result of ROLLBACK is cleared and otherwise ignored.
    void Rollback() noexcept {
        if (Api().PQstatus(FConn) == CONNECTION_OK) {
            Api().PQclear(Api().PQexec(FConn, "ROLLBACK"));
        }
    }

    void CheckSchemaVersion() {
        // No row or NULL means an empty zdmail_schema table, so this open records the program's
        // version. This runs under the schema lock, so only one opener inserts it.
        const TPgResult result = Exec("SELECT max(version)::bigint FROM zdmail_schema");
        if (result.Rows() == 0 || result.IsNull(0, 0)) {
            TParams params;
            params.Int(ResultSchemaVersion);
            Exec("INSERT INTO zdmail_schema(version) VALUES($1::bigint)", params);
            return;
        }
        // Text result here: PQexec returns text.
        const std::int64_t version = std::stoll(std::string(result.Value(0, 0)));
        // An older stored version is accepted as it is; only a newer one stops the open.
        if (version > ResultSchemaVersion) {
            throw EResultStoreError("results store (PostgreSQL) has schema version " +
                                    std::to_string(version) + ", newer than this program's " +
                                    std::to_string(ResultSchemaVersion));
        }
    }

    // Inserts records[from, to) in one statement, then inserts recipients only for the rows that
    // statement actually added.
    void InsertChunk(const std::vector<const TResultRecord*>& records,
                     const std::vector<std::string>& encoded, std::size_t from, std::size_t to) {
        TParams params;
        std::string sql = "INSERT INTO results(id, received, quiz, student, outcome, reason, "
                          "changed, record) VALUES ";
        // Each row binds seven parameters. The changed column is the literal 0, so any later
        // outcome change, whose time is at least 0, passes the update's changed <= check.
        for (std::size_t i = from; i < to; ++i) {
            const TResultRecord& record = *records[i];
            sql += i > from ? ",(" : "(";
            params.Text(record.Id);
            sql += params.Last() + ",";
            params.Int(record.Received);
            sql += params.Last() + ",";
            params.OptionalBytes(record.Quiz);
            sql += params.Last() + ",";
            params.OptionalBytes(record.Student);
            sql += params.Last() + ",";
            params.Text(OutcomeName(record.Outcome));
            sql += params.Last() + ",";
            params.Bytes(record.Reason);
            sql += params.Last() + ",0,";
            params.Bytes(encoded[i]);
            sql += params.Last() + ")";
        }
        // Ids that already exist are skipped, not rejected. RETURNING lists only the ids inserted
        // now, which is what makes importing the same file again harmless.
        sql += " ON CONFLICT (id) DO NOTHING RETURNING id";
        const TPgResult inserted = Exec(sql, params);
        std::vector<std::string> ids;
        for (int row = 0; row < inserted.Rows(); ++row) {
            ids.emplace_back(inserted.Value(row, 0));
        }
        // Sorted so that each record's id can be looked up with binary_search below.
        std::sort(ids.begin(), ids.end());
        TParams recipients;
        std::string recipientSql = "INSERT INTO result_recipients(id, address) VALUES ";
        for (std::size_t i = from; i < to; ++i) {
            const TResultRecord& record = *records[i];
            if (!std::binary_search(ids.begin(), ids.end(), record.Id)) {
                continue; // stored before: its recipients are too
            }
            for (const std::string& address : FoldedRecipients(record)) {
                recipientSql += recipients.Count() > 0 ? ",(" : "(";
                recipients.Text(record.Id);
                recipientSql += recipients.Last() + ",";
                recipients.Bytes(address);
                recipientSql += recipients.Last() + ")";
                // Two parameters per recipient, so this flushes after every 500 recipients and
                // keeps each statement at 1000 parameters.
                if (recipients.Count() >= 2 * RowsPerInsert) {
                    FlushRecipients(recipientSql, recipients);
                }
            }
        }
        // Sends whatever remains. With nothing pending, FlushRecipients only resets.
        FlushRecipients(recipientSql, recipients);
    }

    // Executes the pending statement, if it holds any parameters, and always resets both the SQL
    // and the parameters for the next group.
    void FlushRecipients(std::string& sql, TParams& params) {
        if (params.Count() > 0) {
            Exec(sql + " ON CONFLICT DO NOTHING", params);
        }
        sql = "INSERT INTO result_recipients(id, address) VALUES ";
        params = TParams();
    }

    // Each change is one statement, run inside Commit's transaction, after that batch's inserts.
    // So a change can find a record from the same batch.
    void ApplyChanges(const std::vector<TOutcomeChange>& changes, std::vector<bool>& stored) {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const TOutcomeChange& change = changes[i];
            TParams params;
            params.Text(change.Id);
            params.Text(OutcomeName(change.Outcome));
            params.Bytes(change.Reason);
            params.Int(change.Changed);
            // Applies only when the stored change time is not later than this one. For example,
            // stored 100 and change 90 updates nothing, so an older change never overwrites a
            // newer one.
            if (RowCount(Exec("UPDATE results SET outcome = $2, reason = $3, changed = $4 "
                              "WHERE id = $1 AND changed <= $4",
                              params)) == 1) {
                stored[i] = true;
                continue;
            }
            // No update happened, so existence decides the flag: a row with a newer change counts
            // as done, and a missing row means the submission is still awaited.
            TParams id;
            id.Text(change.Id);
            stored[i] = Exec("SELECT 1 FROM results WHERE id = $1", id).Rows() > 0;
        }
    }

    PGconn* FConn = nullptr;
};

} // namespace

// The constructor throws EResultStoreError when libpq, the password file, the connection or the
// schema fails, so no half-open store is ever returned.
std::unique_ptr<TResultStore> OpenPostgresResultStore(const std::string& conninfo,
                                                      const std::string& passwordFile) {
    return std::make_unique<TPostgresResultStore>(conninfo, passwordFile);
}

} // namespace zd
