// The ResultsDatabase setting, and what each side checks when it opens: the SQLite file's folder
// and modes, a lock that outlasts the busy timeout, PostgreSQL's password sources and a server
// that is down.

#include "StoreSides.h"
#include "platform/Directories.h"
#include "results/Importer.h"

#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zd {
namespace {

using test::PlainRecord;
using test::TTempDir;

// A fixed receive time, in seconds since the epoch, used for every record these tests insert.
constexpr std::int64_t T0 = 1765756800;

// ParseResultsDatabase picks a side from the setting. A blank or whitespace-only value gives
// SQLite at the default path. "none" in any case gives no store. A postgres URI or a key=value
// conninfo gives PostgreSQL, with the default password file. Every refused value must come back as
// EResultStoreError.
TEST(ResultsDatabase, SettingSelectsTheSide) {
    const struct {
        const char* value;
        TResultsBackend backend;
    } accepted[] = {
        {"", TResultsBackend::SQLite},
        {"  ", TResultsBackend::SQLite},
        {"none", TResultsBackend::None},
        {"NONE", TResultsBackend::None},
        {"postgresql://zd@db.district.example/results", TResultsBackend::PostgreSQL},
        {"postgres://db.district.example:5433/results?sslmode=require",
         TResultsBackend::PostgreSQL},
        {"postgresql:///results?host=/run/pg&passfile=/etc/zdmail/pgpass",
         TResultsBackend::PostgreSQL},
        {"host=db.district.example dbname=results", TResultsBackend::PostgreSQL},
        {"host = db  dbname='my results' user=zd", TResultsBackend::PostgreSQL},
        {"dbname='it\\'s' passfile=/etc/zdmail/pgpass", TResultsBackend::PostgreSQL},
        {"host=", TResultsBackend::PostgreSQL},
    };
    // Each value is parsed with the same default SQLite path and password file. Only the fields of
    // the side that was picked are checked.
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.value);
        const TResultsDatabase database =
            ParseResultsDatabase(c.value, "/srv/zd/Results/results.sqlite", "/etc/zd/pgpw");
        EXPECT_EQ(database.Backend, c.backend);
        if (c.backend == TResultsBackend::SQLite) {
            EXPECT_EQ(database.SqlitePath, "/srv/zd/Results/results.sqlite");
        }
        if (c.backend == TResultsBackend::PostgreSQL) {
            // The conninfo is expected to equal the trimmed input, so a parsed value is kept as
            // written rather than rebuilt from its parts: "host = db  dbname='my results' user=zd"
            // keeps its inner blanks and quotes.
            EXPECT_EQ(database.Conninfo, Trim(c.value));
            EXPECT_EQ(database.PasswordFile, "/etc/zd/pgpw");
        }
    }
    // A password anywhere in the value is refused whatever its form: in a URI's user part, as a
    // query parameter, or as a key. "Password = 'secret'" shows that the key is matched without
    // regard to case or the blanks around '='.
    const struct {
        const char* value;
        const char* says;
    } refused[] = {
        {"results.sqlite", "does not parse"},
        {"sqlite:secretpath", "does not parse"},
        {"host='unterminated secret", "does not parse"},
        {"=secret", "does not parse"},
        {"host secret", "does not parse"},
        {"mysql://u@h/db", "does not parse"},
        {"postgresql://zd:secret@db/results", "password in the clear"},
        {"postgres://db/results?sslmode=require&password=secret", "password in the clear"},
        {"host=db password=secret", "password in the clear"},
        {"host=db Password = 'secret'", "password in the clear"},
    };
    // A value that parses reaches ADD_FAILURE. The message must name the reason and must not
    // contain "secret", so a refused value is never echoed where a password may sit.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.value);
        try {
            ParseResultsDatabase(c.value, "x", "");
            ADD_FAILURE() << "accepted";
        } catch (const EResultStoreError& e) {
            EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
            EXPECT_EQ(e.Message().find("secret"), std::string::npos) << e.Message();
        }
    }
    // "none" parses, but OpenResultStore refuses to open a store for it.
    EXPECT_THROW(OpenResultStore(ParseResultsDatabase("none", "x")), EResultStoreError);
}

// lstat reports a symbolic link's own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Returns the open error's message, or "opened" when the open succeeds. The opened store is
// dropped at once.
std::string OpenFailure(const std::string& path) {
    try {
        OpenSqliteResultStore(path);
    } catch (const EResultStoreError& e) {
        return e.Message();
    }
    return "opened";
}

// The store must create its folder 0700 and its file 0600, and every file in that folder must have
// no group or other bits. Each unsafe state set afterwards must then make the open fail with a
// message that names the path.
TEST(SqliteStore, FileAndFolderAreTheOwnersAlone) {
    TTempDir temp;
    const std::string dir = temp / "Results";
    const std::string path = dir + "/results.sqlite";
    ::umask(022);
    OpenSqliteResultStore(path)->Insert({PlainRecord("a", T0, "Q", "t@s")});
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    // This covers every entry in the folder, not only the database file, including any side files
    // SQLite leaves beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(ModeOf(entry.path().string()) & 077, 0u) << entry.path();
    }

    // Group write alone is enough to refuse the folder, and the message gives its mode in octal.
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    EXPECT_EQ(OpenFailure(path),
              "results store folder " + dir + " is writable by others (mode 0770)");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

    // A world-writable file is refused too. Unlike the folder's message, this one carries no mode.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(OpenFailure(path), "results store " + path + " is writable by others");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    // A folder reached through a symbolic link is refused, and the message names the link's path
    // as given.
    const std::string link = temp / "link";
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    EXPECT_EQ(OpenFailure(link + "/results.sqlite"),
              "results store folder " + link + " is a symbolic link");
    // A database file that is itself a symbolic link is refused. Only the part of the message that
    // names the path is checked.
    const std::string fileLink = dir + "/other.sqlite";
    ASSERT_EQ(::symlink(path.c_str(), fileLink.c_str()), 0);
    EXPECT_NE(OpenFailure(fileLink).find("results store " + fileLink), std::string::npos);

    // A database written by a later version of the program is left alone.
    sqlite3* db = nullptr;
    // The row is written through the SQLite library directly, with none of the store's own code.
    // The next open must refuse the file and name the version it found.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "INSERT INTO zdmail_schema(version) VALUES(2)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    EXPECT_NE(OpenFailure(path).find("schema version 2"), std::string::npos);
}

// Another process holds the write lock for longer than the busy timeout: the batch waits it out
// and nobody is told the database was locked.
TEST(SqliteStore, LockOutlastingTheBusyTimeoutIsRetried) {
    // Opening once before the fork creates the folder, file and schema, so the child opens an
    // existing database.
    TTempDir temp;
    const std::string path = temp / "Results/results.sqlite";
    OpenSqliteResultStore(path);
    // The parent blocks on this pipe until the child writes "L", which the child does only after
    // BEGIN EXCLUSIVE has succeeded. The insert below is therefore sure to meet the lock.
    int locked[2];
    ASSERT_EQ(::pipe(locked), 0);
    const pid_t holder = ::fork();
    // The child exits with 0 only when open, lock and commit all succeed, with 1 when the lock was
    // never taken, and with 2 when the commit fails. _exit skips the atexit handlers and static
    // destructors of the state copied from the parent.
    if (holder == 0) {
        sqlite3* db = nullptr;
        int code = 1;
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            (void)::write(locked[1], "L", 1);
            ::sleep(7);
            code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2;
        }
        sqlite3_close(db);
        ::_exit(code);
    }
    char byte = 0;
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    // A second store object, opened while the child still holds the exclusive lock.
    const std::unique_ptr<TResultStore> store = OpenSqliteResultStore(path);
    EXPECT_NO_THROW(store->Insert({PlainRecord("waited", T0, "Q", "t@s")}));
    EXPECT_TRUE(store->Find("waited"));
    int status = 0;
    // Reaping the child and checking that it exited with 0 shows that its lock was really held and
    // committed.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// SetUp gets a fresh database on the shared test server, or skips or fails and returns early
// through REQUIRE_STORE_SIDE. It keeps the server pointer and the database name for the tests.
class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_STORE_SIDE(address, "postgres", FTemp);
        std::string unused;
        FServer = test::TPgServer::Shared(unused);
        // The name is everything after the conninfo's last '=', so this relies on the fresh
        // conninfo ending with its dbname value.
        FDatabaseName =
            address->Database.Conninfo.substr(address->Database.Conninfo.rfind('=') + 1);
    }
    // Returns the open error's message, or "opened" when the connection succeeds.
    std::string Failure(const std::string& conninfo, const std::string& passwordFile) {
        try {
            OpenPostgresResultStore(conninfo, passwordFile);
        } catch (const EResultStoreError& e) {
            return e.Message();
        }
        return "opened";
    }
    // chmod is not subject to the umask, so it leaves the file with exactly the mode asked for,
    // whatever CreateNew's own mode handling does.
    std::string WriteFile(const std::string& name, const std::string& text, unsigned mode) {
        const std::string path = FTemp / name;
        FileHandle::CreateNew(path, mode, false).WriteAll(text);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // The temporary folder holds the password files. FServer and FDatabaseName are filled by
    // SetUp.
    TTempDir FTemp;
    test::TPgServer* FServer = nullptr;
    std::string FDatabaseName;
};

// This role needs a password. With no password file the connection fails.
TEST_F(PostgresStore, PasswordComesOnlyFromAPrivateFile) {
    const std::string conninfo = FServer->Conninfo(FDatabaseName, test::PgPasswordRole);
    EXPECT_NE(Failure(conninfo, "").find("cannot be reached"), std::string::npos);

    // Mode 0644 lets group and others read the file. The store refuses it before connecting, with
    // a message that names the mode and says what to set.
    const std::string loose = WriteFile("loose", std::string(test::PgPassword) + "\n", 0644);
    EXPECT_EQ(Failure(conninfo, loose), "results store: password file " + loose +
                                            " may be read by others (mode 0644; make it 0600)");
    // A wrong password is reported as an unreachable server, and the file's content never appears
    // in the message.
    const std::string wrong = WriteFile("wrong", "not-the-password\n", 0600);
    const std::string refused = Failure(conninfo, wrong);
    EXPECT_NE(refused.find("cannot be reached"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("not-the-password"), std::string::npos) << refused;

    // The file ends in CR LF, and the open succeeds, so both line-end bytes are dropped before the
    // password is used.
    const std::string good = WriteFile("good", std::string(test::PgPassword) + "\r\n", 0600);
    OpenPostgresResultStore(conninfo, good)->Insert({PlainRecord("pw", T0, "Q", "t@s")});

    // libpq's own passfile, named in the conninfo, as a URI.
    const std::string pgpass = WriteFile(
        "pgpass", std::string("*:*:*:") + test::PgPasswordRole + ":" + test::PgPassword + "\n",
        0600);
    // In a URI the host query parameter names the socket directory, and passfile points to a file
    // in libpq's host:port:database:user:password form with wildcards. The SQLite path given here
    // is not used on this side. Finding "pw" shows that this second route reaches the same
    // database.
    const TResultsDatabase uri =
        ParseResultsDatabase("postgresql:///" + FDatabaseName + "?host=" + FServer->SocketDir() +
                                 "&user=" + test::PgPasswordRole + "&passfile=" + pgpass,
                             "unused");
    EXPECT_TRUE(OpenResultStore(uri)->Find("pw"));
}

// A connection opened while the server is up must fail once the server stops. An import must leave
// its input file in the inbox, and a later import must take that file after the restart.
TEST_F(PostgresStore, ServerDownLosesNothing) {
    TResultsDatabase database;
    database.Backend = TResultsBackend::PostgreSQL;
    database.Conninfo = FServer->Conninfo(FDatabaseName);
    std::unique_ptr<TResultStore> open = OpenResultStore(database);
    const std::string inbox = FTemp / "inbox";
    WriteResultFile(inbox, PlainRecord("d1", T0, "Q", "t@s"));

    FServer->Stop();
    // Started again even when a check below fails, for the tests that follow.
    struct TRestart {
        test::TPgServer* Server;
        ~TRestart() {
            if (Server != nullptr) {
                Server->Start();
            }
        }
    } restart{FServer};
    // A connection opened before the stop throws on its next use instead of losing the batch.
    EXPECT_THROW(open->Insert({PlainRecord("d0", T0, "Q", "t@s")}), EResultStoreError);
    try {
        ImportResults(inbox, database);
        ADD_FAILURE() << "imported with the server down";
    } catch (const EResultStoreError& e) {
        EXPECT_NE(e.Message().find("cannot be reached"), std::string::npos) << e.Message();
    }
    // The failed import left its input in place, so nothing was lost.
    EXPECT_TRUE(std::filesystem::exists(inbox + "/d1.result"));

    FServer->Start();
    restart.Server = nullptr;
    // Exactly one record, d1, is imported once the server is back, and its file is then removed.
    EXPECT_EQ(ImportResults(inbox, database).Records, 1u);
    EXPECT_FALSE(std::filesystem::exists(inbox + "/d1.result"));
    const std::unique_ptr<TResultStore> store = OpenResultStore(database);
    EXPECT_TRUE(store->Find("d1"));
    // The insert that failed while the server was down left no record behind.
    EXPECT_FALSE(store->Find("d0"));
}

} // namespace
} // namespace zd
