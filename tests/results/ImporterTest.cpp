// The importer against real stores: files in, rows out, exactly once, whatever dies when.

#include "results/Importer.h"

#include "StoreSides.h"
#include "platform/Directories.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zd {
namespace {

using test::PlainRecord;
using test::TTempDir;

// Fixed base time for every record, change and import; offsets from it set the order and age of
// each item.
constexpr std::int64_t T0 = 1765756800;

// Names of the folder's entries sorted, so comparisons do not depend on directory order.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Import options with a fixed clock. The default batch limit, 64u << 20, is 67108864 bytes, large
// enough that these tests' files fit one batch.
TImportOptions At(std::int64_t now, std::size_t maxBatchBytes = 64u << 20) {
    TImportOptions options;
    options.Now = now;
    options.MaxBatchBytes = maxBatchBytes;
    return options;
}

// Query with IncludeTrap set, used where a count must include every stored row.
TResultQuery WithTrap() {
    TResultQuery query;
    query.IncludeTrap = true;
    return query;
}

// Runs once per name in test::StoreSideNames; the inbox sits in the per-test temporary folder.
class ImporterTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        REQUIRE_STORE_SIDE(address, GetParam(), FTemp);
        FDatabase = address->Database;
        FStore = OpenResultStore(FDatabase);
        FInbox = FTemp / "inbox";
    }

    TTempDir FTemp;
    TResultsDatabase FDatabase;
    std::unique_ptr<TResultStore> FStore;
    std::string FInbox;
};

// When SetUp opened no store, FStore stays null and the test body returns early, passing without
// checks.
#define REQUIRE_STORE()                                                                            \
    if (!FStore) {                                                                                 \
        return;                                                                                    \
    }

TEST_P(ImporterTest, MovesFilesIntoTheStoreOnce) {
    REQUIRE_STORE();
    const TResultRecord hostile = test::HostileRecord("s1", T0);
    WriteResultFile(FInbox, hostile);
    WriteResultFile(FInbox, PlainRecord("s2", T0 + 1, "Q", "t@s", TResultOutcome::Waiting));
    WriteOutcomeChangeFile(FInbox, {"s2", TResultOutcome::Delivered, "250 ok", T0 + 60});

    // Two records and one change are imported; the change finds its submission "s2" in the same
    // run, so none waits.
    const TImportReport report = ImportResults(FInbox, *FStore, At(T0 + 100));
    EXPECT_EQ(report.Records, 2u);
    EXPECT_EQ(report.Changes, 1u);
    EXPECT_EQ(report.WaitingChanges, 0u);
    EXPECT_TRUE(FilesIn(FInbox).empty());
    EXPECT_EQ(FStore->Find("s1"), hostile);
    EXPECT_EQ(FStore->Find("s2")->Outcome, TResultOutcome::Delivered);

    // Killed between the commit and the clean-up: the same files come again, no row doubles and
    // the later outcome stays.
    WriteResultFile(FInbox, hostile);
    // Reimporting the same record as Waiting must not undo the Delivered change already stored for
    // "s2".
    WriteResultFile(FInbox, PlainRecord("s2", T0 + 1, "Q", "t@s", TResultOutcome::Waiting));
    WriteOutcomeChangeFile(FInbox, {"s2", TResultOutcome::Delivered, "250 ok", T0 + 60});
    EXPECT_EQ(ImportResults(FInbox, *FStore, At(T0 + 100)).Records, 2u);
    EXPECT_EQ(FStore->Query(WithTrap()).size(), 2u);
    EXPECT_EQ(FStore->Find("s2")->Outcome, TResultOutcome::Delivered);
    EXPECT_TRUE(FilesIn(FInbox).empty());

    // A folder that is not there is an empty run, and makes none.
    EXPECT_EQ(ImportResults(FTemp / "none", *FStore).Records, 0u);
    // A missing inbox gives zero records and is not created.
    EXPECT_FALSE(std::filesystem::exists(FTemp / "none"));
}

TEST_P(ImporterTest, ChangeWaitsForItsSubmission) {
    REQUIRE_STORE();
    // The submission for "late" does not exist yet, so its change must stay in the inbox.
    WriteOutcomeChangeFile(FInbox, {"late", TResultOutcome::Failed, "550 no", T0 + 60});
    // OrphanChangeDays (30) after it was made, a change still waits; a second later it is dropped:
    // its submission can no longer come.
    WriteOutcomeChangeFile(FInbox, {"kept", TResultOutcome::Failed, "550 no", T0 - 30 * 86400});
    WriteOutcomeChangeFile(FInbox, {"gone", TResultOutcome::Failed, "550 no", T0 - 30 * 86400 - 1});
    // Of the three changes, "late" and "kept" wait and "gone" is deleted, so two files remain and
    // none is counted as applied.
    TImportReport report = ImportResults(FInbox, *FStore, At(T0));
    EXPECT_EQ(report.Changes, 0u);
    EXPECT_EQ(report.WaitingChanges, 2u);
    ASSERT_EQ(FilesIn(FInbox).size(), 2u);
    // Inbox file names begin with the submission id followed by a dot, and sorting puts "kept."
    // before "late.".
    EXPECT_TRUE(FilesIn(FInbox)[0].starts_with("kept.")) << FilesIn(FInbox)[0];
    EXPECT_TRUE(FilesIn(FInbox)[1].starts_with("late.")) << FilesIn(FInbox)[1];

    WriteResultFile(FInbox, PlainRecord("late", T0, "Q", "t@s", TResultOutcome::Waiting));
    // Once the submission arrives, the waiting change is applied in the same run, replacing
    // Outcome and Reason.
    report = ImportResults(FInbox, *FStore, At(T0));
    EXPECT_EQ(report.Records, 1u);
    EXPECT_EQ(report.Changes, 1u);
    EXPECT_EQ(FilesIn(FInbox).size(), 1u); // "kept" still waits
    EXPECT_EQ(FStore->Find("late")->Outcome, TResultOutcome::Failed);
    EXPECT_EQ(FStore->Find("late")->Reason, "550 no");
}

TEST_P(ImporterTest, BatchesBoundedByBytesLoseNothing) {
    REQUIRE_STORE();
    for (int i = 0; i < 30; ++i) {
        WriteResultFile(FInbox, PlainRecord("b" + std::to_string(100 + i), T0 + i, "Q", "t@s",
                                            TResultOutcome::Waiting));
    }
    // The change's submission sorts first and its change last: batches of about two files.
    WriteOutcomeChangeFile(FInbox, {"b100", TResultOutcome::Delivered, "250", T0 + 500});
    // A 300-byte limit forces many batches. Every record and the change must still be committed,
    // and the change must still reach its submission from an earlier batch.
    const TImportReport report = ImportResults(FInbox, *FStore, At(T0, 300));
    EXPECT_EQ(report.Records, 30u);
    EXPECT_EQ(report.Changes, 1u);
    EXPECT_EQ(FStore->Query(TResultQuery{}).size(), 30u);
    EXPECT_EQ(FStore->Find("b100")->Outcome, TResultOutcome::Delivered);
}

TEST_P(ImporterTest, UnreadableFilesAreSetAside) {
    REQUIRE_STORE();
    WriteResultFile(FInbox, PlainRecord("ok", T0, "Q", "t@s"));
    {
        // A result file cut short after its first lines, which the importer cannot parse.
        FileHandle bad = FileHandle::CreateNew(FInbox + "/bad.result", 0600, false);
        bad.WriteAll("ZDRESULT 1\nid 3\nbad\n"); // cut short
    }
    // A file with another suffix is not an import file; it is left where it is and not counted.
    FileHandle::CreateNew(FInbox + "/notes.txt", 0600, false);
    const TImportReport report = ImportResults(FInbox, *FStore, At(T0));
    EXPECT_EQ(report.Records, 1u);
    EXPECT_EQ(report.Unreadable, 1u);
    // The unreadable file is moved into an "unreadable" subfolder and not deleted, and the good
    // record is still imported.
    EXPECT_EQ(FilesIn(FInbox), (std::vector<std::string>{"notes.txt", "unreadable"}));
    EXPECT_EQ(FilesIn(FInbox + "/unreadable"), std::vector<std::string>{"bad.result"});
    EXPECT_TRUE(FStore->Find("ok"));
}

// Eight importers at once, while a writer keeps adding files, on a store none of them has made
// yet: every row exactly once, every file gone at the end.
TEST_P(ImporterTest, ConcurrentImportersNeitherDoubleNorLose) {
    REQUIRE_STORE();
    // Closes the store and removes it, so the forked importers race to create it.
    FStore.reset();
    test::RemoveStore(FDatabase);
    constexpr int Importers = 8;
    constexpr int Records = 400;
    std::vector<pid_t> children;
    // The writer child adds 400 records and, for every tenth, a Delivered change for it. Each
    // child ends with _exit, skipping the parent's exit handlers and test cleanup; its exit code
    // reports failure.
    const pid_t writer = ::fork();
    if (writer == 0) {
        int code = 0;
        try {
            for (int i = 0; i < Records; ++i) {
                const std::string id = "c" + std::to_string(1000 + i);
                WriteResultFile(FInbox,
                                PlainRecord(id, T0 + i, "Q", "t@s", TResultOutcome::Waiting));
                if (i % 10 == 0) {
                    WriteOutcomeChangeFile(FInbox, {id, TResultOutcome::Delivered, "250", T0 + i});
                }
            }
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    for (int i = 0; i < Importers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int code = 0;
            try {
                const std::unique_ptr<TResultStore> store = OpenResultStore(FDatabase);
                // Each importer makes 15 runs 20 ms apart, overlapping the writer and each other.
                for (int run = 0; run < 15; ++run) {
                    ImportResults(FInbox, *store, At(T0));
                    ::usleep(20 * 1000);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "importer: %s\n", e.what());
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const pid_t pid : children) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an importer failed";
    }
    FStore = OpenResultStore(FDatabase);
    // One more run picks up files written after every child's last run.
    ImportResults(FInbox, *FStore, At(T0)); // what came after the last run
    EXPECT_TRUE(FilesIn(FInbox).empty());
    const std::vector<TResultRecord> rows = FStore->Query(TResultQuery{});
    // Rows come back in write order (id and time both rise with i); every tenth is Delivered and
    // the rest still Waiting.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Records));
    for (int i = 0; i < Records; ++i) {
        EXPECT_EQ(rows[static_cast<std::size_t>(i)].Id, "c" + std::to_string(1000 + i));
        EXPECT_EQ(rows[static_cast<std::size_t>(i)].Outcome,
                  i % 10 == 0 ? TResultOutcome::Delivered : TResultOutcome::Waiting);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, ImporterTest, ::testing::ValuesIn(test::StoreSideNames),
                         test::SideName);

// A store that cannot be reached or refuses the batch leaves every file where it was.
class TFailingStore final : public TResultStore {
public:
    // Every commit throws, as a full disk would.
    std::vector<bool> Commit(const std::vector<TResultRecord>&,
                             const std::vector<TOutcomeChange>&) override {
        throw EResultStoreError("results store: disk full");
    }
    void Query(const TResultQuery&, const std::function<void(TResultRecord&&)>&) override {}
    std::optional<TResultRecord> Find(std::string_view) override { return std::nullopt; }
    std::int64_t DeleteReceivedBefore(std::int64_t) override { return 0; }
    bool ClaimDigest(std::string_view, std::string_view, std::int64_t) override { return false; }
    std::optional<std::int64_t> LastDigest(std::string_view) override { return std::nullopt; }
};

TEST(Importer, FilesStayWhenTheStoreFails) {
    TTempDir temp;
    const std::string inbox = temp / "inbox";
    WriteResultFile(inbox, PlainRecord("a", T0, "Q", "t@s"));
    WriteOutcomeChangeFile(inbox, {"a", TResultOutcome::Failed, "x", T0});
    const std::vector<std::string> before = FilesIn(inbox);

    TFailingStore failing;
    // The failed commit leaves each inbox file in place, so the importer deletes files only after
    // a successful commit.
    EXPECT_THROW(ImportResults(inbox, failing), EResultStoreError);
    EXPECT_EQ(FilesIn(inbox), before);

    // A store folder that others may write cannot be opened: the files wait for the next run.
    const std::string shared = temp / "shared";
    ASSERT_TRUE(CreateDir(shared, 0700));
    // chmod is used because the mode given to CreateDir may be narrowed by the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    TResultsDatabase database;
    database.Backend = TResultsBackend::SQLite;
    database.SqlitePath = shared + "/results.sqlite";
    try {
        ImportResults(inbox, database);
        ADD_FAILURE() << "imported into a folder others may write";
    } catch (const EResultStoreError& e) {
        EXPECT_EQ(e.Message(),
                  "results store folder " + shared + " is writable by others (mode 0777)");
    }
    EXPECT_EQ(FilesIn(inbox), before);
    // The refusal comes before the database file is created.
    EXPECT_FALSE(std::filesystem::exists(database.SqlitePath));

    // An inbox others may write is not read at all.
    ASSERT_EQ(::chmod(inbox.c_str(), 0733), 0);
    // Throwing EInOutError, not the failing store's EResultStoreError, shows that the inbox's mode
    // is checked before the store is used.
    EXPECT_THROW(ImportResults(inbox, failing), EInOutError);
}

TEST(Importer, NothingToImportOpensNoStore) {
    TTempDir temp;
    TResultsDatabase database;
    database.Backend = TResultsBackend::SQLite;
    database.SqlitePath = temp / "Results/results.sqlite";
    ASSERT_TRUE(CreateDir(temp / "inbox", 0700));
    // With an empty inbox, this overload never opens the store, so neither the "Results" folder
    // nor the database file is created.
    EXPECT_EQ(ImportResults(temp / "inbox", database).Records, 0u);
    EXPECT_FALSE(std::filesystem::exists(temp / "Results"));
}

} // namespace
} // namespace zd
