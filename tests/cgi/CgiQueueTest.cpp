// The hand-over queue: the record format as bytes, and the queue routines on real files in a
// program directory of the test's own. A "server" is faked by holding its presence lock.
#include "cgi/CgiQueue.h"

#include "cgi/CgiRequestFile.h"
#include "cgi/CgiSEng.h"
#include "cgi/CgiServer.h"
#include "cgi/CgiTestSupport.h"
#include "platform/Module.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::ScratchFile;
using namespace std::string_literals;

// Posted is fixed at 46000.5 so that whole encoded records can be compared byte for byte. State 0
// is the pending state and 1 the claimed state in the tests below.
std::string Record(std::uint8_t state, const std::string& name) {
    QueueRecord record;
    record.State = state;
    record.Posted = 46000.5;
    record.Name = name;
    return EncodeQueueRecord(record);
}

// A record is 268 bytes. The state is byte 0, bytes 1 to 3 are zero padding, the double is at 4 to
// 11, and a 256-byte name field starts at 12, zero-filled after the name.
TEST(QueueRecordFormat, FieldsSitAtTheirOffsets) {
    const std::string bytes = Record(1, "/srv/Temp/zdmail_C_00AF_REQ");
    ASSERT_EQ(bytes.size(), 268u);
    EXPECT_EQ(bytes[0], '\x01');
    EXPECT_EQ(bytes.substr(1, 3), std::string(3, '\0'));
    // 46000.5 as a little-endian IEEE double.
    EXPECT_EQ(bytes.substr(4, 8), std::string("\x00\x00\x00\x00\x10\x76\xE6\x40", 8));
    // 27 name bytes plus the terminator make 28, which leaves 268 − 40 = 228 zero bytes.
    EXPECT_EQ(bytes.substr(12, 28), "/srv/Temp/zdmail_C_00AF_REQ\0"s);
    EXPECT_EQ(bytes.substr(40), std::string(228, '\0'));
}

// A name ends at its first zero byte. When there is none, it is cut at 255 bytes, so the field's
// last byte is never part of a name.
TEST(QueueRecordFormat, NamesReadBackTable) {
    struct Case {
        const char* name;
        std::string field; // the 256 bytes of the name field as a writer left them
        std::string want;
    };
    const Case cases[] = {
        {"terminated", "abc" + std::string(253, '\0'), "abc"},
        {"empty", std::string(256, '\0'), ""},
        {"255 bytes and the terminator", std::string(255, 'n') + '\0', std::string(255, 'n')},
        {"no terminator: the last byte is not part of it", std::string(256, 'x'),
         std::string(255, 'x')},
        {"bytes after the terminator are ignored", "ab\0cd"s + std::string(251, 'z'), "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The padding bytes here are deliberately non-zero, which shows the decoder reads the
        // state from byte 0 alone and ignores the padding.
        const std::string bytes = "\x00\x01\x02\x03"s + std::string(8, '\0') + c.field;
        const QueueRecord record = DecodeQueueRecord(bytes);
        EXPECT_EQ(record.State, 0);
        EXPECT_EQ(record.Name, c.want);
    }
}

// The writer throws EConvertError for any name that the reader would return differently: 256 or
// more bytes, or an embedded zero byte.
TEST(QueueRecordFormat, WriterRefusesNamesThatWouldNotReadBack) {
    EXPECT_NO_THROW(Record(0, std::string(255, 'a')));
    EXPECT_THROW(Record(0, std::string(256, 'a')), EConvertError);
    EXPECT_THROW(Record(0, "a\0b"s), EConvertError);
}

TEST(QueueRecordFormat, OnlyWholeRecordsAreRead) {
    const std::string two = Record(0, "a") + Record(1, "b");
    EXPECT_EQ(DecodeQueueRecords(two).size(), 2u);
    // 267 trailing bytes are one short of a record, so they are dropped rather than read as a
    // third, partial record.
    EXPECT_EQ(DecodeQueueRecords(two + std::string(267, 'x')).size(), 2u);
    EXPECT_EQ(DecodeQueueRecords(two.substr(0, 267)).size(), 0u);
    const auto records = DecodeQueueRecords(two);
    EXPECT_EQ(records[1].State, 1);
    EXPECT_EQ(records[1].Name, "b");
    EXPECT_EQ(records[1].Posted, 46000.5);
}

// A name is a standard CGI request name only when its first "_REQ" is its last four bytes, with
// case significant; everything else counts as the other kind.
TEST(QueueRecordFormat, KindTable) {
    struct Case {
        const char* name;
        bool standard;
    };
    const Case cases[] = {
        {"/srv/cgi/Temp/zdmail_C_1F2E_REQ", true},
        {"_REQ", true},
        {"/srv/a_REQ/zdmail_C_1F2E_REQ", false}, // the first "_REQ" is not at the end
        {"/srv/a_REQ", true},
        {"/srv/cgi/zdmail_C_1F2E_REQX", false},
        {"/srv/cgi/zdmail_C_1F2E_req", false}, // names compare exactly here
        {"C:\\WebSite\\cgi-temp\\3f1.ini", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsStdCgiRecordName(c.name), c.standard);
    }
}

// A program in a directory of its own; its hand-over files go to Temp below it.
class HandOverTest : public testing::Test {
protected:
    // Each test gets its own directory with a program path "prog" inside it. SetProgramArgs must
    // run before ServerFileBase and QueueFilePath, which derive Dir/Temp/prog and the queue file
    // from that path. Base and Queue are read once here.
    void SetUp() override {
        char pattern[] = "/tmp/zdqueueXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Dir = pattern;
        Program = (Dir / "prog").string();
        char* argv[] = {Program.data(), nullptr};
        SetProgramArgs(1, argv);
        Log = std::make_unique<test::ScopedLogDir>();
        Base = ServerFileBase();
        Queue = QueueFilePath();
    }
    // Clears the variables a test may have set with setenv, so that no later test sees them, and
    // ends the log redirection before its directory is removed.
    void TearDown() override {
        ::unsetenv("SERVER_SOFTWARE");
        ::unsetenv("CONTENT_LENGTH");
        Log.reset();
        fs::remove_all(Dir);
    }

    void WriteQueue(const std::string& bytes) const {
        // The temporary stream is flushed and closed at the end of the statement, so the bytes are
        // on disk before the code under test runs.
        std::ofstream(Queue, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string QueueBytes() const { return ScratchFile::ReadPath(Queue); }
    std::vector<QueueRecord> QueueRecords() const { return DecodeQueueRecords(QueueBytes()); }
    // Moves both the access and the modification time back, so the queue looks untouched for that
    // many seconds.
    void AgeQueue(int seconds) const {
        const time_t then = ::time(nullptr) - seconds;
        const utimbuf times{then, then};
        ::utime(Queue.c_str(), &times);
    }
    // What a running server holds: its presence lock, marked ready.
    FileHandle FakeServer() const {
        // The first line is the server id, which RegisterRequest later copies into
        // TServerData::Server ("1" in ARecordGoneWithItsServerWasNotServed). The letters after it
        // mark which kinds it serves. The lock stays held for as long as the caller keeps the
        // returned handle.
        FileHandle lock = FileHandle::CreateExclusive(PresenceLockPath(), 0600);
        lock.WriteAll("1\nSW\n");
        return lock;
    }

    fs::path Dir;
    std::string Program;
    std::string Base;
    std::string Queue;
    std::unique_ptr<test::ScopedLogDir> Log;
};

TEST_F(HandOverTest, TempIsCreatedForTheOwnerOnly) {
    // ServerFileBase creates Temp under the program directory, and every hand-over file name
    // starts with Temp/prog.
    EXPECT_EQ(Base, (Dir / "Temp" / "prog").string());
    struct stat st {};
    ASSERT_EQ(::stat((Dir / "Temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Any group or other write bit makes both paths empty, which callers take as "no hand-over". Read
// and search bits for others are tolerated.
TEST_F(HandOverTest, ATempOthersMayWriteIsRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {"owner only", 0700, false},
        {"readable by all", 0755, false},
        {"group may write", 0770, true},
        {"anyone may write", 0707, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod((Dir / "Temp").c_str(), c.mode), 0);
        // Both functions are called again after each chmod, so each case checks Temp's current
        // mode instead of the paths read in SetUp.
        EXPECT_EQ(ServerFileBase().empty(), c.refused);
        EXPECT_EQ(QueueFilePath().empty(), c.refused);
    }
}

// The status values are 0 pending, 1 claimed, 2 served (the record is gone, including from an
// empty queue) and 3 when no queue file exists. Names must match exactly, and the first record
// carrying the name decides.
TEST_F(HandOverTest, StatusTable) {
    const std::string mine = Base + "_C_0001_REQ";
    struct Case {
        const char* name;
        std::optional<std::string> queue; // none: no queue file
        std::uint8_t want;
    };
    const Case cases[] = {
        {"no queue file", std::nullopt, 3},
        {"pending", Record(0, "other") + Record(0, mine), 0},
        {"claimed", Record(1, mine), 1},
        {"served: the record is gone", Record(1, "other"), 2},
        {"empty queue", "", 2},
        {"the first record of the name decides", Record(1, mine) + Record(0, mine), 1},
        {"a longer name does not match", Record(0, mine + "X"), 2},
    };
    TServerData data;
    data.RequestName = mine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no queue file, and WriteQueue then adds one only when the case has
        // one.
        fs::remove(Queue);
        if (c.queue) {
            WriteQueue(*c.queue);
        }
        EXPECT_EQ(static_cast<int>(RequestStatus(data)), c.want);
    }
}

// A queue that stays locked gives Unreachable. A fresh one is left alone, but one untouched for 31
// seconds is deleted by the waiting instance.
TEST_F(HandOverTest, StatusOfAQueueThatStaysLocked) {
    TServerData data;
    data.RequestName = "x";
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "untouched for 31 s" : "fresh");
        WriteQueue(Record(0, "x"));
        if (abandoned) {
            AgeQueue(31);
        }
        // Holding the queue exclusively for the whole iteration keeps RequestStatus from ever
        // reading it.
        const FileHandle holder = FileHandle::OpenExclusive(Queue, FileAccess::Read);
        EXPECT_EQ(RequestStatus(data), TRequestStatus::Unreachable);
        // Only an abandoned queue is deleted by a waiting instance.
        EXPECT_EQ(fs::exists(Queue), !abandoned);
    }
}

// A claim skips records already claimed and records of the other kind. It sets the state of the
// first pending match to 1 in place, leaving the record count and every other record unchanged.
TEST_F(HandOverTest, ClaimTakesTheFirstPendingRecordOfItsKind) {
    const std::string first = Base + "_C_0001_REQ";
    const std::string second = Base + "_C_0002_REQ";
    WriteQueue(Record(1, first) + Record(0, second) + Record(0, "/data/w.ini"));
    QueueRecord record;
    ASSERT_TRUE(ClaimNextRequest(TQueueKind::StdCgi, record));
    EXPECT_EQ(record.Name, second);
    EXPECT_EQ(record.State, 1);
    const auto records = QueueRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].State, 1);
    EXPECT_EQ(records[2].State, 0);
}

TEST_F(HandOverTest, APendingRecordOfTheOtherKindIsPassedOver) {
    const std::string std = Base + "_C_0002_REQ";
    WriteQueue(Record(0, "/data/w.ini") + Record(0, std));
    QueueRecord record;
    ASSERT_TRUE(ClaimNextRequest(TQueueKind::StdCgi, record));
    EXPECT_EQ(record.Name, std);
    EXPECT_EQ(record.State, 1);
    // Only the claimed record's state byte changes; the other-kind record stays pending for its
    // own server.
    EXPECT_EQ(QueueBytes(), Record(0, "/data/w.ini") + Record(1, std));
    EXPECT_FALSE(ClaimNextRequest(TQueueKind::StdCgi, record)) << "nothing left of its kind";
    // The Windows CGI server claims it.
    ASSERT_TRUE(ClaimNextRequest(TQueueKind::WinCgi, record));
    EXPECT_EQ(record.Name, "/data/w.ini");
    EXPECT_EQ(record.State, 1);
}

// A claim that finds nothing still refreshes the queue's modification time, so that waiting
// instances do not take a live server's queue as abandoned. Without a queue file it simply returns
// false.
TEST_F(HandOverTest, AnIdleClaimTouchesTheQueue) {
    WriteQueue(Record(1, "/data/w.ini"));
    AgeQueue(100);
    QueueRecord record;
    EXPECT_FALSE(ClaimNextRequest(TQueueKind::WinCgi, record));
    FileTime modified;
    ASSERT_TRUE(GetFileTime(Queue, modified));
    EXPECT_FALSE(IsAbandoned(modified));
    fs::remove(Queue);
    EXPECT_FALSE(ClaimNextRequest(TQueueKind::WinCgi, record));
}

// Every record of the name goes, whatever its state, and so do the 100 bytes of trailing garbage.
// The other records keep their order.
TEST_F(HandOverTest, CompletionRemovesEveryRecordOfTheNameAndKeepsTheRest) {
    const std::string name = Base + "_C_00AA_REQ";
    std::ofstream(name) << "request";
    WriteQueue(Record(1, name) + Record(0, "b") + Record(0, name) + Record(0, "c") +
               std::string(100, 'x'));
    // For the standard kind, completing also deletes the request file named in the record.
    CompleteRequest(TQueueKind::StdCgi, name);
    EXPECT_EQ(QueueBytes(), Record(0, "b") + Record(0, "c"));
    EXPECT_FALSE(fs::exists(name)); // the standard request file goes with it

    // A Windows CGI data file belongs to the web server.
    const std::string dataFile = (Dir / "w.ini").string();
    std::ofstream(dataFile) << "[CGI]";
    WriteQueue(Record(1, dataFile));
    CompleteRequest(TQueueKind::WinCgi, dataFile);
    EXPECT_EQ(QueueBytes(), "");
    EXPECT_TRUE(fs::exists(dataFile));
}

TEST_F(HandOverTest, RecordsAppendedDuringCompletionAreKept) {
    // The held lock lets RegisterRequest succeed from the other thread while this thread completes
    // records.
    const FileHandle server = FakeServer();
    WriteQueue("");
    constexpr int Count = 60;
    std::vector<std::string> served;
    for (int i = 0; i < Count; ++i) {
        served.push_back((Dir / ("served" + std::to_string(i) + ".ini")).string());
    }
    WriteQueue([&] {
        std::string bytes;
        for (const std::string& name : served) {
            bytes += Record(1, name);
        }
        return bytes;
    }());
    // An instance keeps registering while the server completes: none of its records may be lost.
    std::atomic<int> registered{0};
    std::thread instance([&] {
        for (int i = 0; i < Count; ++i) {
            TServerData mine;
            // Each registration appends a pending record named new<i>; the loop below must finish
            // with all of them present and in order.
            if (RegisterRequest(mine, TQueueKind::WinCgi,
                                (Dir / ("new" + std::to_string(i))).string())) {
                ++registered;
            }
        }
    });
    // Each completion rewrites the queue without a claimed record. A rewrite that read the queue
    // before an append and wrote it after would lose that record.
    for (const std::string& name : served) {
        CompleteRequest(TQueueKind::WinCgi, name);
    }
    instance.join();
    EXPECT_EQ(registered.load(), Count);
    const auto records = QueueRecords();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(Count)); // more than 65 held at once too
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(records[static_cast<std::size_t>(i)].Name,
                  (Dir / ("new" + std::to_string(i))).string());
    }
}

// A registration needs a presence lock held by another handle, content in that lock, the letter of
// its own kind, and an existing queue file. Each step below supplies one more of these.
// ServerAlive only needs the lock to be held.
TEST_F(HandOverTest, RegistrationNeedsARunningServerOfItsKindAndAQueue) {
    const std::string name = (Dir / "w.ini").string();
    TServerData data;
    WriteQueue("");
    EXPECT_FALSE(RegisterRequest(data, TQueueKind::WinCgi, name)) << "no server holds the lock";
    {
        FileHandle lock = FileHandle::CreateExclusive(PresenceLockPath(), 0600);
        EXPECT_FALSE(RegisterRequest(data, TQueueKind::WinCgi, name)) << "server not set up yet";
        // "S" alone means a standard CGI server, so the WinCgi registration is still refused; "W"
        // is added next.
        lock.WriteAll("1\nS\n");
        EXPECT_FALSE(RegisterRequest(data, TQueueKind::WinCgi, name)) << "a standard CGI server";
        EXPECT_TRUE(ServerAlive());
        lock.WriteAll("W\n");
        fs::remove(Queue);
        EXPECT_FALSE(RegisterRequest(data, TQueueKind::WinCgi, name)) << "no queue";
        WriteQueue("");
        EXPECT_TRUE(RegisterRequest(data, TQueueKind::WinCgi, name));
    }
    // Closing the lock at the end of the block is enough for ServerAlive to report no server.
    EXPECT_FALSE(ServerAlive());
    EXPECT_EQ(data.RequestName, (Dir / "w.ini").string());
    const auto records = QueueRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, 0);
    // A new record is pending and carries exactly the name that was registered, which is also
    // stored in data.RequestName.
    EXPECT_EQ(records[0].Name, data.RequestName);
}

// CONTENT_LENGTH must be a whole decimal number no larger than the read limit; otherwise no body
// is written. When fewer bytes arrive than announced, all that arrived is written (31 bytes
// against an announced 100). The environment is always written in full.
TEST_F(HandOverTest, TheRequestFileCarriesEveryVariableWholeAndTheBodyWithinTheLimit) {
    struct Case {
        const char* name;
        const char* contentLength;
        std::int32_t limit;
        std::string wantBody;
    };
    const std::string input = "a=1&b=2 and more than announced";
    const Case cases[] = {
        {"the announced length", "7", 10000, "a=1&b=2"},
        {"exactly at the read limit", "7", 7, "a=1&b=2"},
        {"one byte over the read limit: no body", "7", 6, ""},
        {"no number", "7x", 10000, ""},
        {"more than arrives", "100", 10000, input},
    };
    // The 300-byte value shows that variables are not cut. PATH_INFO's CR LF pairs would end the
    // head early if they were not encoded, and HTTP_X shows that existing percent codes survive.
    const std::string longValue(300, 'v');
    const std::vector<std::string> environment = {
        "SERVER_SOFTWARE=lighttpd",
        "QUERY_STRING=ScoreMessage=" + longValue + "&MailMarksTo=t%40school.example",
        "PATH_INFO=/x\r\nA=b\r\n\r\nbody",
        "HTTP_X=%0D%25",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("CONTENT_LENGTH", c.contentLength, 1);
        SetHandOverReadLimit(c.limit);
        ScratchFile body(input);
        CgiStdRequestState& state = ThreadCgiStdState();
        // The request state lives per thread, so each case resets it to drop the previous case's
        // streams and names.
        state = CgiStdRequestState{};
        state.CgiInput = std::make_unique<TStdHandleStream>(body.Fd());
        ASSERT_TRUE(WriteRequestFile(environment));
        // The request file is named Base_C_<id>_REQ with a four-character id, and
        // RequestBodyOffset marks where the body starts.
        EXPECT_EQ(state.RequestFileName, Base + "_C_" + state.RequestId + "_REQ");
        EXPECT_EQ(state.RequestId.size(), 4u);
        const std::string text = ScratchFile::ReadPath(state.RequestFileName);
        EXPECT_EQ(text.substr(static_cast<std::size_t>(state.RequestBodyOffset)), c.wantBody);

        // The server reads it back: every variable whole, then the body.
        const std::string name = state.RequestFileName;
        // Opening the request file also creates its _OUT response file. The variables come back
        // decoded, followed by the marker line.
        OpenRequestFiles(name);
        ASSERT_TRUE(state.CgiEnvironment && state.CgiInput && state.CgiOutput);
        std::vector<std::string> want = environment;
        want.emplace_back("VESPER_CGI_DEBUG=true");
        EXPECT_EQ(*state.CgiEnvironment, want);
        std::string got(64, '\0');
        got.resize(state.CgiInput->Read(got.data(), got.size()));
        EXPECT_EQ(got, c.wantBody);
        EXPECT_TRUE(fs::exists(ResponseFileName(name)));
        state = CgiStdRequestState{};
        fs::remove(name);
        fs::remove(ResponseFileName(name));
    }
    // Restores the engine's default limit so that later tests do not run with the last case's
    // limit of 10000.
    SetHandOverReadLimit(TEngineSettings{}.AutoReadLimit);
}

// An id is refused while its _OUT file is still waiting to be relayed, or while a _REQ of another
// instance exists. The generator yields 0001 and 0002 first, so 0003 is the first free id, and
// neither existing file is touched.
TEST_F(HandOverTest, ARequestIdWhoseResponseWaitsIsNotReused) {
    const std::string waiting = Base + "_C_0001_OUT";
    std::ofstream(waiting) << "HTTP/1.0 200 OK\r\n\r\nnot yet relayed";
    std::ofstream(Base + "_C_0002_REQ") << "another instance's";
    const std::string ids[] = {"0001", "0002", "0003"};
    std::size_t next = 0;
    CgiStdRequestState& state = ThreadCgiStdState();
    state = CgiStdRequestState{};
    ASSERT_TRUE(WriteRequestFile({"A=b"}, [&] { return ids[next++ % 3]; }));
    EXPECT_EQ(state.RequestId, "0003");
    EXPECT_EQ(ScratchFile::ReadPath(waiting), "HTTP/1.0 200 OK\r\n\r\nnot yet relayed");
    EXPECT_EQ(ScratchFile::ReadPath(Base + "_C_0002_REQ"), "another instance's");
    state = CgiStdRequestState{};
}

TEST_F(HandOverTest, ATornRecordAtTheQueueEndIsCutBeforeTheNextIsAppended) {
    const FileHandle server = FakeServer();
    // Tail lengths 0, 1, 100 and 267 cover no tail, a one-byte tail and a tail one byte short of a
    // record. Each is cut so that the new record starts at 268 and the file ends at 536 bytes.
    for (const std::size_t torn : {0u, 1u, 100u, 267u}) {
        SCOPED_TRACE(torn);
        WriteQueue(Record(1, "a") + std::string(torn, 'x'));
        TServerData data;
        ASSERT_TRUE(RegisterRequest(data, TQueueKind::WinCgi, "/data/mine.ini"));
        EXPECT_EQ(QueueBytes().size(), 2 * QueueRecordSize);
        const auto records = QueueRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].Name, "/data/mine.ini");
        EXPECT_EQ(records[1].State, 0);
        EXPECT_EQ(RequestStatus(data), TRequestStatus::Pending);
    }
}

// The status also follows the server. With its server alive, a vanished queue reads NoServer, and
// a fresh empty queue reads Served because that server removed the record. Once the lock is gone
// the status is Replaced, and it stays Replaced under a new server with id "2".
TEST_F(HandOverTest, ARecordGoneWithItsServerWasNotServed) {
    TServerData data;
    {
        const FileHandle server = FakeServer();
        WriteQueue("");
        ASSERT_TRUE(RegisterRequest(data, TQueueKind::WinCgi, "/data/mine.ini"));
        EXPECT_EQ(data.Server, "1");
        EXPECT_EQ(RequestStatus(data), TRequestStatus::Pending);
        fs::remove(Queue);
        EXPECT_EQ(RequestStatus(data), TRequestStatus::NoServer);
        WriteQueue("");
        EXPECT_EQ(RequestStatus(data), TRequestStatus::Served) << "its server removed it";
    }
    EXPECT_EQ(RequestStatus(data), TRequestStatus::Replaced) << "the server died";
    FileHandle next = FileHandle::CreateExclusive(PresenceLockPath(), 0600);
    next.WriteAll("2\nSW\n");
    EXPECT_EQ(RequestStatus(data), TRequestStatus::Replaced) << "another server's new queue";
}

// The relay inserts a Content-Length line before the first empty line found within the first 1024
// bytes, copies the rest, deletes the file, and returns false when there is no file.
TEST_F(HandOverTest, TheRelayCopiesTheWholeResponseWithItsLength) {
    struct Case {
        const char* name;
        std::string response;
        std::string want;
    };
    const std::string big(300 * 1024, 'b'); // a thank-you page may be up to 256 KB
    const std::string head = "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n";
    const Case cases[] = {
        {"small", head + "\r\nhi", head + "Content-Length: 2\r\n\r\nhi"},
        {"larger than several blocks", head + "\r\n" + big,
         head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
        {"a body of exactly the first block's rest",
         head + "\r\n" + std::string(1024 - head.size() - 2, 'e'),
         head + "Content-Length: " + std::to_string(1024 - head.size() - 2) + "\r\n\r\n" +
             std::string(1024 - head.size() - 2, 'e')},
        {"no empty line in the first 1024 bytes: copied unchanged",
         std::string(2000, 'h') + "\r\n\r\nx", std::string(2000, 'h') + "\r\n\r\nx"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Base + "_C_0009_OUT";
        std::ofstream(path, std::ios::binary) << c.response;
        ScratchFile out;
        TStdHandleStream output(out.Fd());
        EXPECT_TRUE(RelayResponseFile(path, output));
        EXPECT_EQ(out.Contents(), c.want);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(RelayResponseFile(path, output)) << "nothing to relay";
    }
}

// Each path is made exactly 255 or 256 bytes long from Dir. Only the 255-byte path fits a record's
// name field, so the queue ends with one record.
TEST_F(HandOverTest, ANameTooLongForARecordIsNotRegistered) {
    const FileHandle server = FakeServer();
    WriteQueue("");
    TServerData data;
    for (const std::size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        const std::string path =
            Dir.string() + "/" + std::string(length - Dir.string().size() - 1, 'd');
        EXPECT_EQ(RegisterRequest(data, TQueueKind::WinCgi, path), length <= 255);
    }
    EXPECT_EQ(QueueRecords().size(), 1u);
}

// Starting a server queue replaces any old queue with an empty one owned by this TServerData. It
// deletes an _OUT file 201 seconds old but keeps one 190 seconds old, and deletes an unlocked
// 300-second-old _REQ but keeps a locked one.
TEST_F(HandOverTest, ServerStartReplacesTheQueueAndClearsLeftovers) {
    WriteQueue(Record(0, "old"));
    const auto age = [](const std::string& path, int seconds) {
        const time_t then = ::time(nullptr) - seconds;
        const utimbuf times{then, then};
        ::utime(path.c_str(), &times);
    };
    const std::string leftover = Base + "_C_0042_OUT";
    const std::string recent = Base + "_C_0043_OUT"; // an instance may still relay it
    const std::string held = Base + "_C_0044_REQ";   // an instance waits for it
    const std::string stale = Base + "_C_0045_REQ";
    for (const std::string& path : {leftover, recent, held, stale}) {
        std::ofstream(path) << "x";
    }
    age(leftover, 201);
    age(stale, 300);
    age(recent, 190);
    age(held, 300);
    // The shared lock stands for an instance still waiting on this request, which keeps its _REQ
    // file from being cleared.
    FileHandle holder = FileHandle::Open(held, FileAccess::Read);
    ASSERT_TRUE(holder.TryLock(false));
    {
        TServerData data;
        StartServerQueue(data, TQueueKind::StdCgi);
        EXPECT_TRUE(data.OwnsQueue);
        EXPECT_EQ(QueueBytes(), "");
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(recent));
        EXPECT_TRUE(fs::exists(held));
    }
    // Destroying the TServerData that owns the queue deletes the queue file.
    EXPECT_FALSE(fs::exists(Queue)) << "the owner's end deletes the queue";
}

} // namespace
} // namespace zd
