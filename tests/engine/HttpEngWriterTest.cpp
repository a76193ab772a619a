// The response writer: automatic header, no-cache lines, status-line rule, buffered flush, dates.

#include "TestEngine.h"
#include "TestSupport.h"
#include "engine/HttpEng.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>

namespace zd::test {
namespace {

// Serves one request whose handler is `handler` and returns what reached the client.
std::string Serve(TTestEngine& engine, std::function<void(THttpEngine*)> handler) {
    // Installs `handler` as the request handler, runs one request and returns `Sent`, which keeps
    // growing across requests. A second call on the same engine therefore returns both responses
    // unless the caller clears `Sent` first, as the status test does before its follow-up request.
    engine.SetOnExecRequest(std::move(handler));
    engine.RunRequest();
    return engine.Sent;
}

// The status line is added in front of the headers unless the first header written is named
// Location, matched without regard to case. "Content-Location" shows the whole name must match,
// and an empty name still gets the status line.
TEST(WriteHeader, StatusLineUnlessTheFirstHeaderIsALocation) {
    struct Case {
        const char* name;
        bool statusLine;
    };
    const Case cases[] = {
        {"Location", false},        {"location", false},    {"LOCATION", false},
        {"Content-Location", true}, {"X-Powered-By", true}, {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestEngine engine;
        const std::string sent = Serve(engine, [&](THttpEngine* e) {
            e->WriteHeader(c.name, "/next");
            e->WriteHeader("X-Second", "1");
        });
        const std::string header = std::string(c.name) + ":/next\r\nX-Second:1\r\n";
        // `rfind(x, 0) == 0` holds only when `sent` begins with `x`, so only the status line and
        // the two written headers are checked. The automatic header lines that follow them are
        // left out.
        EXPECT_EQ(sent.rfind(c.statusLine ? "HTTP/1.0 200 OK\r\n" + header : header, 0), 0u)
            << sent;
    }
}

// When the server software names Netscape, the response starts directly with the automatic
// content-type line and the blank line that ends the header, followed by the text WriteLn wrote
// with its CR LF.
TEST(WriteHeader, NetscapeServersGetNoStatusLine) {
    // The server's name anywhere in the text counts, not only at its start.
    for (const char* software : {"Netscape-Enterprise/3.6", "Acme-Front/1.0 Netscape/3"}) {
        SCOPED_TRACE(software);
        TTestEngine engine;
        // The variable's key is written with a space, "SERVER SOFTWARE", and the engine looks it
        // up by that exact key.
        engine.Variables["SERVER SOFTWARE"] = software;
        EXPECT_EQ(Serve(engine, [](THttpEngine* e) { e->WriteLn("<p>"); }),
                  "content-type:text/html\r\n\r\n<p>\r\n");
    }
}

// A request refused with a status gets a complete answer of its own, the log line as any error.
TEST(StatusResponse, RefusedRequestIsAnsweredWithItsStatus) {
    // The exception carries the status, the page text to send as the body, and the text that goes
    // to the log.
    const auto refuse = [](THttpEngine*) {
        throw EHttpStatusError(BadRequestStatus, "Bad Request: no.\r\n", "length 'x' refused");
    };
    // The answer to a refused request is a plain-text header, a blank line and the exception's
    // page text as the body.
    const std::string page = "content-type:text/plain\r\n\r\nBad Request: no.\r\n";
    struct Case {
        const char* name;
        bool buffered;
        bool autoHeader;
        const char* software;
        std::function<void(THttpEngine*)> handler;
        std::string want;
    };
    // In the buffered case content-length is 18, the byte count of "Bad Request: no.\r\n" (16
    // characters plus CR LF). Once a handler has written output, the refusal adds nothing after
    // it. An exception without a status writes nothing at all but is still logged.
    const Case cases[] = {
        {"status line", false, true, "", refuse, "HTTP/1.0 400 Bad Request\r\n" + page},
        {"buffered: with its length", true, true, "", refuse,
         "HTTP/1.0 400 Bad Request\r\ncontent-type:text/plain\r\ncontent-length:18\r\n\r\n"
         "Bad Request: no.\r\n"},
        {"without the automatic header too", false, false, "", refuse,
         "HTTP/1.0 400 Bad Request\r\n" + page},
        {"a server that makes its own status line", false, true, "Netscape/3", refuse, page},
        {"a response already begun keeps what it wrote", false, true, "",
         [&](THttpEngine* e) {
             e->WriteLn("<p>");
             refuse(e);
         },
         "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n\r\n<p>\r\n"},
        {"other errors write nothing", false, true, "",
         [](THttpEngine*) { throw Exception("length 'x' refused"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSandbox log;
        TTestEngine engine;
        engine.SetBufferedOutput(c.buffered);
        engine.SetAutoHttpHeader(c.autoHeader);
        engine.Variables["SERVER SOFTWARE"] = c.software;
        EXPECT_EQ(Serve(engine, c.handler), c.want);
        // Every case, including the plain Exception, must log one "Unhandled exception" line that
        // holds the exception's log text.
        EXPECT_NE(log.ReadLog().find(" : Unhandled exception : length 'x' refused\r\n"),
                  std::string::npos);
        // The status belongs to that request only.
        engine.Sent.clear();
        // The automatic header is switched back on so the follow-up request writes a status line.
        // A status left over from the refused request would show up there as 400.
        engine.SetAutoHttpHeader(true);
        const std::string next = Serve(engine, [](THttpEngine* e) { e->WriteLn("<p>"); });
        EXPECT_EQ(next.find("400"), std::string::npos) << next;
    }
}

TEST(WriteText, NoCacheLinesOnlyInTheHeaderOfText) {
    // The two groups capture the date part of Expires and Document Expires, for example "Sun, 06
    // Nov 1994". The time of day is matched only by its shape, because it depends on when the
    // request runs.
    const std::regex noCache("HTTP/1\\.0 200 OK\r\ncontent-type:text/html\r\n"
                             "Pragma:no-cache\r\nCache-Control:no-cache\r\n"
                             "Expires:(..., .. ... ....) ..:..:.. GMT\r\n"
                             "Document Expires:(..., .. ... ....) ..:..:.. GMT\r\n\r\n<html>\r\n");
    TTestEngine text;
    text.SetNoCache(true);
    // The expected day is taken both before and after the request, so the test still passes if the
    // date changes while the request runs.
    const std::string before = HttpDateStr(Now() - 1000).substr(0, 16);
    const std::string sent = Serve(text, [](THttpEngine* e) { e->WriteLn("<html>"); });
    const std::string after = HttpDateStr(Now() - 1000).substr(0, 16);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sent, m, noCache)) << sent;
    for (const std::string& day : {m[1].str(), m[2].str()}) {
        EXPECT_TRUE(day == before || day == after) << day << " vs " << before;
    }

    // The no-cache lines go only into the header that text output opens. WriteData and a handler
    // that writes nothing both get the plain header.
    TTestEngine data;
    data.SetNoCache(true);
    EXPECT_EQ(Serve(data, [](THttpEngine* e) { e->WriteData("<b>", 3); }),
              "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n\r\n<b>");
    TTestEngine late;
    late.SetNoCache(true);
    // With no handler, the automatic header is still sent when the request ends.
    EXPECT_EQ(Serve(late, nullptr), "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n\r\n");
}

// SetAutoContentType replaces the default text/html. The header goes in only once, before the
// first byte, and later WriteData and WriteLn calls append to the body directly.
TEST(WriteData, HeaderGoesBeforeTheFirstByteOnce) {
    TTestEngine engine;
    engine.SetAutoContentType("application/pdf");
    EXPECT_EQ(Serve(engine,
                    [](THttpEngine* e) {
                        e->WriteData("<%PDF", 5);
                        e->WriteData("<x", 2);
                        e->WriteLn("<y");
                    }),
              "HTTP/1.0 200 OK\r\ncontent-type:application/pdf\r\n\r\n<%PDF<x<y\r\n");

    TTestEngine jpeg;
    EXPECT_EQ(Serve(jpeg,
                    [](THttpEngine* e) {
                        // With OutputKind set to 2 in the thread's request state, the automatic
                        // header names image/jpeg instead of text/html.
                        ThreadRequestState().OutputKind = 2;
                        e->WriteData("\xff\xd8", 2);
                    }),
              "HTTP/1.0 200 OK\r\ncontent-type:image/jpeg\r\n\r\n\xff\xd8");
}

// A buffered response gets a content-length line counting only the body, placed as the last header
// line before the blank line. In the Netscape library case the length covers the whole buffer and
// is sent first: "content-type:text/html" (22 characters), its CR LF, the blank line and "<p>\r\n"
// give 22+2+2+5 = 31. A zero byte and CR LF CR LF inside the body do not disturb the count of 7.
TEST(Flush, BufferedResponses) {
    struct Case {
        const char* name;
        bool autoHeader;
        bool library;
        const char* software;
        std::function<void(THttpEngine*)> handler;
        std::string want;
    };
    const Case cases[] = {
        {"no automatic header: sent unchanged", false, false, "",
         [](THttpEngine* e) { e->WriteLn("<p>"); }, "<p>\r\n"},
        {"own header block: content-length is the last header line", true, false, "",
         [](THttpEngine* e) {
             e->WriteHeader("Set-Cookie", "a=1");
             e->WriteLn("<p>");
         },
         "HTTP/1.0 200 OK\r\nSet-Cookie:a=1\r\ncontent-type:text/html\r\ncontent-length:5\r\n\r\n"
         "<p>\r\n"},
        {"binary body with a zero byte", true, false, "",
         [](THttpEngine* e) { e->WriteData("a\0\r\n\r\nb", 7); },
         "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\ncontent-length:7\r\n\r\n" +
             std::string("a\0\r\n\r\nb", 7)},
        {"Netscape library: length first, then the buffer", true, true, "Netscape/3",
         [](THttpEngine* e) { e->WriteLn("<p>"); },
         "content-length:31\r\n\r\ncontent-type:text/html\r\n\r\n<p>\r\n"},
        {"Netscape outside a library: ordinary flush", true, false, "Netscape/3",
         [](THttpEngine* e) { e->WriteLn("<p>"); },
         "content-type:text/html\r\ncontent-length:5\r\n\r\n<p>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSandbox log;
        // ScopedLibrary holds the case's library flag for the duration of this loop pass only.
        ScopedLibrary library(c.library);
        TTestEngine engine;
        engine.SetBufferedOutput(true);
        engine.SetAutoHttpHeader(c.autoHeader);
        engine.Variables["SERVER SOFTWARE"] = c.software;
        EXPECT_EQ(Serve(engine, c.handler), c.want);
    }
}

TEST(Flush, BufferWithoutHeaderEndIsSentUnchanged) {
    // Headers written by hand and never ended: no place for a "content-length" line.
    TTestEngine engine;
    engine.SetBufferedOutput(true);
    engine.SetOnExecRequest([](THttpEngine* e) {
        // With HeaderDone already set by hand, the engine writes the status line and the given
        // header line but never a blank line. The flush finds no header end and sends the buffer
        // without a content-length.
        ThreadRequestState().HeaderDone = 1;
        e->WriteHeader("content-type", "text/plain");
        e->WriteText("body");
    });
    engine.RunRequest();
    EXPECT_EQ(engine.Sent, "HTTP/1.0 200 OK\r\ncontent-type:text/plain\r\nbody");
}

// HttpDateStr turns a local time into GMT using the offset in force on that date. For example,
// 08:49:37 on 6 Nov 1994 at UTC+1 gives 07:49:37, and the same time in July at UTC+2 gives
// 06:49:37. At 00:30 on 1 Jan 2025 the one-hour shift moves the result back into the previous day
// and year.
TEST(HttpDateStr, UsesTheZoneOffsetInForceAtThatTime) {
    struct Case {
        const char* zone;
        TDateTime local;
        const char* want;
    };
    // CET is UTC+1 in winter and UTC+2 (CEST) in summer.
    const Case cases[] = {
        {"UTC0", EncodeDateTime(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", EncodeDateTime(1994, 11, 6, 8, 49, 37),
         "Sun, 06 Nov 1994 07:49:37 GMT"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", EncodeDateTime(1994, 7, 6, 8, 49, 37),
         "Wed, 06 Jul 1994 06:49:37 GMT"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", EncodeDateTime(2025, 1, 1, 0, 30, 0),
         "Tue, 31 Dec 2024 23:30:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // The zone is set only for this case and restored when `zone` goes out of scope.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(HttpDateStr(c.local), c.want);
    }
}

} // namespace
} // namespace zd::test
