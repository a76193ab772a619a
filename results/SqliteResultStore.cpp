// The SQLite side of the results store: one file, written by the importer of each host process
// that runs a flush, read by the commands. Many writers meet here (the flushes of a busy CGI site,
// eight exports at once), so every transaction runs under a retry that outlasts a lock.

#include "platform/Directories.h"
#include "results/ResultStore.h"
#include "results/StoreRows.h"

#include <chrono>
#include <sqlite3.h>
#include <thread>

namespace zd {

namespace {

// The busy timeout makes SQLite wait up to this many milliseconds on a lock before it returns
// BUSY. Retrying then adds its own outer loop.
constexpr int BusyTimeoutMs = 5000;
// How long a transaction is tried again while the database is locked before the batch is given
// back to its caller (whose files stay where they are).
constexpr auto LockedRetryFor = std::chrono::seconds(60);
// With LockedRetryFor, this allows at most about 3000 attempts (60 s / 20 ms), fewer when each
// attempt takes time.
constexpr auto LockedPause = std::chrono::milliseconds(20);

// Raised inside a transaction when the database is locked: the transaction is run again.
struct TLocked {};

// Every statement uses IF NOT EXISTS, so running this on each open leaves an existing file as it
// is. quiz, student, reason and address are BLOBs, compared as exact bytes. changed holds the
// Changed value of the last outcome change applied, and record holds the encoded record.
const char* const SchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS zdmail_schema(version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS results(
    id TEXT PRIMARY KEY,
    received INTEGER NOT NULL,
    quiz BLOB,
    student BLOB,
    outcome TEXT NOT NULL,
    reason BLOB NOT NULL,
    changed INTEGER NOT NULL,
    record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS results_received ON results(received, id);
CREATE INDEX IF NOT EXISTS results_quiz ON results(quiz, received);
CREATE TABLE IF NOT EXISTS result_recipients(
    id TEXT NOT NULL,
    address BLOB NOT NULL,
    PRIMARY KEY(id, address));
CREATE INDEX IF NOT EXISTS result_recipients_address ON result_recipients(address);
CREATE TABLE IF NOT EXISTS digest_claims(
    address BLOB NOT NULL,
    day TEXT NOT NULL,
    claimed INTEGER NOT NULL,
    PRIMARY KEY(address, day));
)sql";

// Extended result codes keep the primary code in the low byte, so masking catches every BUSY and
// LOCKED variant.
bool IsLocked(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Owns one prepared statement and finalizes it when destroyed. Check turns lock codes into
// TLocked, which makes the enclosing Retrying run again, and any other failure into
// EResultStoreError. Every statement is a local inside one store method.
class TStatement {
public:
    // A failure while preparing throws from Check, and a lock raises TLocked just as it does when
    // stepping.
    TStatement(sqlite3* db, const std::string& path, std::string_view sql)
        : FDb(db)
        , FPath(path) {
        const int rc =
            sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &FStmt, nullptr);
        Check(rc);
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    ~TStatement() { sqlite3_finalize(FStmt); }

    // Values stay the caller's until the statement is stepped and reset.
    void Blob(int index, std::string_view bytes) {
        // A zero length with a non-null pointer is an empty blob, not NULL.
        static const char empty = 0;
        // With SQLITE_STATIC, SQLite keeps the pointer and does not copy it. The bytes must stay
        // alive until Reset or finalization, which is also why `empty` is static.
        Check(sqlite3_bind_blob64(FStmt, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                  SQLITE_STATIC));
    }
    void OptionalBlob(int index, const std::optional<std::string>& bytes) {
        if (bytes) {
            Blob(index, *bytes);
        } else {
            Check(sqlite3_bind_null(FStmt, index));
        }
    }
    void Text(int index, std::string_view text) {
        static const char empty = 0;
        // Binding with an explicit byte length keeps embedded NUL bytes.
        Check(sqlite3_bind_text64(FStmt, index, text.empty() ? &empty : text.data(), text.size(),
                                  SQLITE_STATIC, SQLITE_UTF8));
    }
    void Int(int index, std::int64_t value) { Check(sqlite3_bind_int64(FStmt, index, value)); }

    // True while a row is there.
    bool Step() {
        const int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        // Any other code throws through Check, so the final return is only reached for a code
        // Check lets through.
        Check(rc);
        return false;
    }
    void Run() {
        while (Step()) {
        }
    }
    void Reset() {
        // Bindings are cleared as well as the statement reset. Every parameter must therefore be
        // bound again before the next run, and no pointer from the previous run stays bound.
        sqlite3_reset(FStmt);
        sqlite3_clear_bindings(FStmt);
    }

    // The view points into SQLite's memory and is valid only until the next Step, Reset or
    // finalization. A NULL column gives an empty view.
    std::string_view Column(int index) const {
        const void* data = sqlite3_column_blob(FStmt, index);
        const int size = sqlite3_column_bytes(FStmt, index);
        return data ? std::string_view(static_cast<const char*>(data),
                                       static_cast<std::size_t>(size))
                    : std::string_view();
    }
    bool IsNull(int index) const { return sqlite3_column_type(FStmt, index) == SQLITE_NULL; }
    std::int64_t ColumnInt(int index) const { return sqlite3_column_int64(FStmt, index); }

    void Check(int rc) const {
        if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
            return;
        }
        if (IsLocked(rc)) {
            throw TLocked{};
        }
        throw EResultStoreError("results store " + FPath + ": " + sqlite3_errmsg(FDb));
    }

private:
    sqlite3* FDb;
    // This is a reference to the store's FPath, so the store must outlive the statement.
    const std::string& FPath;
    sqlite3_stmt* FStmt = nullptr;
};

class TSqliteResultStore final : public TResultStore {
public:
    // The file is made private before SQLite opens it. The open flags leave out
    // SQLITE_OPEN_CREATE, so a missing file makes the open fail instead of being created with
    // SQLite's default mode.
    explicit TSqliteResultStore(std::string path)
        : FPath(std::move(path)) {
        PrepareFile();
        const int rc = sqlite3_open_v2(FPath.c_str(), &FDb,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK) {
            // FDb can be set even when the open fails. Its message is then used, and it is still
            // closed.
            const std::string reason = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc);
            sqlite3_close_v2(FDb);
            throw EResultStoreError("results store " + FPath + " cannot be opened: " + reason);
        }
        sqlite3_busy_timeout(FDb, BusyTimeoutMs);
        try {
            // Switching to WAL needs a lock, so it is retried. synchronous is a per-connection
            // setting and is not wrapped.
            Retrying([&] { Execute("PRAGMA journal_mode=WAL"); });
            // A row the importer committed is the only copy once its file is deleted: every
            // commit reaches the disk.
            Execute("PRAGMA synchronous=FULL");
            // The schema is created and its version checked in one immediate transaction. Two
            // processes opening a fresh file therefore insert only one version row between them.
            Transaction([&] { CreateSchema(); });
        } catch (...) {
            sqlite3_close_v2(FDb);
            throw;
        }
    }

    ~TSqliteResultStore() override { sqlite3_close_v2(FDb); }

    std::vector<bool> Commit(const std::vector<TResultRecord>& records,
                             const std::vector<TOutcomeChange>& changes) override {
        // Records are encoded and change ids checked before the transaction, so a format error
        // throws without taking the write lock.
        std::vector<std::string> encoded;
        encoded.reserve(records.size());
        for (const TResultRecord& record : records) {
            encoded.push_back(EncodeResultRecord(record));
        }
        for (const TOutcomeChange& change : changes) {
            if (!ValidResultId(change.Id)) {
                throw EResultFormatError("results: invalid id in an outcome change");
            }
        }
        std::vector<bool> stored;
        Transaction([&] {
            // stored is reset inside the work because a locked attempt rolls back and runs the
            // whole lambda again.
            stored.assign(changes.size(), false);
            InsertRecords(records, encoded);
            ApplyChanges(changes, stored);
        });
        return stored;
    }

    void Query(const TResultQuery& query,
               const std::function<void(TResultRecord&&)>& each) override {
        // "1=1" lets every filter be appended with AND. Parameters keep fixed numbers ?1-?5
        // whether or not earlier filters are present, so each is bound only when its filter was
        // added. Without an Outcome filter, trap rows are dropped unless IncludeTrap is set.
        std::string sql = "SELECT record, outcome, reason FROM results WHERE 1=1";
        if (query.Quiz) {
            sql += " AND quiz = ?1";
        }
        if (query.Recipient) {
            sql += " AND id IN (SELECT id FROM result_recipients WHERE address = ?2)";
        }
        if (query.Since) {
            sql += " AND received >= ?3";
        }
        if (query.Until) {
            sql += " AND received < ?4";
        }
        if (query.Outcome) {
            sql += " AND outcome = ?5";
        } else if (!query.IncludeTrap) {
            sql += " AND outcome <> 'trap'";
        }
        sql += " ORDER BY received, id";
        // Recipient addresses are stored folded, so the filter value is folded the same way before
        // it is bound.
        const std::string folded = query.Recipient ? FoldAddress(*query.Recipient) : "";
        bool delivered = false;
        Retrying([&] {
            // A lock met before the first row is waited out; after it, the rows already handed
            // on cannot be taken back.
            if (delivered) {
                throw EResultStoreError("results store " + FPath + ": locked while reading");
            }
            // The statement is prepared inside the retried work, so each attempt starts a fresh
            // read.
            TStatement select(FDb, FPath, sql);
            if (query.Quiz) {
                select.Blob(1, *query.Quiz);
            }
            if (query.Recipient) {
                select.Blob(2, folded);
            }
            if (query.Since) {
                select.Int(3, *query.Since);
            }
            if (query.Until) {
                select.Int(4, *query.Until);
            }
            if (query.Outcome) {
                select.Text(5, OutcomeName(*query.Outcome));
            }
            while (select.Step()) {
                // This is set before `each` runs, so a lock met after any row has been handed on
                // ends the query instead of repeating rows.
                delivered = true;
                each(
                    RecordOfRow(select.Column(0), select.Column(1), std::string(select.Column(2))));
            }
        });
    }

    std::optional<TResultRecord> Find(std::string_view id) override {
        std::optional<TResultRecord> found;
        // A single-row read with no explicit transaction; a lock is waited out by retrying.
        Retrying([&] {
            TStatement select(FDb, FPath,
                              "SELECT record, outcome, reason FROM results WHERE id = ?1");
            select.Text(1, id);
            if (select.Step()) {
                found =
                    RecordOfRow(select.Column(0), select.Column(1), std::string(select.Column(2)));
            }
        });
        return found;
    }

    std::int64_t DeleteReceivedBefore(std::int64_t cutoff) override {
        std::int64_t deleted = 0;
        Transaction([&] {
            // Recipient rows go first because they are found through the results rows that the
            // next statement removes.
            TStatement recipients(FDb, FPath,
                                  "DELETE FROM result_recipients WHERE id IN "
                                  "(SELECT id FROM results WHERE received < ?1)");
            recipients.Int(1, cutoff);
            recipients.Run();
            TStatement rows(FDb, FPath, "DELETE FROM results WHERE received < ?1");
            rows.Int(1, cutoff);
            rows.Run();
            // sqlite3_changes64 reports only the most recent statement, so it is read right after
            // the results DELETE and before the claims DELETE.
            deleted = sqlite3_changes64(FDb);
            // Claims are pruned by their claimed value against the same cutoff.
            TStatement claims(FDb, FPath, "DELETE FROM digest_claims WHERE claimed < ?1");
            claims.Int(1, cutoff);
            claims.Run();
        });
        return deleted;
    }

    bool ClaimDigest(std::string_view address, std::string_view day, std::int64_t now) override {
        const std::string folded = FoldAddress(address);
        bool claimed = false;
        Transaction([&] {
            TStatement insert(FDb, FPath,
                              "INSERT INTO digest_claims(address, day, claimed) VALUES(?1, ?2, ?3) "
                              "ON CONFLICT(address, day) DO NOTHING");
            insert.Blob(1, folded);
            insert.Text(2, day);
            insert.Int(3, now);
            insert.Run();
            claimed = sqlite3_changes64(FDb) == 1;
        });
        return claimed;
    }

    std::optional<std::int64_t> LastDigest(std::string_view address) override {
        const std::string folded = FoldAddress(address);
        std::optional<std::int64_t> last;
        Retrying([&] {
            TStatement select(FDb, FPath,
                              "SELECT max(claimed) FROM digest_claims WHERE address = ?1");
            select.Blob(1, folded);
            // max() over no rows still yields one row, holding NULL, so IsNull leaves `last`
            // empty.
            if (select.Step() && !select.IsNull(0)) {
                last = select.ColumnInt(0);
            }
        });
        return last;
    }

private:
    // The folder is the running user's alone (0700) and the file 0600, made before SQLite opens
    // it: SQLite would create it 0644, readable by every local user, and its -wal and -shm files
    // take the database file's mode.
    void PrepareFile() {
        const std::string dir = ExtractFileDir(FPath);
        const std::string folder = dir.empty() ? "." : dir;
        const std::string made = MakePrivateDirectory(folder);
        // An empty string from these helpers means no problem. Any text is the reason and goes
        // into the error.
        if (!made.empty()) {
            throw EResultStoreError("results store folder " + folder +
                                    " cannot be created: " + made);
        }
        const std::string fault = PrivateDirectoryFault(folder);
        if (!fault.empty()) {
            throw EResultStoreError("results store folder " + folder + " " + fault);
        }
        try {
            if (!PathEntryExists(FPath)) {
                try {
                    // A file this call just created with mode 0600 needs no mode check.
                    FileHandle::CreateNew(FPath, 0600, false);
                    return;
                } catch (const EFCreateError&) {
                    // Another process's first open made it meanwhile: check that one.
                    if (!PathEntryExists(FPath)) {
                        throw;
                    }
                }
            }
            const FileHandle file = OpenNoFollow(FPath);
            // Any group or other write bit (0022) is refused; read bits are not checked here.
            if ((file.Mode() & 0022) != 0) {
                throw EResultStoreError("results store " + FPath + " is writable by others");
            }
        } catch (const EStreamError& e) {
            throw EResultStoreError("results store " + FPath + ": " + e.Message());
        } catch (const EInOutError& e) {
            throw EResultStoreError("results store " + FPath + ": " + e.Message());
        }
    }

    void Execute(const char* sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(FDb, sql, nullptr, nullptr, &error);
        if (rc == SQLITE_OK) {
            return;
        }
        // The message is copied before sqlite3_free releases SQLite's buffer.
        const std::string reason = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        if (IsLocked(rc)) {
            throw TLocked{};
        }
        throw EResultStoreError("results store " + FPath + ": " + reason);
    }

    // Runs `work` until it gets through without meeting a lock, for LockedRetryFor at most.
    template <typename Work>
    void Retrying(Work&& work) {
        // The deadline is fixed once per call, so the whole series of attempts is bounded, not
        // each one. Only TLocked is caught, and every other exception passes straight out.
        const auto deadline = std::chrono::steady_clock::now() + LockedRetryFor;
        for (;;) {
            try {
                work();
                return;
            } catch (const TLocked&) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    throw EResultStoreError("results store " + FPath +
                                            ": the database stayed locked for a minute");
                }
                std::this_thread::sleep_for(LockedPause);
            }
        }
    }

    // `work` inside BEGIN IMMEDIATE ... COMMIT: the write lock is taken at the start, so that two
    // writers never both read and then fail to upgrade. A lock anywhere rolls it all back and
    // runs it again.
    template <typename Work>
    void Transaction(Work&& work) {
        Retrying([&] {
            // BEGIN is outside the try, so a lock on BEGIN itself is retried without a ROLLBACK. A
            // lock on COMMIT rolls back and reruns the whole work. ROLLBACK's own result is
            // ignored so that the first exception is the one that propagates.
            Execute("BEGIN IMMEDIATE");
            try {
                work();
                Execute("COMMIT");
            } catch (...) {
                sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        });
    }

    void CreateSchema() {
        Execute(SchemaSql);
        TStatement select(FDb, FPath, "SELECT max(version) FROM zdmail_schema");
        const bool hasRow = select.Step();
        // max() over an empty table gives one row holding NULL, so only a fresh file gets its
        // version row. A lower stored version is accepted as it is.
        if (!hasRow || select.IsNull(0)) {
            TStatement insert(FDb, FPath, "INSERT INTO zdmail_schema(version) VALUES(?1)");
            insert.Int(1, ResultSchemaVersion);
            insert.Run();
            return;
        }
        const std::int64_t version = select.ColumnInt(0);
        if (version > ResultSchemaVersion) {
            throw EResultStoreError("results store " + FPath + " has schema version " +
                                    std::to_string(version) + ", newer than this program's " +
                                    std::to_string(ResultSchemaVersion));
        }
    }

    void InsertRecords(const std::vector<TResultRecord>& records,
                       const std::vector<std::string>& encoded) {
        TStatement insert(FDb, FPath,
                          "INSERT INTO results(id, received, quiz, student, outcome, reason, "
                          "changed, record) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7) "
                          "ON CONFLICT(id) DO NOTHING");
        TStatement recipient(FDb, FPath,
                             "INSERT INTO result_recipients(id, address) VALUES(?1, ?2) "
                             "ON CONFLICT DO NOTHING");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TResultRecord& record = records[i];
            insert.Text(1, record.Id);
            insert.Int(2, record.Received);
            insert.OptionalBlob(3, record.Quiz);
            insert.OptionalBlob(4, record.Student);
            insert.Text(5, OutcomeName(record.Outcome));
            insert.Blob(6, record.Reason);
            insert.Blob(7, encoded[i]);
            insert.Run();
            // When the id already exists, its recipient rows are skipped too, so resending a batch
            // neither adds nor overwrites anything.
            const bool inserted = sqlite3_changes64(FDb) == 1;
            insert.Reset();
            if (!inserted) {
                continue;
            }
            for (const std::string& address : FoldedRecipients(record)) {
                recipient.Text(1, record.Id);
                recipient.Blob(2, address);
                recipient.Run();
                recipient.Reset();
            }
        }
    }

    void ApplyChanges(const std::vector<TOutcomeChange>& changes, std::vector<bool>& stored) {
        TStatement update(FDb, FPath,
                          "UPDATE results SET outcome = ?2, reason = ?3, changed = ?4 "
                          "WHERE id = ?1 AND changed <= ?4");
        TStatement exists(FDb, FPath, "SELECT 1 FROM results WHERE id = ?1");
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const TOutcomeChange& change = changes[i];
            update.Text(1, change.Id);
            update.Text(2, OutcomeName(change.Outcome));
            update.Blob(3, change.Reason);
            update.Int(4, change.Changed);
            update.Run();
            const bool updated = sqlite3_changes64(FDb) == 1;
            update.Reset();
            if (updated) {
                stored[i] = true;
                continue;
            }
            exists.Text(1, change.Id);
            // When nothing was updated, stored is true if the row exists (it already holds a newer
            // change) and false if there is no row with this id.
            stored[i] = exists.Step();
            exists.Reset();
        }
    }

    // FPath is declared before FDb, so it is initialized before the constructor body uses it for
    // PrepareFile and the open.
    std::string FPath;
    sqlite3* FDb = nullptr;
};

} // namespace

std::unique_ptr<TResultStore> OpenSqliteResultStore(const std::string& path) {
    return std::make_unique<TSqliteResultStore>(path);
}

} // namespace zd
