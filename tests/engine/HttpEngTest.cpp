// The request cycle: what reaches the client, error routing, request lock, request clean-up.

#include "engine/HttpEng.h"

#include "TestEngine.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace zd::test {
namespace {

using namespace std::chrono_literals;

// The default header, with content type text/html and no content-length, which is what unbuffered
// output sends.
constexpr const char* Header = "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n\r\n";

// One row: whether output is buffered, the request handler (null for none), and the exact bytes
// expected at the client.
struct CycleCase {
    const char* name;
    bool buffered;
    std::function<void(THttpEngine*)> handler;
    std::string want;
};

// Writes a line and then throws, to show what happens to output already written when a handler
// fails.
void Fail(THttpEngine* e) {
    e->WriteLn("partial");
    throw Exception("boom");
}

// Unbuffered, a first write starting with '<' gets the header sent ahead of it; other text goes
// out first with the header after it, and after a throw the late header is skipped. Buffered, the
// header and content-length go in front of everything, even after a throw. For example, "<p>hi" is
// 5 bytes plus CRLF, giving content-length 7.
TEST(RunRequest, ResponseTable) {
    const CycleCase cases[] = {
        {"nothing written", false, nullptr, Header},
        {"nothing written, buffered", true, nullptr,
         "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\ncontent-length:0\r\n\r\n"},
        {"page", false, [](THttpEngine* e) { e->WriteLn("<p>hi"); },
         std::string(Header) + "<p>hi\r\n"},
        {"page, buffered", true, [](THttpEngine* e) { e->WriteLn("<p>hi"); },
         "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\ncontent-length:7\r\n\r\n<p>hi\r\n"},
        {"text not starting with <", false, [](THttpEngine* e) { e->WriteLn("plain"); },
         std::string("plain\r\n") + Header},
        {"handler throws: late header skipped", false, Fail, "partial\r\n"},
        {"handler throws, buffered: header put in front", true, Fail,
         std::string(Header) + "partial\r\n"},
    };
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogSandbox log;
        TTestEngine engine;
        // Both settings are made before RunRequest, because each case builds a new engine.
        engine.SetBufferedOutput(c.buffered);
        engine.SetOnExecRequest(c.handler);
        engine.RunRequest();
        EXPECT_EQ(engine.Sent, c.want);
    }
}

TEST(RunRequest, BufferedOutputIsSentOnlyAtTheEnd) {
    LogSandbox log;
    TTestEngine engine;
    engine.SetBufferedOutput(true);
    // 1 for '<' plus 1233 for the x's gives the content-length of 1234 expected below.
    const std::string body = "<" + std::string(1233, 'x');
    engine.SetOnExecRequest([&](THttpEngine* e) {
        e->WriteText(body);
        // While the handler runs nothing has reached the client, and the engine reports output as
        // not direct.
        EXPECT_EQ(engine.Sent, "");
        EXPECT_FALSE(e->IsOutputDirect());
    });
    engine.RunRequest();
    EXPECT_EQ(engine.Sent,
              "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\ncontent-length:1234\r\n\r\n" + body);
    // After the request the engine is back to direct output and the thread's buffer is gone.
    EXPECT_TRUE(engine.IsOutputDirect());
    EXPECT_FALSE(ThreadRequestState().OutputBuffer.has_value());
}

TEST(RunRequest, UnhandledExceptionIsLoggedWithTheRequestNumber) {
    LogSandbox log;
    TTestEngine engine;
    std::int32_t requestNo = -1;
    engine.SetOnExecRequest([&](THttpEngine*) {
        // Read inside the handler because the number is reset to 0 once the request ends, as the
        // last check shows.
        requestNo = ThreadRequestState().RequestNo;
        throw EConvertError("'abc' is not a valid integer value");
    });
    engine.RunRequest();
    EXPECT_GE(requestNo, 0);
    EXPECT_LE(requestNo, 999);
    // The unhandled message is logged after the request number taken inside the handler, in the
    // same ",  N : " form as any log line.
    EXPECT_NE(log.ReadLog().find(",  " + std::to_string(requestNo) +
                                 " : Unhandled exception : 'abc' is not a valid integer value\r\n"),
              std::string::npos)
        << log.ReadLog();
    EXPECT_EQ(ThreadRequestState().RequestNo, 0);
}

// With OnRequestError set, the handler gets the engine and the exception with its own type intact,
// and nothing is logged.
TEST(RunRequest, OnRequestErrorReceivesTheExceptionInsteadOfTheLog) {
    LogSandbox log;
    TTestEngine engine;
    engine.SetOnExecRequest([](THttpEngine*) { throw EInOutError("disk full"); });
    THttpEngine* sender = nullptr;
    std::string reason;
    engine.SetOnRequestError([&](THttpEngine* e, const Exception& error) {
        sender = e;
        reason = error.Message();
        EXPECT_NE(dynamic_cast<const EInOutError*>(&error), nullptr);
    });
    engine.RunRequest();
    EXPECT_EQ(sender, &engine);
    EXPECT_EQ(reason, "disk full");
    EXPECT_EQ(log.ReadLog(), "");
}

// An engine whose client channel fails, as a closed pipe would.
class TFailingEngine : public TTestEngine {
public:
    // Throws only when ShouldSendToClient() is true; every other write goes through the test
    // engine as usual.
    void WriteData(const void* buffer, std::int32_t count) override {
        if (ShouldSendToClient()) {
            throw EInOutError("client gone");
        }
        TTestEngine::WriteData(buffer, count);
    }
};

// With buffered output, the failure comes at the final send, after the handler has returned. It
// must be logged, and clean-up must still run: the listed upload is deleted even though the other
// listed file never existed, and the list and buffer are cleared.
TEST(RunRequest, FailedFlushIsLoggedAndTheRequestStillFinishes) {
    LogSandbox log;
    const std::string upload = log.Dir() + "/upload.tmp";
    FileHandle::Create(upload);
    TFailingEngine engine;
    engine.SetBufferedOutput(true);
    engine.SetOnExecRequest([&](THttpEngine* e) {
        ThreadRequestState().TempFileList.emplace({upload, log.Dir() + "/never-created.tmp"});
        e->WriteLn("<p>");
    });
    engine.RunRequest();
    EXPECT_NE(log.ReadLog().find(" : Unhandled exception : client gone\r\n"), std::string::npos);
    EXPECT_FALSE(FileExists(upload));
    EXPECT_FALSE(ThreadRequestState().TempFileList.has_value());
    EXPECT_FALSE(ThreadRequestState().OutputBuffer.has_value());
}

// An exception not derived from Exception leaves RunRequest unchanged and unlogged.
TEST(RunRequest, ForeignExceptionsPassOut) {
    LogSandbox log;
    TTestEngine engine;
    engine.SetOnExecRequest([](THttpEngine*) { throw std::runtime_error("not ours"); });
    EXPECT_THROW(engine.RunRequest(), std::runtime_error);
    EXPECT_EQ(log.ReadLog(), "");

    // An error handler that fails itself is not caught a second time.
    engine.SetOnExecRequest([](THttpEngine*) { throw Exception("first"); });
    // The error handler throws in turn, and that second exception leaves RunRequest instead of
    // being handled again.
    engine.SetOnRequestError(
        [](THttpEngine*, const Exception& error) { throw Exception("again: " + error.Message()); });
    EXPECT_THROW(engine.RunRequest(), Exception);
}

// Runs one request of `engine` on a new thread; false when it has not ended within the bound
// (the thread is then left behind, blocked, so that the test fails instead of hanging).
bool RunOnThread(TTestEngine& engine, std::chrono::milliseconds bound) {
    // Shared ownership keeps the task alive for the detached thread after this function returns on
    // a timeout.
    auto task = std::make_shared<std::packaged_task<void()>>([&engine] {
        try {
            engine.RunRequest();
        } catch (...) {
        }
    });
    std::future<void> done = task->get_future();
    // Detached, so a request that never ends cannot block the test's end with a join.
    std::thread([task] { (*task)(); }).detach();
    return done.wait_for(bound) == std::future_status::ready;
}

// In server mode inside a library, one request at a time holds the lock. The first request waits
// up to 200 ms for the second to get in, then throws. The lock must still be released, so that the
// second can run.
TEST(RunRequest, LibraryServerModeSerialisesRequestsAndReleasesTheLockOnErrors) {
    LogSandbox log;
    ScopedLibrary library(true);
    TTestEngine first;
    TTestEngine second;
    for (TTestEngine* e : {&first, &second}) {
        e->SetCGIMode(TCGIMode::ServerMode);
    }
    std::promise<void> firstInside;
    std::promise<void> secondInside;
    std::shared_future<void> secondSeen = secondInside.get_future().share();
    // Starts true, so it also reads as a failure if the first handler never runs.
    bool overlapped = true;
    first.SetOnExecRequest([&](THttpEngine*) {
        firstInside.set_value();
        overlapped = secondSeen.wait_for(200ms) == std::future_status::ready;
        throw Exception("first fails");
    });
    second.SetOnExecRequest([&](THttpEngine*) { secondInside.set_value(); });
    // In a library the module path is the test program itself; keep its directory clean.
    std::string firstError;
    first.SetOnRequestError([&](THttpEngine*, const Exception& e) { firstError = e.Message(); });

    // The first request runs on its own async task, so this thread can wait for it to be inside
    // the lock before it starts the second.
    std::future<bool> firstDone =
        std::async(std::launch::async, [&] { return RunOnThread(first, 5s); });
    ASSERT_EQ(firstInside.get_future().wait_for(5s), std::future_status::ready);
    // The second request can only finish once the first's error has released the lock.
    EXPECT_TRUE(RunOnThread(second, 5s)) << "second request never got the lock";
    EXPECT_TRUE(firstDone.get());
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(firstError, "first fails");
    // The second handler writes nothing, so only the default header reaches its client.
    EXPECT_EQ(second.Sent, Header);
}

TEST(RunRequest, LockIsReleasedWhenAForeignExceptionPassesOut) {
    LogSandbox log;
    ScopedLibrary library(true);
    TTestEngine engine;
    engine.SetCGIMode(TCGIMode::ServerMode);
    engine.SetOnExecRequest([](THttpEngine*) { throw std::logic_error("bug"); });
    ASSERT_TRUE(RunOnThread(engine, 5s));
    // Without a handler, the second run can only end in time if the failed request gave up the
    // lock.
    engine.SetOnExecRequest(nullptr);
    EXPECT_TRUE(RunOnThread(engine, 5s)) << "lock still held by the failed request";
}

TEST(RunRequest, MakesTheEngineCurrentAndClearsItWhenDestroyed) {
    LogSandbox log;
    {
        TTestEngine engine;
        THttpEngine* seen = nullptr;
        engine.SetOnExecRequest([&](THttpEngine*) { seen = CurrentHttpEngine(); });
        engine.RunRequest();
        EXPECT_EQ(seen, &engine);
        // The engine stays current after its request ends, until it is destroyed.
        EXPECT_EQ(CurrentHttpEngine(), &engine);
    }
    EXPECT_EQ(CurrentHttpEngine(), nullptr);
}

// Building an engine turns ShowMainForm off. The getters that follow give its defaults, among them
// a read limit of 10000 and normal CGI mode.
TEST(HttpEngine, DefaultsAndLoaded) {
    Application().SetShowMainForm(true);
    TForm form(nullptr);
    auto* engine = new TTestEngine(&form); // owned by the form
    EXPECT_FALSE(Application().ShowMainForm());
    EXPECT_EQ(engine->AutoContentType(), "text/html");
    EXPECT_TRUE(engine->AutoReadInput());
    EXPECT_EQ(engine->AutoReadLimit(), 10000);
    EXPECT_TRUE(engine->AutoHttpHeader());
    EXPECT_FALSE(engine->BufferedOutput());
    EXPECT_EQ(engine->CGIMode(), TCGIMode::NormalMode);
    EXPECT_FALSE(engine->NoCache());
    // TCGIMode fits in one byte.
    EXPECT_EQ(sizeof(TCGIMode), 1u);

    form.Show();
    engine->Active = false;
    // Cleared first, so the checks after loading show what loading itself did.
    ThreadRequestState().CurEngine = nullptr;
    form.LoadComponents();
    EXPECT_TRUE(form.Visible());
    EXPECT_EQ(CurrentHttpEngine(), nullptr);

    // Once active, loading hides and minimises the owning form and makes this engine current.
    engine->Active = true;
    form.LoadComponents();
    EXPECT_FALSE(form.Visible());
    EXPECT_EQ(form.WindowState(), TWindowState::Minimized);
    EXPECT_EQ(CurrentHttpEngine(), engine);
}

TEST(HttpEngine, LocksExcludeOtherThreadsAreReentrantAndIgnoreTheEmptyHandle) {
    using namespace std::chrono_literals;
    TTestEngine engine;
    const TLockHandle lock = engine.CreateLock();
    ASSERT_NE(lock, nullptr);
    engine.EnterLock(lock);
    // A second enter on the same thread must not block, and it takes a second leave to release the
    // lock.
    engine.EnterLock(lock); // re-entry on the holding thread must not block
    std::atomic<bool> entered{false};
    std::thread other([&] {
        engine.EnterLock(lock);
        entered = true;
        engine.LeaveLock(lock);
    });
    // 50 ms is enough for the other thread to reach its EnterLock while the lock is still held
    // twice.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered) << "another thread entered a held lock";
    engine.LeaveLock(lock);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered) << "one leave released a lock entered twice";
    engine.LeaveLock(lock);
    // 6000 waits of 10 ms each bound the wait at 60 seconds.
    for (int i = 0; i < 6000 && !entered; ++i) { // a minute at most
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(entered) << "the waiting thread never got the released lock";
    other.join();
    engine.FreeLock(lock);
    // A null handle is accepted by all three calls and does nothing.
    engine.EnterLock(nullptr);
    engine.LeaveLock(nullptr);
    engine.FreeLock(nullptr);
}

} // namespace
} // namespace zd::test
