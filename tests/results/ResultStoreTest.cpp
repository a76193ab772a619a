// The store's behaviour, the same table on both sides: a real SQLite file and a real PostgreSQL
// server started by the test.

#include "StoreSides.h"

#include <sys/wait.h>
#include <unistd.h>

namespace zd {
namespace {

using test::PlainRecord;
using test::TTempDir;

// Day is the seconds in one day; the filters below test the edges T0 + Day - 1 and T0 + Day.
constexpr std::int64_t Day = 86400;
constexpr std::int64_t T0 = 1765756800; // 2025-12-15T00:00:00Z

// There is one instance per store side. When SetUp does not reach OpenResultStore, FStore stays
// null and REQUIRE_STORE ends each test without checks.
class ResultStoreTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        REQUIRE_STORE_SIDE(address, GetParam(), FTemp);
        FDatabase = address->Database;
        FStore = OpenResultStore(FDatabase);
    }
    // Returns ids in the order Query gives them, so the tests check ordering as well as
    // membership.
    std::vector<std::string> Ids(const TResultQuery& query) {
        std::vector<std::string> ids;
        for (const TResultRecord& r : FStore->Query(query)) {
            ids.push_back(r.Id);
        }
        return ids;
    }

    TTempDir FTemp;
    TResultsDatabase FDatabase;
    std::unique_ptr<TResultStore> FStore;
};

// This is a macro rather than a function because it has to return from the test body itself.
#define REQUIRE_STORE()                                                                            \
    if (!FStore) {                                                                                 \
        return;                                                                                    \
    }

TEST_P(ResultStoreTest, KeepsEveryByteAndInsertsOnce) {
    REQUIRE_STORE();
    TResultRecord big = PlainRecord("big", T0 + 2, "Q", "t@s");
    for (int i = 0; i < 10000; ++i) {
        big.Fields.push_back({"f" + std::to_string(i), std::to_string(i)});
    }
    // A value of 60000 NUL bytes must come back whole.
    big.Fields.push_back({"long", std::string(60000, '\0')});
    const TResultRecord hostile = test::HostileRecord("h1", T0 + 1);
    FStore->Insert({big, hostile});

    // The same ids again, even with other contents: nothing changes (a re-import after a crash).
    TResultRecord again = hostile;
    again.Outcome = TResultOutcome::Delivered;
    again.Fields.clear();
    // Insert keeps the first row for an id: again has another outcome and no fields, yet Find
    // still returns hostile unchanged.
    FStore->Insert({again, big});

    EXPECT_EQ(FStore->Find("h1"), hostile);
    EXPECT_EQ(FStore->Find("big"), big);
    EXPECT_EQ(FStore->Find("nope"), std::nullopt);
    const std::vector<TResultRecord> all = FStore->Query(TResultQuery{});
    ASSERT_EQ(all.size(), 2u);
    // hostile comes first because the default query orders by receive time, T0 + 1 before T0 + 2,
    // not by insertion.
    EXPECT_EQ(all[0], hostile);
    EXPECT_EQ(all[1], big);

    // Reopened, it is all still there.
    FStore.reset();
    // The store is closed before it is reopened, so the rows are read back from the database and
    // not from the old connection.
    FStore = OpenResultStore(FDatabase);
    EXPECT_EQ(FStore->Find("h1"), hostile);
}

TEST_P(ResultStoreTest, OutcomeChangesFollowTheLatest) {
    REQUIRE_STORE();
    FStore->Insert({PlainRecord("w1", T0, "Q", "t@s", TResultOutcome::Waiting)});
    // The changes arrive newest first. The one at T0 + 200 is kept and the older one at T0 + 100
    // does not replace it, yet both count as stored. Only the change for an id without a record
    // gives false.
    const std::vector<bool> stored = FStore->ApplyChanges({
        {"w1", TResultOutcome::Failed, "given up", T0 + 200},
        {"w1", TResultOutcome::Delivered, "late but older", T0 + 100},
        {"missing", TResultOutcome::Delivered, "250 ok", T0 + 100},
    });
    EXPECT_EQ(stored, (std::vector<bool>{true, true, false}));
    std::optional<TResultRecord> row = FStore->Find("w1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Outcome, TResultOutcome::Failed);
    EXPECT_EQ(row->Reason, "given up");

    // A newer change wins; the record inserted again does not undo it.
    EXPECT_EQ(FStore->ApplyChanges({{"w1", TResultOutcome::Delivered, "250 ok", T0 + 200}}),
              std::vector<bool>{true});
    // The re-inserted record is ignored as a duplicate, so its Waiting outcome does not undo the
    // change, and the fields still match.
    FStore->Insert({PlainRecord("w1", T0, "Q", "t@s", TResultOutcome::Waiting)});
    row = FStore->Find("w1");
    EXPECT_EQ(row->Outcome, TResultOutcome::Delivered);
    EXPECT_EQ(row->Reason, "250 ok");
    EXPECT_EQ(row->Fields, PlainRecord("w1", T0, "Q", "t@s").Fields);

    // In one batch the record comes first, then its change.
    EXPECT_EQ(FStore->Commit({PlainRecord("n1", T0, "Q", "t@s", TResultOutcome::Waiting)},
                             {{"n1", TResultOutcome::Delivered, "250", T0 + 1}}),
              std::vector<bool>{true});
    EXPECT_EQ(FStore->Find("n1")->Outcome, TResultOutcome::Delivered);
}

TEST_P(ResultStoreTest, QueryFilters) {
    REQUIRE_STORE();
    // c's first recipient differs in case, which tests matching without regard to case; its second
    // recipient checks that every recipient is searched.
    TResultRecord twoTeachers = PlainRecord("c", T0 + Day, "Planets", "Marks@School.example");
    twoTeachers.Recipients.push_back("head@school.example");
    TResultRecord noQuiz = PlainRecord("f", T0 + 2 * Day, "", "marks@school.example");
    // reset makes f's quiz absent rather than empty.
    noQuiz.Quiz.reset();
    FStore->Insert({
        PlainRecord("b", T0, "Planets", "marks@school.example"),
        PlainRecord("a", T0, "planets", "other@school.example"),
        twoTeachers,
        PlainRecord("d", T0 + Day - 1, "Planets", "marks@school.example", TResultOutcome::Refused),
        PlainRecord("e", T0 + 5, "Planets", "marks@school.example", TResultOutcome::Trap),
        noQuiz,
    });
    // q builds a query from a lambda that sets some members, so each table entry starts from the
    // defaults.
    const auto q = [](auto&& set) {
        TResultQuery query;
        set(query);
        return query;
    };
    // Worked order: a and b share T0 and go by id, then d at T0 + Day - 1, c at T0 + Day and f at
    // T0 + 2 * Day. e is trap and appears only when asked for. Quiz matching is case-sensitive, so
    // a with planets never matches Planets, while recipients match without regard to case. Since
    // is inclusive and Until exclusive, and the all-at-once query drops a by quiz and c by Until.
    const struct {
        const char* name;
        TResultQuery query;
        std::vector<std::string> want;
    } cases[] = {
        {"all but trap, oldest first, ties by id", {}, {"a", "b", "d", "c", "f"}},
        {"trap included", q([](auto& x) { x.IncludeTrap = true; }), {"a", "b", "e", "d", "c", "f"}},
        {"only trap", q([](auto& x) { x.Outcome = TResultOutcome::Trap; }), {"e"}},
        {"only refused", q([](auto& x) { x.Outcome = TResultOutcome::Refused; }), {"d"}},
        {"quiz is exact", q([](auto& x) { x.Quiz = "Planets"; }), {"b", "d", "c"}},
        {"empty quiz is not a missing one", q([](auto& x) { x.Quiz = ""; }), {}},
        {"recipient without regard to case",
         q([](auto& x) { x.Recipient = "MARKS@school.EXAMPLE"; }),
         {"b", "d", "c", "f"}},
        {"second recipient", q([](auto& x) { x.Recipient = "head@school.example"; }), {"c"}},
        {"recipient is whole", q([](auto& x) { x.Recipient = "marks@school"; }), {}},
        {"since includes its second", q([](auto& x) { x.Since = T0 + Day - 1; }), {"d", "c", "f"}},
        {"until excludes its second", q([](auto& x) { x.Until = T0 + Day; }), {"a", "b", "d"}},
        {"one day",
         q([](auto& x) {
             x.Since = T0 + Day;
             x.Until = T0 + 2 * Day;
         }),
         {"c"}},
        {"all at once",
         q([](auto& x) {
             x.Quiz = "Planets";
             x.Recipient = "marks@school.example";
             x.Since = T0;
             x.Until = T0 + Day;
             x.IncludeTrap = true;
         }),
         {"b", "e", "d"}},
        {"a value that looks like SQL is a value", q([](auto& x) { x.Quiz = "x' OR '1'='1"; }), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ids(c.query), c.want);
    }
}

TEST_P(ResultStoreTest, RetentionDeletesOlderRowsOnly) {
    REQUIRE_STORE();
    FStore->Insert({PlainRecord("old", T0 - 1, "Q", "t@s"), PlainRecord("edge", T0, "Q", "t@s"),
                    PlainRecord("new", T0 + 1, "Q", "t@s")});
    EXPECT_TRUE(FStore->ClaimDigest("t@s", "2025-12-14", T0 - 1));
    EXPECT_TRUE(FStore->ClaimDigest("t@s", "2025-12-15", T0));
    // Only strictly older rows go: old at T0 - 1 is deleted and edge at T0 is kept, so the count
    // is 1 and a second call finds nothing.
    EXPECT_EQ(FStore->DeleteReceivedBefore(T0), 1);
    EXPECT_EQ(Ids({}), (std::vector<std::string>{"edge", "new"}));
    TResultQuery byTeacher;
    byTeacher.Recipient = "t@s";
    // The recipient filter gives the same two ids, so the deleted record leaves no match by
    // recipient.
    EXPECT_EQ(Ids(byTeacher), (std::vector<std::string>{"edge", "new"}));
    EXPECT_EQ(FStore->DeleteReceivedBefore(T0), 0);
    // The old day's claim went with it; the kept one still counts.
    EXPECT_TRUE(FStore->ClaimDigest("t@s", "2025-12-14", T0 + 9));
    EXPECT_FALSE(FStore->ClaimDigest("t@s", "2025-12-15", T0 + 9));
}

TEST_P(ResultStoreTest, DigestIsClaimedOnceAcrossProcesses) {
    REQUIRE_STORE();
    EXPECT_EQ(FStore->LastDigest("marks@school.example"), std::nullopt);
    // A claim succeeds once per recipient and day, with the recipient compared without regard to
    // case. Another day or another recipient is a new claim.
    EXPECT_TRUE(FStore->ClaimDigest("marks@school.example", "2025-12-15", T0 + 10));
    EXPECT_FALSE(FStore->ClaimDigest("MARKS@school.example", "2025-12-15", T0 + 11));
    EXPECT_TRUE(FStore->ClaimDigest("marks@school.example", "2025-12-16", T0 + Day));
    EXPECT_TRUE(FStore->ClaimDigest("head@school.example", "2025-12-15", T0 + 12));
    // LastDigest gives the time of the latest claim, T0 + Day, and looks the recipient up without
    // regard to case.
    EXPECT_EQ(FStore->LastDigest("Marks@School.example"), T0 + Day);

    // Eight processes, each with its own connection, race for the same day: one wins.
    FStore.reset();
    constexpr int Racers = 8;
    int ready[2];
    // Each child blocks reading ready until every write end is closed. Each child first closes its
    // own copy, and the parent closes the last one after giving the children 300 ms to open their
    // stores.
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < Racers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[1]);
            // Exit code 3 stays if opening or claiming throws; 0 means this child won the claim
            // and 1 that it lost. _exit ends the child without running the destructors and exit
            // handlers it inherited.
            int code = 3;
            try {
                const std::unique_ptr<TResultStore> store = OpenResultStore(FDatabase);
                char go = 0;
                (void)::read(ready[0], &go, 1); // all start together when the pipe closes
                code = store->ClaimDigest("race@school.example", "2025-12-17", T0) ? 0 : 1;
            } catch (...) {
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    ::close(ready[0]);
    ::usleep(300 * 1000);
    ::close(ready[1]);
    int winners = 0;
    int losers = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        (WEXITSTATUS(status) == 0 ? winners : losers) += 1;
    }
    // Exactly one child may win, and every other must have exited normally with a nonzero code.
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, Racers - 1);
}

// There is one instance per name in StoreSideNames, and SideName gives each its test name.
INSTANTIATE_TEST_SUITE_P(Sides, ResultStoreTest, ::testing::ValuesIn(test::StoreSideNames),
                         test::SideName);

} // namespace
} // namespace zd
