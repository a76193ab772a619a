// The mail spool: owner-only directories, complete files, exclusive claims, the request's one
// attempt and the flush's back-off, give-up and refusal rules.

#include "app/Spool.h"

#include "app/QuizMail.h"
#include "app/QuizSettings.h"
#include "mail/TestPeers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::ScriptedPeer;

// These are the SMTP replies a ScriptedPeer plays back in order. A full send is the greeting, then
// 250 for the hello, MAIL FROM, RCPT TO, 354 for DATA, 250 for the end of the data and 221 for
// QUIT.
const char* const Greet = "220 p\r\n";
const char* const Ok = "250 ok\r\n";
const char* const Go = "354 go\r\n";
const char* const Bye = "221 bye\r\n";

// Each test works in its own directory made by mkdtemp. SMTP points at a loopback port nobody
// listens on, so a send is refused until UsePeer points it at a scripted peer. The 5 s MailTimeout
// keeps waits short.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/zd-spooltest-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        Root = path;
        Settings.SMTP = "127.0.0.1";
        Settings.RemotePort = std::to_string(test::UnusedLoopbackPort());
        Settings.MailTimeout = 5;
    }
    // Removing the whole root also removes any spool, password file or symbolic link the test
    // made.
    void TearDown() override { fs::remove_all(Root); }

    // This is where SpoolDirectory puts the spool when SpoolDir is empty (see DirectorySetting).
    std::string SpoolDir() const { return Root + "/Spool"; }
    // Names come in directory order, so only counts or single-name lists are compared.
    std::vector<std::string> Files(const char* sub) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(SpoolDir() + "/" + sub)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }
    // NextAttempt equals Created, so the record is due at once. The body differs between records
    // so that stored files can be told apart.
    TSpoolRecord Record(std::int64_t created, std::string body = "Q1: a") const {
        TSpoolRecord r;
        r.Created = created;
        r.NextAttempt = created;
        r.QuizName = "Planets";
        r.Student = "ann@pupils.example";
        r.Sender = "ann@pupils.example";
        r.Recipients = {"marks@school.example"};
        r.Message = "Subject: Planets\r\n\r\n" + body + "\r\n";
        return r;
    }
    // Stores a record and lets go of it, as a request that was killed would.
    std::string StoreUnheld(const TSpoolRecord& record) {
        TSpool spool(SpoolDir());
        return spool.Store(record).Id();
    }
    // The claim is released on return; the EXPECT fails if the file is still held elsewhere.
    TSpoolRecord ReadNew(const std::string& id) {
        auto claim = TSpool(SpoolDir()).Claim(id);
        EXPECT_TRUE(claim.has_value());
        return claim->Read();
    }
    // Root stands for the program directory, from which the flush resolves the spool and any file
    // setting. The current time is passed in, so back-off and age can be tested without waiting.
    TSpoolFlushCounts Flush(std::int64_t now) {
        return FlushSpool(
            Settings, Root, [this](std::string_view l) { Log.emplace_back(l); }, now);
    }
    void UsePeer(const ScriptedPeer& peer) { Settings.RemotePort = std::to_string(peer.Port()); }

    std::string Root;
    TQuizSettings Settings;
    std::vector<std::string> Log;
};

// lstat reports a symbolic link itself rather than its target. The mask keeps the permission bits
// together with setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// An empty setting gives Root/Spool. "none", matched without regard to case or surrounding blanks,
// turns the spool off (empty result). A relative path is taken under Root, and an absolute path is
// used as it is.
TEST_F(SpoolTest, DirectorySetting) {
    struct Case {
        const char* setting;
        std::string want;
    };
    const Case cases[] = {
        {"", Root + "/Spool"},
        {"none", ""},
        {" NONE ", ""},
        {"q/spool", Root + "/q/spool"},
        {"/var/spool/zd", "/var/spool/zd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Settings.SpoolDir = c.setting;
        EXPECT_EQ(SpoolDirectory(Settings, Root), c.want);
    }
}

// Constructing TSpool creates the spool with tmp/, new/ and failed/, all mode 0700. A stored
// record appears in new/ with mode 0600, and nothing is left in tmp/.
TEST_F(SpoolTest, StoresCompleteOwnerOnlyFiles) {
    TSpool spool(SpoolDir());
    for (const char* dir : {"", "/tmp", "/new", "/failed"}) {
        EXPECT_EQ(ModeOf(SpoolDir() + dir), 0700u) << dir;
    }
    const TSpoolRecord record = Record(1000);
    TSpoolClaim claim = spool.Store(record);
    EXPECT_EQ(Files("new"), std::vector<std::string>{claim.Id()});
    EXPECT_TRUE(Files("tmp").empty());
    EXPECT_EQ(ModeOf(SpoolDir() + "/new/" + claim.Id()), 0600u);
    EXPECT_EQ(claim.Read().Message, record.Message);
}

// Each case builds a valid spool, spoils it, then expects a fresh TSpool to throw ESpoolError with
// the given text. Root/real is removed each round because the symbolic-link cases create it.
TEST_F(SpoolTest, UnsafeDirectoriesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [&](const std::string& dir) {
             fs::remove_all(dir);
             fs::create_directory(Root + "/real");
             fs::create_directory_symlink(Root + "/real", dir);
         },
         "is a symbolic link"},
        {"writable by all", [](const std::string& dir) { ::chmod(dir.c_str(), 0777); },
         "is writable by others (mode 0777)"},
        {"writable by the group", [](const std::string& dir) { ::chmod(dir.c_str(), 0770); },
         "is writable by others (mode 0770)"},
        {"new/ a symbolic link",
         [&](const std::string& dir) {
             fs::remove(dir + "/new");
             fs::create_directory_symlink(Root, dir + "/new");
         },
         "/new is a symbolic link"},
        {"a plain file",
         [](const std::string& dir) {
             fs::remove_all(dir);
             FileHandle::Create(dir);
         },
         "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Root + "/real");
        fs::remove_all(SpoolDir());
        TSpool made(SpoolDir());
        c.spoil(SpoolDir());
        try {
            TSpool spool(SpoolDir());
            ADD_FAILURE() << "not refused";
        } catch (const ESpoolError& error) {
            EXPECT_NE(error.Message().find(c.want), std::string::npos) << error.Message();
        }
    }
    fs::remove_all(SpoolDir());
    TSpool made(SpoolDir());
    ::chmod(SpoolDir().c_str(), 0705); // readable by others is no risk to what we send
    EXPECT_NO_THROW(TSpool{SpoolDir()});
    // Only root can give the folder to another user (uid 65534 here). A spool its user does not
    // own is refused, so the check runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(SpoolDir().c_str(), 65534, 65534), 0);
        EXPECT_THROW(TSpool{SpoolDir()}, ESpoolError);
    }
}

// Store hands back a claim that holds the file. While it is held, Claim returns nothing, and that
// stays true after Keep has rewritten the file. Once the holder is gone, another claim reads the
// rewrite. After Delete nothing can be claimed. MoveToFailed stores the given record under
// failed/, where ReadHeader finds its reason.
TEST_F(SpoolTest, ClaimsAreExclusiveAndSurviveRewrites) {
    TSpool spool(SpoolDir());
    std::optional<TSpoolClaim> held = spool.Store(Record(1000));
    const std::string id = held->Id();
    EXPECT_FALSE(spool.Claim(id).has_value()) << "held by the request that stored it";

    TSpoolRecord record = held->Read();
    record.Attempts = 4;
    held->Keep(record);
    EXPECT_FALSE(spool.Claim(id).has_value()) << "the rewritten file is still held";
    held.reset();

    std::optional<TSpoolClaim> second = spool.Claim(id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->Read().Attempts, 4);
    second->Delete();
    EXPECT_FALSE(spool.Claim(id).has_value());
    EXPECT_TRUE(Files("new").empty());

    TSpoolClaim third = spool.Store(Record(1000));
    record.LastReason = "550 no";
    third.MoveToFailed(record);
    EXPECT_TRUE(Files("new").empty());
    EXPECT_EQ(Files("failed"), std::vector<std::string>{third.Id()});
    EXPECT_EQ(spool.ReadHeader("failed", third.Id()).LastReason, "550 no");
}

// A claim that opens the name just before its holder deletes or rewrites the file would lock the
// old file once the holder lets go of it: it must see that the name stands for another file now,
// or the mail is sent twice.
TEST_F(SpoolTest, ClaimLetsGoOfAFileItsHolderDeletedOrReplaced) {
    // The claim hook runs inside Claim with the path it opened. Its first call makes the holder
    // delete or rewrite the file right then, and later calls do nothing.
    struct Case {
        const char* name;
        bool replace; // the holder rewrites the file (Keep) rather than deleting it
    };
    for (const Case c : {Case{"deleted", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        TSpool spool(SpoolDir());
        std::optional<TSpoolClaim> holder = spool.Store(Record(1000));
        const std::string id = holder->Id();
        int calls = 0;
        SetSpoolClaimHook([&](const std::string& path) {
            if (calls++ > 0) {
                return;
            }
            EXPECT_EQ(path, SpoolDir() + "/new/" + id);
            if (c.replace) {
                TSpoolRecord record = Record(1000);
                record.Attempts = 1;
                holder->Keep(record);
            } else {
                holder->Delete();
            }
        });
        // The hook is cleared straight after the claim so that no later Claim runs it. A rewritten
        // file is opened a second time, finds the new file still held and gives up. A deleted one
        // gives up after the first open.
        std::optional<TSpoolClaim> late = spool.Claim(id);
        SetSpoolClaimHook({});
        EXPECT_EQ(calls, c.replace ? 2 : 1) << "a rewritten file is opened afresh";
        EXPECT_FALSE(late.has_value());
        if (c.replace) {
            holder.reset();
            std::optional<TSpoolClaim> next = spool.Claim(id);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->Read().Attempts, 1) << "the holder's rewrite, not the old file";
            next->Delete();
        }
        EXPECT_TRUE(Files("new").empty());
    }
}

// Bytes this process has read through read() so far (the kernel's count).
std::uint64_t BytesRead() {
    // rchar is Linux's count of bytes read by this process. If the file or key is missing the
    // function returns 0, and the size check then passes without checking anything.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

// The listing reads the waiting mail's header and the failed file's header. The failed file's
// header claims a 27-byte message (18 for "Subject: Planets" and CR LF, 2 for the blank line, 7
// for "Q1: a" and CR LF), but far more bytes follow, so it is listed as unreadable. Listing at
// 1060 for a mail created at 1000 shows an age of 1 min.
TEST_F(SpoolTest, ListingReadsHeadersOnly) {
    const std::string id = StoreUnheld(Record(1000));
    // A big file (sparse, so it costs no disk) with a spool header at its start.
    const std::string big = SpoolDir() + "/failed/1000.M000000P1Q1R0.big";
    {
        FileHandle file = FileHandle::Create(big, 0600);
        file.WriteAll(WriteSpoolRecord(Record(1000)));
        // Extending the file to 256 MiB (268,435,456 bytes) leaves a hole with no data blocks.
        // Reading it all would push the count far past the 1 MiB allowed below.
        file.Truncate(std::int64_t{256} << 20);
    }
    const std::uint64_t before = BytesRead();
    const std::vector<std::string> lines = ListSpool(Settings, Root, 1060);
    const std::uint64_t read = BytesRead() - before;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "waiting " + id +
                            "  age 1 min  attempts 0  to marks@school.example  quiz \"Planets\"  "
                            "last reason: none");
    EXPECT_EQ(lines[1], "failed 1000.M000000P1Q1R0.big  unreadable: spool file: the message is "
                        "not 27 bytes long");
    // The size check shows that listing a failed file reads its header and stops there.
    EXPECT_LT(read, 1u << 20) << "the list read " << read << " bytes";
}

// With no spool, both the flush and the listing throw, and neither creates the folder. An empty
// 0700 folder made in advance has its subfolders created by the first flush.
TEST_F(SpoolTest, FlushAndListNeverCreateTheSpool) {
    EXPECT_THROW(Flush(1000), ESpoolError);
    EXPECT_THROW(ListSpool(Settings, Root, 1000), ESpoolError);
    EXPECT_FALSE(fs::exists(SpoolDir()));
    // A spool folder made at installation, empty: its folders are made by the first flush, as
    // the folder's owner is the running user.
    fs::create_directory(SpoolDir());
    fs::permissions(SpoolDir(), fs::perms::owner_all, fs::perm_options::replace);
    if (::geteuid() == 0) {
        // Another user's folder (the web server's, with root running the command): nothing made.
        ASSERT_EQ(::chown(SpoolDir().c_str(), 65534, 65534), 0);
        EXPECT_THROW(Flush(1000), ESpoolError);
        EXPECT_THROW(ListSpool(Settings, Root, 1000), ESpoolError);
        EXPECT_TRUE(fs::is_empty(SpoolDir()));
        // Ownership goes back to root so that the flush below, running as root, may create the
        // subfolders.
        ASSERT_EQ(::chown(SpoolDir().c_str(), 0, 0), 0);
    }
    EXPECT_EQ(Flush(1000).Waiting, 0);
    EXPECT_TRUE(ListSpool(Settings, Root, 1000).empty());
    for (const char* sub : {"tmp", "new", "failed"}) {
        EXPECT_EQ(ModeOf(SpoolDir() + "/" + sub), 0700u) << sub;
    }
}

// 8 threads store 40 records each, every thread through a TSpool of its own, and the bodies are
// numbered 0 to 319. Reading back 320 distinct messages shows that no two stores shared or
// overwrote a file.
TEST_F(SpoolTest, ThreadsStoringAtOnceGetFilesOfTheirOwn) {
    TSpool spool(SpoolDir());
    constexpr int Threads = 8;
    constexpr int Each = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Each; ++i) {
                TSpool own(SpoolDir());
                own.Store(Record(1000, std::to_string(t * Each + i)));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> bodies;
    for (const std::string& id : spool.WaitingIds()) {
        bodies.insert(ReadNew(id).Message);
    }
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(Threads * Each));
}

// Names starting with '.' are skipped. The rest are ordered by their leading number as a number
// (999999999 before 1700000010), then by the rest of the name as text; "other", which has no
// leading number, comes last.
TEST_F(SpoolTest, WaitingIdsOldestFirst) {
    TSpool spool(SpoolDir());
    for (const char* name : {"1700000010.M000001P1.h", "other", "1700000010.M000000P9.h",
                             "999999999.M999999P1.h", ".hidden"}) {
        FileHandle::Create(SpoolDir() + "/new/" + name);
    }
    EXPECT_EQ(spool.WaitingIds(),
              (std::vector<std::string>{"999999999.M999999P1.h", "1700000010.M000000P9.h",
                                        "1700000010.M000001P1.h", "other"}));
}

// Each refused attempt doubles the delay from 60 s: 60, 120, 240, 480, 960, 1920, then 3840 capped
// to 3600, and 3600 again. NextAttempt is now plus the delay. The eight attempts add up to 10980 s
// after creation.
TEST_F(SpoolTest, FlushBacksOffDoublingToAnHourThenGivesUp) {
    const std::int64_t created = 1700000000;
    const std::string id = StoreUnheld(Record(created));
    std::int64_t now = created;
    const std::int32_t wantDelays[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
    int attempts = 0;
    for (const std::int32_t want : wantDelays) {
        SCOPED_TRACE(want);
        const TSpoolFlushCounts counts = Flush(now);
        EXPECT_EQ(counts.Waiting, 1);
        EXPECT_EQ(counts.GivenUp, 0);
        const TSpoolRecord r = ReadNew(id);
        EXPECT_EQ(r.Attempts, ++attempts);
        EXPECT_EQ(r.Delay, want);
        EXPECT_EQ(r.NextAttempt, now + want);
        EXPECT_NE(r.LastReason.find("refused the connection"), std::string::npos);
        // Not due a second earlier: no attempt is made.
        Flush(r.NextAttempt - 1);
        EXPECT_EQ(ReadNew(id).Attempts, attempts);
        now = r.NextAttempt;
    }
    Log.clear();
    const std::int64_t maxAge = 5 * 86400;
    // Younger than SpoolMaxAge by a second: kept; failed again when next due: given up.
    Flush(created + maxAge - 1);
    EXPECT_EQ(Files("new").size(), 1u) << Log[0];
    const TSpoolFlushCounts last = Flush(created + maxAge - 1 + 3600);
    EXPECT_EQ(last.GivenUp, 1);
    EXPECT_EQ(last.Waiting, 0);
    EXPECT_EQ(Files("failed"), std::vector<std::string>{id});
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_NE(Log[1].find("given up after 5 days 0 h (SpoolMaxAge 5 days)"), std::string::npos)
        << Log[1];
}

// With SpoolMaxAge 0, a mail that fails even once at its first flush goes to failed/ at once.
TEST_F(SpoolTest, SpoolMaxAgeZeroGivesUpAtTheFirstFailedFlush) {
    Settings.SpoolMaxAge = 0;
    StoreUnheld(Record(1700000000));
    EXPECT_EQ(Flush(1700000000).GivenUp, 1);
    EXPECT_EQ(Files("failed").size(), 1u);
}

// Mail taken at the end of the data counts as delivered even if QUIT fails. A 4xx reply keeps the
// mail waiting a minute, and a 5xx reply at RCPT or after the data moves it to failed/ at once.
// Each attempt writes one log line naming the id, quiz, student and recipients.
TEST_F(SpoolTest, FlushOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        int delivered, waiting, givenUp;
        const char* logged;
    };
    const Case cases[] = {
        {"delivered",
         {Greet, Ok, Ok, Ok, Go, Ok, Bye},
         1,
         0,
         0,
         "delivered by a flush (attempt 1)"},
        {"taken although QUIT fails",
         {Greet, Ok, Ok, Ok, Go, Ok, "<close>"},
         1,
         0,
         0,
         "delivered by a flush"},
        {"451 to RCPT waits",
         {Greet, Ok, Ok, "451 4.3.0 try later\r\n"},
         0,
         1,
         0,
         "rejected a recipient (RCPT TO) with \"451 4.3.0 try later\"; next attempt in 1 min"},
        {"550 to RCPT fails at once",
         {Greet, Ok, Ok, "550 5.1.1 no such user\r\n"},
         0,
         0,
         1,
         "refused (attempt 1): the mail server 127.0.0.1 port"},
        {"554 after the data fails at once",
         {Greet, Ok, Ok, Ok, Go, "554 spam\r\n"},
         0,
         0,
         1,
         "rejected the message with \"554 spam\"; moved to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh spool and log for each case make the file and line counts refer to this case
        // alone.
        fs::remove_all(SpoolDir());
        Log.clear();
        const TSpoolRecord record = Record(1700000000, ".dotted");
        const std::string id = StoreUnheld(record);
        ScriptedPeer peer(c.script);
        UsePeer(peer);
        const TSpoolFlushCounts counts = Flush(1700000000);
        EXPECT_EQ(counts.Delivered, c.delivered);
        EXPECT_EQ(counts.Waiting, c.waiting);
        EXPECT_EQ(counts.GivenUp, c.givenUp);
        EXPECT_EQ(Files("new").size(), static_cast<std::size_t>(c.waiting));
        EXPECT_EQ(Files("failed").size(), static_cast<std::size_t>(c.givenUp));
        ASSERT_EQ(Log.size(), 1u);
        EXPECT_NE(Log[0].find("Main: quiz mail " + id +
                              ": quiz \"Planets\", student "
                              "\"ann@pupils.example\", to marks@school.example: "),
                  std::string::npos)
            << Log[0];
        EXPECT_NE(Log[0].find(c.logged), std::string::npos) << Log[0];
        const std::string wire = peer.Received();
        // A delivered mail's envelope is the record's Sender and Recipients, and its data is the
        // stored message bytes.
        if (c.delivered) {
            EXPECT_NE(wire.find("MAIL FROM:<ann@pupils.example>\r\nRCPT TO:<marks@school.example>"
                                "\r\nDATA\r\n" +
                                record.Message + "\r\n.\r\n"),
                      std::string::npos);
        }
    }
}

TEST_F(SpoolTest, FlushTakesTheLoginFromItsProgramDirectory) {
    // The password file lies only beside the flush's zdmail.ini, not beside the test program.
    FileHandle::Create(Root + "/secret.txt").WriteAll("Pw-1\n");
    // The password file is made owner-only (0600).
    ASSERT_EQ(::chmod((Root + "/secret.txt").c_str(), 0600), 0);
    Settings.User = "quizbot";
    Settings.PasswordFile = "secret.txt";
    StoreUnheld(Record(1700000000));
    // With TLS off the login stops the send after EHLO, but only once the password was read.
    ScriptedPeer peer({Greet, "250-peer\r\n250 AUTH PLAIN\r\n"});
    UsePeer(peer);
    const TSpoolFlushCounts counts = Flush(1700000000);
    EXPECT_EQ(counts.Waiting, 1);
    // The peer only greets and answers EHLO with AUTH on offer, so the mail stays waiting and the
    // log gives the TLS reason. The received text starting with "EHLO " shows the hello was sent.
    EXPECT_EQ(peer.Received().rfind("EHLO ", 0), 0u);
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_NE(Log[0].find("AUTH not attempted: the password is sent only over TLS"),
              std::string::npos)
        << Log[0];
}

// While the thread holds the file, the flush leaves it alone and looks again once the hold ends.
// If the holder deleted the file, nothing is waiting. If the holder kept it, the rewrite's
// NextAttempt is 60 s after now, so the flush counts it as waiting and logs no attempt.
TEST_F(SpoolTest, HeldFilesAreLeftToTheirHolderThenLookedAtAgain) {
    struct Case {
        const char* name;
        bool deletes; // the holder delivered it; otherwise it kept it for later
        int waiting;
    };
    const Case cases[] = {{"holder delivered it", true, 0}, {"holder kept it", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(SpoolDir());
        Log.clear();
        TSpool spool(SpoolDir());
        TSpoolClaim held = spool.Store(Record(1700000000));
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (c.deletes) {
                held.Delete();
            } else {
                TSpoolRecord r = held.Read();
                r.Attempts = 7;
                r.NextAttempt = 1700000000 + 60;
                held.Keep(r);
            }
            // Moving the claim into a local means the hold ends when the thread's lambda returns,
            // not when the test case does.
            TSpoolClaim gone = std::move(held);
        });
        const TSpoolFlushCounts counts = Flush(1700000000);
        holder.join();
        EXPECT_EQ(counts.Waiting, c.waiting);
        EXPECT_EQ(counts.Delivered, 0);
        EXPECT_TRUE(Log.empty()) << "no attempt of its own";
        if (!c.deletes) {
            EXPECT_EQ(ReadNew(Files("new")[0]).Attempts, 7);
        }
    }
}

// A file in new/ that is not a spool record goes to failed/ under its own name and counts as given
// up.
TEST_F(SpoolTest, UnreadableFileMovesToFailed) {
    TSpool spool(SpoolDir());
    FileHandle::Create(SpoolDir() + "/new/1700000000.M000000P1.h").WriteAll("junk");
    EXPECT_EQ(Flush(1700000000).GivenUp, 1);
    EXPECT_EQ(Files("failed"), std::vector<std::string>{"1700000000.M000000P1.h"});
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_NE(Log[0].find("unreadable (spool file: not a spool file of this version)"),
              std::string::npos);
}

// DeliverQuizMail: the request's side.
class RequestDelivery : public SpoolTest {
protected:
    // The student value carries CR LF so the log line can be checked for escapes. The mail is
    // built by hand with no template.
    TDeliveryVerdict Deliver() {
        TSmtpSendMail mail(nullptr);
        mail.SetRemoteHost(Settings.SMTP);
        mail.SetRemotePort(Settings.RemotePort);
        mail.SetMailFrom("ann@pupils.example");
        mail.SetMailTo("marks@school.example");
        mail.SetMailSubject("Planets");
        mail.SetMailBody({"Q1: a"});
        return DeliverQuizMail(mail,
                               {"Planets", "ann@pupils.example\r\nX", {"marks@school.example"}},
                               Settings, Root, [this](std::string_view l) { Log.emplace_back(l); });
    }
};

// Spooled means the mail was kept, whether waiting in new/ or, after a 5xx reply, in failed/. Lost
// means nothing on disk surely holds the result, and the student is asked to send again (503). If
// the notes cannot be rewritten but the file was synced, the complete file in new/ is enough.
TEST_F(RequestDelivery, Outcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> script; // empty: nothing listens
        std::size_t inNew, inFailed;
        const char* logged;
        TDeliveryVerdict verdict;
        std::vector<std::string> failing = {}; // spool steps that fail on the disk
    };
    using enum TDeliveryVerdict;
    const Case cases[] = {
        {"delivered", {Greet, Ok, Ok, Ok, Go, Ok, Bye}, 0, 0, ": delivered", Delivered},
        // The file in new/ is complete, only its notes are old: synced, it is kept.
        {"refused connection, its notes not rewritten",
         {},
         1,
         0,
         "kept in the spool (its notes not updated: disk full)",
         Spooled,
         {"keep"}},
        // Neither rewritten nor synced: nothing keeps the result for sure, so no thanks.
        {"refused connection, neither rewritten nor synced",
         {},
         1,
         0,
         "; its spool file could not be synced (disk full), so this result may be lost; the "
         "student is asked to send it again (503)",
         Lost,
         {"keep", "sync"}},
        {"refused connection",
         {},
         1,
         0,
         "refused the connection (is it running? are SMTP and RemotePort in zdmail.ini right?); "
         "kept in the spool for the next flush",
         Spooled},
        {"550 to RCPT",
         {Greet, Ok, Ok, "550 no such user\r\n"},
         0,
         1,
         "refused: the mail server 127.0.0.1 port ",
         Spooled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(SpoolDir());
        Log.clear();
        std::optional<ScriptedPeer> peer;
        if (!c.script.empty()) {
            peer.emplace(c.script);
            UsePeer(*peer);
        } else {
            // With no script, the port is one nobody listens on, so the connection is refused.
            Settings.RemotePort = std::to_string(test::UnusedLoopbackPort());
        }
        // The fault hook is called with each spool step's name; throwing EInOutError there mimics
        // a disk error at that step.
        SetSpoolFaultHook([&c](std::string_view step) {
            if (std::find(c.failing.begin(), c.failing.end(), step) != c.failing.end()) {
                throw EInOutError("disk full");
            }
        });
        EXPECT_EQ(Deliver(), c.verdict);
        SetSpoolFaultHook({});
        EXPECT_EQ(Files("new").size(), c.inNew);
        EXPECT_EQ(Files("failed").size(), c.inFailed);
        ASSERT_EQ(Log.size(), 1u);
        EXPECT_EQ(Log[0].rfind("Main: quiz mail ", 0), 0u);
        EXPECT_NE(Log[0].find(": quiz \"Planets\", student \"ann@pupils.example\\x0D\\x0AX\", "
                              "to marks@school.example: "),
                  std::string::npos)
            << Log[0];
        EXPECT_NE(Log[0].find(c.logged), std::string::npos) << Log[0];
        // When no fault was injected, the request's own attempt counts as attempt 1, and the
        // record keeps the checked recipients.
        if (c.inNew == 1 && c.failing.empty()) {
            const TSpoolRecord kept = ReadNew(Files("new")[0]);
            EXPECT_EQ(kept.Attempts, 1);
            EXPECT_LE(kept.NextAttempt, UnixNow()) << "due at the first flush";
            EXPECT_EQ(kept.Recipients, std::vector<std::string>{"marks@school.example"});
        }
    }
}

// The mail a request could not send goes later under the same id, header and envelope: the file
// is named as the header's X-Zdmail-Submission line, the flush sends the bytes the request made
// and the envelope sender it chose, never the student's.
TEST_F(RequestDelivery, AKeptMailGoesLaterAsTheRequestMadeIt) {
    // Sender goes into the From header and BounceTo becomes the envelope sender. The student
    // address becomes Reply-To, with its name shown in From. The submission id names the spool
    // file and the X-Zdmail-Submission header.
    TQuizSubmission submission;
    submission.Recipients =
        CheckRecipients("marks@school.example", TRecipientAllowList("@school.example"));
    submission.StudentEmail = "Ann <ann@yahoo.com>";
    submission.QuizName = "Planets";
    submission.Body = {"Q1: a"};
    submission.Id = TSpool::NewId();
    TQuizSettings settings = Settings;
    settings.Sender = "quiz@school.example";
    settings.BounceTo = "bounces@school.example";
    TSmtpSendMail mail(nullptr);
    LoadQuizMail(BuildQuizMail({"From: %MAILFROM%", "Subject: %SUBJECT%"}, submission, settings),
                 mail);
    ApplyServerSettings(settings, Root, mail);
    const auto log = [this](std::string_view l) { Log.emplace_back(l); };
    const TSubmissionInfo info{"Planets", submission.StudentEmail, {"marks@school.example"}};

    // No peer listens yet, so the request's attempt fails and the mail is kept.
    EXPECT_EQ(DeliverQuizMail(mail, info, settings, Root, log), TDeliveryVerdict::Spooled);
    ASSERT_EQ(Files("new"), std::vector<std::string>{submission.Id});
    const TSpoolRecord kept = ReadNew(submission.Id);
    EXPECT_EQ(kept.Sender, "bounces@school.example");
    EXPECT_TRUE(kept.Message.starts_with("From: Ann via quiz <quiz@school.example>\r\n"
                                         "Subject: Planets\r\n"
                                         "Reply-To: Ann <ann@yahoo.com>\r\n"
                                         "X-Zdmail-Submission: " +
                                         submission.Id + "\r\n"))
        << kept.Message;

    ScriptedPeer peer({Greet, Ok, Ok, Ok, Go, Ok, Bye});
    UsePeer(peer);
    // Flushing at the current time makes the kept mail due. The flush sends the stored message and
    // envelope sender unchanged.
    EXPECT_EQ(Flush(UnixNow()).Delivered, 1);
    const std::string wire = peer.Received();
    EXPECT_NE(wire.find("MAIL FROM:<bounces@school.example>\r\nRCPT TO:<marks@school.example>\r\n"
                        "DATA\r\n" +
                        kept.Message + "\r\n.\r\n"),
              std::string::npos)
        << wire;

    // Spooled for later delivery, too, the file takes the mail's id.
    fs::remove_all(SpoolDir());
    submission.Id = TSpool::NewId();
    LoadQuizMail(BuildQuizMail({"From: %MAILFROM%"}, submission, settings), mail);
    ASSERT_TRUE(SpoolQuizMailForLater(mail, info, settings, Root, log).has_value());
    EXPECT_EQ(Files("new"), std::vector<std::string>{submission.Id});
}

// With SpoolDir=none the send is still attempted. Because nothing listens, the result is Lost, and
// no spool folder is created.
TEST_F(RequestDelivery, WithoutASpoolTheMailIsStillSent) {
    Settings.SpoolDir = "none";
    EXPECT_EQ(Deliver(), TDeliveryVerdict::Lost);
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_NE(Log[0].find("Main: quiz mail (not spooled): "), std::string::npos);
    EXPECT_NE(Log[0].find("; the spool is off (SpoolDir=none), so this result is lost; the "
                          "student is asked to send it again (503)"),
              std::string::npos)
        << Log[0];
    EXPECT_FALSE(fs::exists(SpoolDir()));

    Log.clear();
    Settings.SpoolDir = "";
    fs::create_directory(Root + "/real");
    // A spool that is a symbolic link is refused. The mail is then sent without it, with one extra
    // log line, and the link's target stays empty.
    fs::create_directory_symlink(Root + "/real", SpoolDir());
    ScriptedPeer peer({Greet, Ok, Ok, Ok, Go, Ok, Bye});
    UsePeer(peer);
    EXPECT_EQ(Deliver(), TDeliveryVerdict::Delivered);
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[0], "Main: mail not spooled: spool directory " + SpoolDir() +
                          " is a symbolic link; sent without it");
    EXPECT_NE(Log[1].find("(not spooled): "), std::string::npos);
    EXPECT_NE(Log[1].find(": delivered"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(Root + "/real"));
}

// Each outcome holds, in order, a success flag, the step, the kind of failure, the reply code (-1
// where no valid reply came), the reply or error text and a system error number. The text names
// the host, the port and the 20 s timeout given here. It points at the zdmail.ini key when the
// host or port is empty or unusable, and a multi-line reply is joined with blanks.
TEST(SpoolReport, FailureTexts) {
    struct Case {
        const char* name;
        TSmtpOutcome outcome;
        const char* host;
        const char* port;
        const char* want;
    };
    using S = TSmtpStep;
    using F = TSmtpFailure;
    const Case cases[] = {
        {"unknown host",
         {false, S::Connect, F::HostNotFound, 0, "", 11001},
         "smtp.shcool.example",
         "25",
         "the mail server name \"smtp.shcool.example\" (SMTP in zdmail.ini) does not resolve"},
        {"no host",
         {false, S::Connect, F::HostNotFound, 0, "", 11001},
         "",
         "25",
         "SMTP in zdmail.ini names no mail server"},
        {"refused",
         {false, S::Connect, F::Refused, 0, "", 10061},
         "10.0.0.5",
         "25",
         "the mail server 10.0.0.5 port 25 refused the connection (is it running? are SMTP and "
         "RemotePort in zdmail.ini right?)"},
        {"unreachable",
         {false, S::Connect, F::NoConnection, 0, "", 10051},
         "10.0.0.5",
         "25",
         "no connection to the mail server 10.0.0.5 port 25: Network is unreachable (error "
         "10051)"},
        {"look-up time-out",
         {false, S::Connect, F::Timeout, 0, "", 11002},
         "mail.school.example",
         "25",
         "the name servers gave no answer for the mail server name \"mail.school.example\" (SMTP "
         "in zdmail.ini) within 20 s (MailTimeout)"},
        {"connect time-out",
         {false, S::Connect, F::Timeout, 0, "", 0},
         "10.0.0.5",
         "25",
         "no connection to the mail server 10.0.0.5 port 25 within 20 s"},
        {"bad port",
         {false, S::Connect, F::Error, 0, "'x' is not a valid integer value", 0},
         "h",
         "x",
         "RemotePort \"x\" in zdmail.ini is neither a port number nor a service name"},
        {"empty port",
         {false, S::Connect, F::Error, 0, "'' is not a valid integer value", 0},
         "h",
         "",
         "RemotePort in zdmail.ini is empty"},
        {"silent greeting",
         {false, S::Greeting, F::Timeout, -1, "SendMessage timeout", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at the greeting"},
        {"silent after HELO",
         {false, S::Helo, F::Timeout, -1, "", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at HELO"},
        {"silent after EHLO",
         {false, S::Ehlo, F::Timeout, -1, "", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at EHLO"},
        {"EHLO refused",
         {false, S::Ehlo, F::Rejected, 502, "502 no EHLO\r\n", 0},
         "h",
         "25",
         "the mail server h port 25 rejected EHLO with \"502 no EHLO\""},
        {"HELO refused",
         {false, S::Helo, F::Rejected, 550, "550 no\r\n", 0},
         "h",
         "25",
         "the mail server h port 25 rejected HELO with \"550 no\""},
        {"silent after MAIL",
         {false, S::MailFrom, F::Timeout, -1, "", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at MAIL FROM"},
        {"silent after RCPT",
         {false, S::Rcpt, F::Timeout, -1, "", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at RCPT TO"},
        {"silent after DATA",
         {false, S::Data, F::Timeout, -1, "", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at DATA"},
        {"silent after the data",
         {false, S::EndOfData, F::Timeout, -1, "", 0},
         "h",
         "25",
         "no answer from the mail server h port 25 within 20 s (MailTimeout) at the end of the "
         "data"},
        {"closed",
         {false, S::MailFrom, F::Closed, -1, "", 0},
         "h",
         "25",
         "the mail server h port 25 closed the connection at MAIL FROM"},
        {"rejected",
         {false, S::Rcpt, F::Rejected, 550, "550-5.1.1 no\r\n550 such user\r\n", 0},
         "h",
         "25",
         "the mail server h port 25 rejected a recipient (RCPT TO) with \"550-5.1.1 no 550 "
         "such user\""},
        {"not SMTP",
         {false, S::MailFrom, F::Rejected, -1, "HTTP/1.1 400 \"x\"\r\n", 0},
         "h",
         "80",
         "the mail server h port 80 answered the sender (MAIL FROM) with something that is not "
         "an SMTP reply: \"HTTP/1.1 400 \\\"x\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeliveryFailureText(c.outcome, c.host, c.port, 20), c.want);
    }
}

// Quotes become \" and CR and LF become \x0D and \x0A in the quiz, student and recipient values,
// so the log entry stays one line.
TEST(SpoolReport, RefusedSubmissionLine) {
    EXPECT_EQ(RefusedSubmissionLogLine("Quiz \"1\"", "a@b\n", "x@evil.example\r\nBcc: y",
                                       "recipient not allowed: x; mail not sent"),
              "Main: quiz mail not built: quiz \"Quiz \\\"1\\\"\", student \"a@b\\x0A\", to "
              "\"x@evil.example\\x0D\\x0ABcc: y\": refused: recipient not allowed: x; mail not "
              "sent");
}

// Defaults are MailTimeout 20, SpoolMaxAge 5 and an empty SpoolDir. A value that is not allowed
// falls back to its default and adds one entry to Problems, but sets no ReadError. Lines may end
// in CR LF.
TEST(DeliverySettings, KeysAndDefaults) {
    struct Case {
        const char* name;
        const char* lines;
        std::int32_t timeout, maxAge;
        const char* spoolDir;
        std::size_t problems;
    };
    const Case cases[] = {
        {"absent", "", 20, 5, "", 0},
        {"given", "MailTimeout=7\r\nSpoolMaxAge=0\r\nSpoolDir=none\r\n", 7, 0, "none", 0},
        {"smallest", "MailTimeout=1\r\n", 1, 5, "", 0},
        {"zero time-out", "MailTimeout=0\r\n", 20, 5, "", 1},
        {"negative", "MailTimeout=-5\r\nSpoolMaxAge=-1\r\n", 20, 5, "", 2},
        {"not numbers", "MailTimeout=soon\r\nSpoolMaxAge=5d\r\n", 20, 5, "", 2},
    };
    char dir[] = "/tmp/zd-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/zdmail.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle::Create(path).WriteAll(std::string("[ServerSettings]\r\n") + c.lines);
        const TQuizSettings s = ReadQuizSettings(path);
        EXPECT_EQ(s.MailTimeout, c.timeout);
        EXPECT_EQ(s.SpoolMaxAge, c.maxAge);
        EXPECT_EQ(s.SpoolDir, c.spoolDir);
        EXPECT_EQ(s.ReadError, "");
        EXPECT_EQ(s.Problems.size(), c.problems);
    }
    // The directory is removed first, so reading the path again shows the missing-file error text.
    fs::remove_all(dir);
    const TQuizSettings missing = ReadQuizSettings(path);
    EXPECT_EQ(missing.ReadError, "Cannot open file " + path + ". No such file or directory");
}

} // namespace
} // namespace zd
