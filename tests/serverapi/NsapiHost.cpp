#include "NsapiHost.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zd::test {

namespace {

int MemoryFile(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

void WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    // write may take only part of the text, so this loops; an error or a zero-byte write ends it
    // quietly.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

FakeNsLibrary::FakeNsLibrary(const char* name)
    : FHandle(::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {}

FakeNsLibrary::~FakeNsLibrary() {
    if (FHandle != nullptr) {
        ::dlclose(FHandle);
    }
}

template <typename F>
F FakeNsLibrary::Get(const char* name) const {
    return reinterpret_cast<F>(::dlsym(FHandle, name));
}

int FakeNsLibrary::Version() const {
    return Get<int (*)()>("fake_ns_version")();
}
int FakeNsLibrary::CritCalls() const {
    return Get<int (*)()>("fake_ns_crit_calls")();
}
pblock* FakeNsLibrary::Create() const {
    return Get<pblock* (*)(int)>("pblock_create")(5);
}
void FakeNsLibrary::Free(pblock* pb) const {
    Get<void (*)(pblock*)>("pblock_free")(pb);
}
void FakeNsLibrary::Insert(pblock* pb, const std::string& name, const std::string& value) const {
    Get<pblock_nvinsert_fn>("pblock_nvinsert")(name.c_str(), value.c_str(), pb);
}
std::string FakeNsLibrary::Find(pblock* pb, const std::string& name) const {
    const char* value = Get<pblock_findval_fn>("pblock_findval")(name.c_str(), pb);
    // A missing name and an empty value both come back as "".
    return value != nullptr ? value : "";
}
int FakeNsLibrary::Count(pblock* pb, const std::string& name) const {
    return Get<int (*)(const char*, pblock*)>("fake_pblock_count")(name.c_str(), pb);
}

FakeNsRequest::FakeNsRequest(const FakeNsLibrary& library)
    : FLibrary(library) {
    Params = library.Create();
    Sn.client = library.Create();
    Rq.vars = library.Create();
    Rq.reqpb = library.Create();
    Rq.headers = library.Create();
    Rq.srvhdrs = library.Create();
    FOutFd = MemoryFile("nsapi-out");
    Sn.csd = FOutFd;
    Sn.csd_open = 1;
    // An empty body makes sure Sn.inbuf points to a netbuf that is set up before any test calls
    // SetBody.
    SetBody("", 0);
    Sn.inbuf = &FBuf;
}

FakeNsRequest::~FakeNsRequest() {
    for (pblock* pb : {Params, Sn.client, Rq.vars, Rq.reqpb, Rq.headers, Rq.srvhdrs}) {
        FLibrary.Free(pb);
    }
    for (const int fd : {FBodyFd, FOutFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void FakeNsRequest::Set(const std::string& reqpbName, const std::string& value) {
    FLibrary.Insert(Rq.reqpb, reqpbName, value);
}

void FakeNsRequest::Header(const std::string& name, const std::string& value) {
    FLibrary.Insert(Rq.headers, name, value);
}

void FakeNsRequest::SetBody(const std::string& body, std::size_t buffered, int chunk) {
    if (FBodyFd >= 0) {
        ::close(FBodyFd);
    }
    // For body "abcdef" with buffered 4, the netbuf holds "abcd" and the descriptor holds "ef".
    buffered = std::min(buffered, body.size());
    FBodyFd = MemoryFile("nsapi-body");
    WriteWhole(FBodyFd, body.substr(buffered));
    ::lseek(FBodyFd, 0, SEEK_SET);
    // The buffer is the larger of chunk and buffered: chunk 4096 with buffered 10 gives 4096
    // bytes, and buffered 5000 gives 5000.
    FInbuf.assign(static_cast<std::size_t>(std::max<int>(chunk, static_cast<int>(buffered))), 0);
    std::memcpy(FInbuf.data(), body.data(), buffered);
    FBuf = netbuf{};
    FBuf.sd = FBodyFd;
    FBuf.pos = 0;
    FBuf.cursize = static_cast<int>(buffered);
    FBuf.maxsize = chunk;
    FBuf.inbuf = FInbuf.data();
}

std::string FakeNsRequest::Output() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        // pread leaves alone the descriptor offset that the server's writes moved forward.
        const ssize_t n = ::pread(FOutFd, buffer, sizeof buffer, at);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

} // namespace zd::test
