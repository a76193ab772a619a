// A stand-in for a Netscape server's library (libns-httpd30.so), built for the NSAPI tests: the
// functions the engine calls, over the structures of serverapi/nsapi.h. Parameter blocks are
// chains of entries in ht[0]; the response goes to the session's descriptor with write(2); the
// body comes from the netbuf's descriptor with read(2).
//
// Some names are exported only the way older servers did ("INT" before the name, "_pblock_fr"),
// so that the engine's fall-backs are what binds them; the plain "pblock_fr" here finds nothing,
// so a binding that preferred it would fail every look-up.

#include "serverapi/nsapi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

char* Duplicate(const char* text) {
    return ::strdup(text != nullptr ? text : "");
}

std::atomic<int> CritCalls{0};

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct StatusHolder {
    int Status = 0;
    std::string Reason;
};

} // namespace

// Which of the built copies this is (30 or 20), for the tests of the search order.
FAKE_EXPORT int fake_ns_version() {
    return FAKE_NS_VERSION;
}

// How many crit_* calls were made, for the lock tests.
FAKE_EXPORT int fake_ns_crit_calls() {
    return CritCalls.load();
}

FAKE_EXPORT pblock* pblock_create(int /*n*/) {
    auto* pb = static_cast<pblock*>(std::calloc(1, sizeof(pblock)));
    pb->hsize = 1;
    pb->ht = static_cast<pb_entry**>(std::calloc(1, sizeof(pb_entry*)));
    return pb;
}

FAKE_EXPORT void param_free(pb_param* pp) {
    if (pp != nullptr) {
        std::free(pp->name);
        std::free(pp->value);
        std::free(pp);
    }
}

FAKE_EXPORT void pblock_free(pblock* pb) {
    if (pb == nullptr) {
        return;
    }
    for (pb_entry* e = pb->ht[0]; e != nullptr;) {
        pb_entry* next = e->next;
        param_free(e->param);
        std::free(e);
        e = next;
    }
    std::free(pb->ht);
    std::free(pb);
}

FAKE_EXPORT pb_param* pblock_nvinsert(const char* name, const char* value, pblock* pb) {
    auto* pp = static_cast<pb_param*>(std::malloc(sizeof(pb_param)));
    pp->name = Duplicate(name);
    pp->value = Duplicate(value);
    auto* e = static_cast<pb_entry*>(std::malloc(sizeof(pb_entry)));
    e->param = pp;
    e->next = nullptr;
    pb_entry** tail = &pb->ht[0];
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = e;
    return pp;
}

// Finds `name` (exactly), taking it out of the block when `remove` is set.
FAKE_EXPORT pb_param* _pblock_fr(const char* name, pblock* pb, int remove) {
    for (pb_entry** link = &pb->ht[0]; *link != nullptr; link = &(*link)->next) {
        pb_entry* e = *link;
        if (std::strcmp(e->param->name, name) == 0) {
            pb_param* pp = e->param;
            if (remove) {
                *link = e->next;
                std::free(e);
            }
            return pp;
        }
    }
    return nullptr;
}

FAKE_EXPORT pb_param* pblock_fr(const char*, pblock*, int) {
    return nullptr;
}

FAKE_EXPORT char* pblock_findval(const char* name, pblock* pb) {
    pb_param* pp = _pblock_fr(name, pb, 0);
    return pp != nullptr ? pp->value : nullptr;
}

// Counts the entries named `name`: the tests' view of a block.
FAKE_EXPORT int fake_pblock_count(const char* name, pblock* pb) {
    int count = 0;
    for (pb_entry* e = pb->ht[0]; e != nullptr; e = e->next) {
        count += std::strcmp(e->param->name, name) == 0 ? 1 : 0;
    }
    return count;
}

// The server's own answer for a header it knows beyond the blocks: "x-server-knows".
FAKE_EXPORT int INTrequest_header(char* name, char** value, Session* /*sn*/, Request* /*rq*/) {
    static char answer[] = "from request_header";
    if (std::strcmp(name, "x-server-knows") == 0) {
        *value = answer;
        return REQ_PROCEED;
    }
    *value = nullptr;
    return REQ_ABORTED;
}

FAKE_EXPORT int net_write(SYS_NETFD sd, char* buf, int sz) {
    return WriteAll(sd, std::string(buf, static_cast<std::size_t>(sz))) ? sz : IO_ERROR;
}

// Refills the buffer from the descriptor and hands out its first byte.
FAKE_EXPORT int INTnetbuf_next(netbuf* buf, int /*advance*/) {
    const ssize_t n = ::read(buf->sd, buf->inbuf, static_cast<std::size_t>(buf->maxsize));
    if (n < 0) {
        return IO_ERROR;
    }
    if (n == 0) {
        buf->pos = 0;
        buf->cursize = 0;
        return IO_EOF;
    }
    buf->cursize = static_cast<int>(n);
    buf->pos = 1;
    return buf->inbuf[0];
}

// The status is kept in the request's vars as "fake-status" until the response starts.
FAKE_EXPORT void http_status(Session* /*sn*/, Request* rq, int n, const char* r) {
    const std::string status = std::to_string(n) + " " + (r != nullptr ? r : "OK");
    if (pb_param* old = _pblock_fr("fake-status", rq->vars, 1)) {
        param_free(old);
    }
    pblock_nvinsert("fake-status", status.c_str(), rq->vars);
}

FAKE_EXPORT int http_start_response(Session* sn, Request* rq) {
    const char* status = pblock_findval("fake-status", rq->vars);
    std::string head = std::string("HTTP/1.1 ") + (status != nullptr ? status : "200 OK") + "\r\n";
    for (pb_entry* e = rq->srvhdrs->ht[0]; e != nullptr; e = e->next) {
        head += std::string(e->param->name) + ": " + e->param->value + "\r\n";
    }
    head += "\r\n";
    rq->senthdrs = 1;
    return WriteAll(sn->csd, head) ? REQ_PROCEED : REQ_ABORTED;
}

FAKE_EXPORT CRITICAL crit_init() {
    ++CritCalls;
    return new std::recursive_mutex;
}
FAKE_EXPORT void crit_enter(CRITICAL id) {
    ++CritCalls;
    static_cast<std::recursive_mutex*>(id)->lock();
}
FAKE_EXPORT void crit_exit(CRITICAL id) {
    ++CritCalls;
    static_cast<std::recursive_mutex*>(id)->unlock();
}
FAKE_EXPORT void crit_terminate(CRITICAL id) {
    ++CritCalls;
    delete static_cast<std::recursive_mutex*>(id);
}
