/*
 * Checks the result record text format and its files. It covers encoding and decoding of records
 * and outcome changes, refusal of altered text, which ids are valid, outcome names, times and
 * dates, and the files written into an inbox folder. Each table test runs its cases under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "results/ResultRecord.h"

#include "ResultsTestSupport.h"
#include "platform/Directories.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zd {
namespace {

using test::HostileRecord;
using test::TTempDir;

TEST(ResultRecord, RoundTripsEveryByte) {
    TResultRecord none;
    none.Id = "1765800000.M1P2.host";
    none.Outcome = TResultOutcome::Trap;
    // Texts that are set but empty must decode as set, distinct from the absent quiz and student
    // of none. An empty recipient and an empty field name and value must survive too.
    TResultRecord emptyTexts = none;
    emptyTexts.Quiz = "";
    emptyTexts.Student = "";
    emptyTexts.Recipients = {""};
    emptyTexts.Fields = {{"", ""}};
    TResultRecord big = none;
    big.Outcome = TResultOutcome::Waiting;
    // A negative receive time must round trip as well.
    big.Received = -1;
    for (int i = 0; i < 10000; ++i) {
        // Names repeat every seven fields, f0 to f6, so decoding must keep duplicates and their
        // order.
        big.Fields.push_back({"f" + std::to_string(i % 7), std::to_string(i)});
    }
    // This value is nothing but newlines. Items are counted, so line breaks inside a value cannot
    // end it early.
    big.Fields.push_back({"long", std::string(60000, '\n')});
    const struct {
        const char* name;
        TResultRecord record;
    } cases[] = {
        {"hostile bytes", HostileRecord("a-1.b_2", 1765800000)},
        {"no quiz, no student, nothing else", none},
        {"empty texts are not absent", emptyTexts},
        {"10,000 fields and a 60,000-byte value", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeResultRecord(EncodeResultRecord(c.record)), c.record);
    }
    const TOutcomeChange change{"1765800000.M1P2.host", TResultOutcome::Failed,
                                std::string("550 no\r\n\0such", 13), 1765803600};
    EXPECT_EQ(DecodeOutcomeChange(EncodeOutcomeChange(change)), change);
}

TEST(ResultRecord, LayoutIsCountedItems) {
    TResultRecord r;
    r.Id = "x1";
    r.Received = 7;
    r.Student = "a\nb";
    r.Recipients = {"t@s"};
    r.Outcome = TResultOutcome::Delivered;
    r.Fields = {{"n", "v"}};
    // Each item is its key, a space, the byte count and a newline, then exactly that many bytes
    // and a newline. Student a\nb is 3 bytes, the empty reason gives reason 0 and an empty line,
    // and the absent quiz writes no item at all.
    EXPECT_EQ(EncodeResultRecord(r), "ZDRESULT 1\nid 2\nx1\nreceived 1\n7\nstudent 3\na\nb\n"
                                     "recipient 3\nt@s\noutcome 9\ndelivered\nreason 0\n\n"
                                     "name 1\nn\nvalue 1\nv\nend\n");
}

TEST(ResultRecord, MalformedFilesAreRefused) {
    TResultRecord r = HostileRecord("id1", 5);
    const std::string good = EncodeResultRecord(r);
    const auto replaced = [&](const std::string& from, const std::string& to) {
        return test::ReplacedOnce(good, from, to);
    };
    // Each text is the good encoding altered once; id1 is 3 bytes, hence id 3 in the replacements.
    // Counts must be exact decimals without a leading zero, and the text must end with the end
    // line and nothing after it. The outcome name is case-sensitive, and a renamed key, an invalid
    // id or a value without its name item is refused.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"a change file", EncodeOutcomeChange({"id1", TResultOutcome::Failed, "", 1})},
        {"other version", replaced("ZDRESULT 1\n", "ZDRESULT 2\n")},
        {"cut before the end line", good.substr(0, good.size() - 4)},
        {"cut inside a value", good.substr(0, good.size() / 2)},
        {"trailing bytes", good + "x"},
        {"count one short", replaced("id 3\n", "id 2\n")},
        {"count one long", replaced("id 3\n", "id 4\n")},
        {"count with a leading zero", replaced("id 3\n", "id 03\n")},
        {"count not a number", replaced("id 3\n", "id x\n")},
        {"count past the end", replaced("id 3\n", "id 99999999999999999999\n")},
        {"invalid id", replaced("id 3\nid1\n", "id 3\n../\n")},
        {"unknown outcome", replaced("outcome 7\nrefused\n", "outcome 7\nRefused\n")},
        {"received not a number", replaced("received 1\n5\n", "received 1\nx\n")},
        {"keys out of order", replaced("quiz ", "qviz ")},
        {"value without its name", replaced("name 2\nQ1\n", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(DecodeResultRecord(c.text), EResultFormatError);
    }
    // The two kinds cannot be mixed in either direction: a well-formed record is refused as a
    // change.
    EXPECT_THROW(DecodeOutcomeChange(good), EResultFormatError);
}

// Valid ids are 1 to 200 bytes and cannot start with a dot. A slash, space, NUL or non-ASCII byte
// makes an id invalid.
TEST(ResultRecord, IdsAreSafeFileNames) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"1765800000.M123P45Q1R00ff.host-1_a", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"", false},
        {".hidden", false},
        {"a/b", false},
        {"a b", false},
        {std::string("a\0", 2), false},
        {"a\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ValidResultId(c.id), c.valid);
    }
    TResultRecord r;
    r.Id = "../escape";
    // Encoding checks the id too, so a record cannot carry ../ into a file name.
    EXPECT_THROW(EncodeResultRecord(r), EResultFormatError);
}

TEST(ResultRecord, OutcomeNames) {
    for (const auto outcome :
         {TResultOutcome::Delivered, TResultOutcome::Waiting, TResultOutcome::Failed,
          TResultOutcome::Refused, TResultOutcome::Trap}) {
        // Each name parses back to its own outcome. Parsing is exact, so a capital letter or an
        // unknown word gives nullopt.
        EXPECT_EQ(ParseOutcome(OutcomeName(outcome)), outcome);
    }
    EXPECT_EQ(OutcomeName(TResultOutcome::Trap), "trap");
    EXPECT_EQ(ParseOutcome("Delivered"), std::nullopt);
    EXPECT_EQ(ParseOutcome("sent"), std::nullopt);
    EXPECT_EQ(ParseOutcome(""), std::nullopt);
}

TEST(ResultRecord, TimesAndDates) {
    EXPECT_EQ(FormatResultTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatResultTime(1798761599), "2026-12-31T23:59:59Z");
    // 86399 is one second short of a day, so this is the last second of the leap day that starts
    // at 1709164800.
    EXPECT_EQ(FormatResultTime(1709164800 + 86399), "2024-02-29T23:59:59Z");
    // ParseResultDate accepts only YYYY-MM-DD with a two-digit month and day, and gives the second
    // of that midnight in UTC. An impossible month or day, a 29 February outside a leap year,
    // other separators, a sign or the empty string give nullopt.
    const struct {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"1970-01-01", 0},
        {"2026-12-31", 1798675200},
        {"2024-02-29", 1709164800},
        {"2026-01-01", 1767225600},
        {"2026-13-45", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-02-29", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-04-00", std::nullopt},
        {"2026-1-01", std::nullopt},
        {"2026-01-011", std::nullopt},
        {"2026/01/01", std::nullopt},
        {"", std::nullopt},
        {"+026-01-01", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseResultDate(c.text), c.want);
    }
}

// lstat describes a link itself rather than its target. The 07777 mask drops the file type, so the
// result compares with plain modes like 0600.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ResultRecord, FilesAreWrittenWholeAndPrivate) {
    TTempDir temp;
    const std::string inbox = temp / "inbox";
    TResultRecord r = HostileRecord("s1.host", 100);
    // The write creates the inbox with mode 0700, and the file, named after the id plus .result,
    // gets mode 0600.
    const std::string path = WriteResultFile(inbox, r);
    EXPECT_EQ(path, inbox + "/s1.host.result");
    EXPECT_EQ(ModeOf(inbox), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(DecodeResultRecord(ReadFileText(path)), r);

    // The same submission written again replaces its file.
    r.Reason = "again";
    EXPECT_EQ(WriteResultFile(inbox, r), path);
    EXPECT_EQ(DecodeResultRecord(ReadFileText(path)).Reason, "again");

    const TOutcomeChange change{"s1.host", TResultOutcome::Delivered, "250 ok", 160};
    // Change files are never replaced: each write gets its own name, starting with the id and the
    // change time 160 and ending in .change.
    const std::string first = WriteOutcomeChangeFile(inbox, change);
    const std::string second = WriteOutcomeChangeFile(inbox, change);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with(inbox + "/s1.host.160.")) << first;
    EXPECT_TRUE(first.ends_with(".change")) << first;
    EXPECT_EQ(DecodeOutcomeChange(ReadFileText(second)), change);

    // Unsynced, the file is the same.
    const TResultRecord quick = HostileRecord("s2.host", 101);
    EXPECT_EQ(
        DecodeResultRecord(ReadFileText(WriteResultFile(inbox, quick, TResultSync::Unsynced))),
        quick);
    EXPECT_EQ(DecodeOutcomeChange(
                  ReadFileText(WriteOutcomeChangeFile(inbox, change, TResultSync::Unsynced))),
              change);

    // Nothing but the five named files: no temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
        names.push_back(entry.path().filename().string());
    }
    // Five files: s1.host.result written twice under one name, two change files, s2.host.result
    // and the unsynced change.
    EXPECT_EQ(names.size(), 5u);
}

TEST(ResultRecord, FolderOthersMayWriteIsRefused) {
    TTempDir temp;
    const std::string inbox = temp / "inbox";
    ASSERT_TRUE(CreateDir(inbox, 0700));
    ASSERT_EQ(::chmod(inbox.c_str(), 0770), 0);
    // A folder that its group may write is refused for both kinds of file.
    EXPECT_THROW(WriteResultFile(inbox, HostileRecord("a", 1)), EInOutError);
    EXPECT_THROW(WriteOutcomeChangeFile(inbox, {"a", TResultOutcome::Failed, "", 1}), EInOutError);
    ASSERT_EQ(::chmod(inbox.c_str(), 0700), 0);
    const std::string link = temp / "link";
    ASSERT_EQ(::symlink(inbox.c_str(), link.c_str()), 0);
    // A symbolic link to an acceptable folder is refused too, and none of the three refusals
    // leaves a file in the inbox.
    EXPECT_THROW(WriteResultFile(link, HostileRecord("a", 1)), EInOutError);
    EXPECT_TRUE(std::filesystem::is_empty(inbox));
}

} // namespace
} // namespace zd
