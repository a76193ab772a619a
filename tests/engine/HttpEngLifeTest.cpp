// The request's life that every engine shares (THttpEngine::DoExecRequest and the form-data rules),
// through an engine that keeps only what differs between engines: where the variables and the
// body come from and where the output goes.

#include "TestSupport.h"
#include "engine/HttpEng.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

namespace zd {
namespace {

using test::LogSandbox;

// Only the parts that differ between engines live here: variables come from a map, the body from a
// string in pieces of at most Piece bytes, and output goes to Sent. The request cycle itself is
// THttpEngine's.
class TLifeEngine : public THttpEngine {
public:
    TLifeEngine()
        : THttpEngine(nullptr) {}

    std::map<std::string, std::string> Variables;
    std::string Body;
    // The most the "server" hands out per ReadClient call; servers may give fewer bytes than asked.
    std::size_t Piece = SIZE_MAX;
    // Returned by IsLastRequest; setting it makes the next request fire OnLastExecRequest.
    bool Last = false;
    std::string Sent;
    // Counts ReadClient calls, including the final one that returns 0.
    int Reads = 0;

    std::string GetVariable(const std::string& name) const override {
        const auto it = Variables.find(name);
        return it == Variables.end() ? std::string() : it->second;
    }
    // A negative count is read as 0. The copy is min(count, Piece, bytes left), so with Piece 2 a
    // 7-byte body arrives as 2, 2, 2 and 1 bytes.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override {
        ++Reads;
        const std::size_t n =
            std::min({static_cast<std::size_t>(std::max(count, 0)), Piece, Body.size() - FAt});
        std::memcpy(buffer, Body.data() + FAt, n);
        FAt += n;
        return static_cast<std::int32_t>(n);
    }
    // The base call comes first, and Sent grows only when ShouldSendToClient holds after it.
    void WriteText(std::string_view text) override {
        THttpEngine::WriteText(text);
        if (ShouldSendToClient()) {
            Sent.append(text);
        }
    }
    void WriteData(const void* buffer, std::int32_t count) override {
        THttpEngine::WriteData(buffer, count);
        if (ShouldSendToClient() && count > 0) {
            Sent.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
        }
    }
    bool IsActiveEngine() const override { return true; }
    bool IsLastRequest() const override { return Last; }

    void SetBody(std::string body) {
        Body = std::move(body);
        FAt = 0;
    }

private:
    std::size_t FAt = 0;
};

// OnFirstExecRequest fires before OnExecRequest on the engine's first request only;
// OnLastExecRequest fires after it when IsLastRequest holds. ArmFirstRequest makes the next
// request count as first again and is spent by that request.
TEST(RequestLife, EventsInTheirOrderAndTheFirstRequestOnce) {
    TLifeEngine engine;
    std::vector<std::string> events;
    engine.SetOnFirstExecRequest([&](THttpEngine* sender) {
        EXPECT_EQ(sender, &engine);
        events.push_back("first");
    });
    engine.SetOnExecRequest([&](THttpEngine*) { events.push_back("exec"); });
    engine.SetOnLastExecRequest([&](THttpEngine*) { events.push_back("last"); });
    engine.RunRequest();
    EXPECT_EQ(events, (std::vector<std::string>{"first", "exec"}));
    events.clear();
    engine.Last = true;
    engine.RunRequest();
    EXPECT_EQ(events, (std::vector<std::string>{"exec", "last"}));
    events.clear();
    engine.ArmFirstRequest();
    EXPECT_TRUE(engine.FirstRequestPending());
    engine.RunRequest();
    EXPECT_EQ(events, (std::vector<std::string>{"first", "exec", "last"}));
    EXPECT_FALSE(engine.FirstRequestPending());
}

// The flag belongs to the engine's first request, whether or not a handler was assigned then.
TEST(RequestLife, TheFirstRequestPassesWithoutAHandler) {
    TLifeEngine engine;
    engine.RunRequest();
    int first = 0;
    // Assigned only after the first request has passed, so it never runs.
    engine.SetOnFirstExecRequest([&](THttpEngine*) { ++first; });
    engine.RunRequest();
    EXPECT_EQ(first, 0);
}

// With no length or a length of 0 the form is the query string; otherwise it is the body, read up
// to the length in as many ReadClient calls as needed. A length equal to AutoReadLimit is read,
// one more gives nothing and a log line. AutoReadInput off gives nothing, a zero byte ends the
// form, and a body shorter than its length keeps what arrived.
TEST(RequestLife, FormDataRules) {
    struct Row {
        const char* name;
        std::optional<std::string> contentLength;
        std::string body;
        std::size_t piece;
        std::int32_t limit;
        bool autoRead;
        std::string want;
        bool wantLogged;
    };
    std::string large = "a=";
    // 20 * 1024 = 20,480 bytes: "a=" followed by 'x's. With Piece 4096, that is five full pieces,
    // well under the 60,000 limit.
    large.resize(20 * 1024, 'x');
    const Row rows[] = {
        {"no length: the query", std::nullopt, "b=2", SIZE_MAX, 100, true, "q=1", false},
        {"length 0: the query", "0", "b=2", SIZE_MAX, 100, true, "q=1", false},
        {"a body: without the query", "3", "b=2", SIZE_MAX, 100, true, "b=2", false},
        {"no more than the length", "3", "b=2&c=3", SIZE_MAX, 100, true, "b=2", false},
        {"in as many reads as the server needs", "7", "b=2&c=3", 2, 100, true, "b=2&c=3", false},
        {"20 KB in pieces of 4096", std::to_string(large.size()), large, 4096, 60000, true, large,
         false},
        {"length equal to the limit", "7", "b=2&c=3", SIZE_MAX, 7, true, "b=2&c=3", false},
        {"length over the limit: nothing", "7", "b=2&c=3", SIZE_MAX, 6, true, "", true},
        {"AutoReadInput off: nothing", "7", "b=2&c=3", SIZE_MAX, 100, false, "", false},
        {"a zero byte ends the form", "7", std::string("b=2\0c=3", 7), 2, 100, true, "b=2", false},
        {"a body that ends early: what arrived", "100", "b=2", 2, 1000, true, "b=2", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogSandbox log;
        TLifeEngine engine;
        engine.SetAutoReadLimit(row.limit);
        engine.SetAutoReadInput(row.autoRead);
        engine.Variables["QUERY STRING"] = "q=1";
        if (row.contentLength) {
            engine.Variables["CONTENT LENGTH"] = *row.contentLength;
        }
        engine.SetBody(row.body);
        engine.Piece = row.piece;
        std::string seen = "(not run)";
        // The form text as the handler sees it during the request; "(not run)" stays if the
        // handler never runs.
        engine.SetOnExecRequest([&](THttpEngine*) { seen = ThreadRequestState().FormData.Text(); });
        engine.RunRequest();
        EXPECT_EQ(seen, row.want);
        EXPECT_EQ(log.ReadLog().find("Content length exceeds AutoReadLimit") != std::string::npos,
                  row.wantLogged);
    }
}

// A length that is no number answers 400 in every engine, and the handler does not run on a
// form that was never read, nor sees the previous request's.
TEST(RequestLife, ALengthThatIsNoNumberIsRefused) {
    // Anything other than plain decimal digits that fit the length type is refused: a trailing
    // letter, no digits, 99999999999 beyond the 32-bit range, a sign, a leading blank, hex, a
    // minus. The first RunRequest gives the thread a form with a=1, so the error handler seeing
    // "none" shows that form was cleared, not reused.
    for (const char* length : {"12x", "abc", "99999999999", "+5", " 5", "0x10", "-1"}) {
        SCOPED_TRACE(length);
        LogSandbox log;
        TLifeEngine engine;
        engine.Variables["QUERY STRING"] = "a=1";
        engine.RunRequest();
        engine.Variables["CONTENT LENGTH"] = length;
        engine.SetBody("a=2");
        engine.Sent.clear();
        bool ran = false;
        std::string fieldSeen;
        engine.SetOnExecRequest([&](THttpEngine*) { ran = true; });
        engine.SetOnRequestError(
            [&](THttpEngine*, const Exception&) { fieldSeen = HttpField("a", "none"); });
        engine.RunRequest();
        EXPECT_FALSE(ran);
        EXPECT_EQ(fieldSeen, "none");
        EXPECT_EQ(engine.Sent, "HTTP/1.0 400 Bad Request\r\ncontent-type:text/plain\r\n\r\n"
                               "Bad Request: the request's length is not a valid number.\r\n");
        EXPECT_EQ(THttpEngine::ResponseStatusCode(), 400);
        EXPECT_EQ(THttpEngine::ResponseStatusReason(), "Bad Request");
    }
}

// The first item of the content type, with surrounding blanks trimmed and case ignored, must be
// exactly multipart/form-data. A longer type that starts the same way, or the type only inside a
// parameter, falls through to the plain form. Piece 5 makes the upload reader work across many
// short reads.
TEST(RequestLife, MultipartBodiesGoThroughTheUploadReader) {
    const test::TempDirectory dir;
    struct Row {
        const char* name;
        const char* contentType;
        bool wantMultipart;
    };
    const Row rows[] = {
        {"multipart with its boundary", "multipart/form-data; boundary=B", true},
        {"any letter case", "Multipart/Form-Data; boundary=B", true},
        // A script that sets the header by hand: the body's first line gives the boundary.
        {"no parameters", "multipart/form-data", true},
        {"a blank before the semicolon", "multipart/form-data ; boundary=B", true},
        {"blanks around the type", " multipart/form-data", true},
        {"another type", "application/x-www-form-urlencoded", false},
        {"a longer type that begins alike", "multipart/form-data-x; boundary=B", false},
        {"the type only inside a parameter", "text/plain; x=multipart/form-data", false},
    };
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                             "--B--\r\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TLifeEngine engine;
        engine.SetTempDir(dir.Path());
        engine.Variables["CONTENT LENGTH"] = std::to_string(body.size());
        engine.Variables["CONTENT TYPE"] = row.contentType;
        engine.SetBody(body);
        engine.Piece = 5;
        std::string note;
        engine.SetOnExecRequest([&](THttpEngine*) { note = HttpField("note", "(none)"); });
        engine.RunRequest();
        EXPECT_EQ(engine.IsMultipartRequest(), row.wantMultipart);
        EXPECT_EQ(note, row.wantMultipart ? "hello" : "(none)");
    }
}

// An upload that cannot be stored is the server's fault: 500, whatever the engine.
TEST(RequestLife, AnUploadThatCannotBeStoredIsRefused) {
    LogSandbox log;
    TLifeEngine engine;
    // An absolute directory that does not exist, so storing the file part fails.
    engine.SetTempDir("/nonexistent-dir/for/uploads");
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\ndata\r\n"
        "--B--\r\n";
    engine.Variables["CONTENT LENGTH"] = std::to_string(body.size());
    engine.Variables["CONTENT TYPE"] = "multipart/form-data; boundary=B";
    engine.SetBody(body);
    bool ran = false;
    engine.SetOnExecRequest([&](THttpEngine*) { ran = true; });
    engine.RunRequest();
    // The handler does not run on a form whose upload was lost, and the answer is a 500 with its
    // own text.
    EXPECT_FALSE(ran);
    EXPECT_EQ(engine.Sent, "HTTP/1.0 500 Internal Server Error\r\ncontent-type:text/plain\r\n\r\n"
                           "Internal Server Error: the uploaded file could not be stored.\r\n");
    EXPECT_EQ(THttpEngine::ResponseStatusCode(), 500);
}

} // namespace
} // namespace zd
