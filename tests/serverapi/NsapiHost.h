#pragma once
// A Netscape server's side of NSAPI for the tests: the stand-in server library (FakeNsHttpd.cpp)
// as the engine bound it, and one request made of its pblocks, a netbuf over the body and a
// descriptor that receives the response.

#include "serverapi/nsapi.h"

#include <string>
#include <utility>
#include <vector>

namespace zd::test {

// The server library the engine has loaded (by its name: the process already holds it).
class FakeNsLibrary {
public:
    // `name`: "libns-httpd30.so". Loaded() is false when no such library is in the process.
    explicit FakeNsLibrary(const char* name);
    ~FakeNsLibrary();
    FakeNsLibrary(const FakeNsLibrary&) = delete;
    FakeNsLibrary& operator=(const FakeNsLibrary&) = delete;

    bool Loaded() const { return FHandle != nullptr; }
    int Version() const;
    int CritCalls() const;
    pblock* Create() const;
    void Free(pblock* pb) const;
    void Insert(pblock* pb, const std::string& name, const std::string& value) const;
    // The value of `name` in `pb`, and how many entries have that name.
    std::string Find(pblock* pb, const std::string& name) const;
    int Count(pblock* pb, const std::string& name) const;

private:
    template <typename F>
    F Get(const char* name) const;
    void* FHandle = nullptr;
};

class FakeNsRequest {
public:
    explicit FakeNsRequest(const FakeNsLibrary& library);
    ~FakeNsRequest();
    FakeNsRequest(const FakeNsRequest&) = delete;
    FakeNsRequest& operator=(const FakeNsRequest&) = delete;

    // "method", "uri", "protocol", "query" go to reqpb; headers by lower-case name.
    void Set(const std::string& reqpbName, const std::string& value);
    void Header(const std::string& name, const std::string& value);
    // The body: its first `buffered` bytes already in the netbuf, the rest on its descriptor,
    // which the server reads `chunk` bytes at a time.
    void SetBody(const std::string& body, std::size_t buffered, int chunk = 4096);

    // What reached the client's descriptor.
    std::string Output() const;

    pblock* Params = nullptr;
    Session Sn{};
    Request Rq{};

private:
    const FakeNsLibrary& FLibrary;
    netbuf FBuf{};
    std::vector<unsigned char> FInbuf;
    int FBodyFd = -1;
    int FOutFd = -1;
};

} // namespace zd::test
