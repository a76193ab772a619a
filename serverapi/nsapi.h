#pragma once
// The NSAPI structures and functions the engine uses, declared from the interface's published
// names and field order in the platform's native layout. The engine is not linked against the
// server: it looks the functions up by name in the server's library (NSapiEng). Plain C, so that
// a server library (or a test's stand-in for one) can be written against the same declarations.

#ifdef __cplusplus
extern "C" {
#endif

// A socket of the server; a descriptor on this platform.
typedef int SYS_NETFD;
typedef void* CRITICAL;

typedef struct pb_param {
    char* name;
    char* value;
} pb_param;

struct pb_entry {
    pb_param* param;
    struct pb_entry* next;
};

// A parameter block: name-value pairs in hsize hash chains.
typedef struct pblock {
    int hsize;
    struct pb_entry** ht;
} pblock;

// The buffered input of a connection: inbuf holds cursize bytes, of which pos are consumed.
typedef struct netbuf {
    SYS_NETFD sd;
    int pos, cursize, maxsize, rdtmout;
    char* address;
    unsigned char* inbuf;
    char* errmsg;
} netbuf;

typedef struct Session {
    pblock* client; // "ip", "dns"
    SYS_NETFD csd;  // the client's socket
    netbuf* inbuf;  // the request body as it arrives
    int csd_open;
} Session;

typedef struct Request {
    pblock* vars;
    pblock* reqpb; // "method", "uri", "protocol", "query"
    int loadhdrs;
    pblock* headers; // the request's headers, lower-case names
    int senthdrs;
    pblock* srvhdrs; // the response's headers
} Request;

// Results of a service function.
#define REQ_PROCEED 0
#define REQ_ABORTED -1
#define REQ_NOACTION -2
#define REQ_EXIT -3

// What netbuf_next gives at the end of the data, and on a read error.
#define IO_EOF 0
#define IO_ERROR -1

// The server functions the engine calls, as the server library exports them.
typedef int (*net_write_fn)(SYS_NETFD sd, char* buf, int sz);
typedef int (*netbuf_next_fn)(netbuf* buf, int advance);
typedef void (*param_free_fn)(pb_param* pp);
typedef char* (*pblock_findval_fn)(const char* name, pblock* pb);
typedef pb_param* (*pblock_nvinsert_fn)(const char* name, const char* value, pblock* pb);
typedef pb_param* (*pblock_fr_fn)(const char* name, pblock* pb, int remove);
typedef int (*request_header_fn)(char* name, char** value, Session* sn, Request* rq);
typedef void (*http_status_fn)(Session* sn, Request* rq, int n, const char* r);
typedef int (*http_start_response_fn)(Session* sn, Request* rq);
typedef CRITICAL (*crit_init_fn)(void);
typedef void (*crit_enter_fn)(CRITICAL id);
typedef void (*crit_exit_fn)(CRITICAL id);
typedef void (*crit_terminate_fn)(CRITICAL id);

#ifdef __cplusplus
}
#endif
