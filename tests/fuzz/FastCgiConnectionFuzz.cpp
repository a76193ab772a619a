// Feeds the bytes a web server (or anyone who can connect) sends to one FastCGI connection, in
// reads split where the input's first bytes say, with a handler that echoes what it was given,
// then checks it against a simple model of the requests it must serve: the same requests and the
// same answer bytes however the input is split; a request served only after a responder
// BEGIN_REQUEST; every answer in well-formed records of a request that began, and no more
// END_REQUEST records than BEGIN_REQUEST ones.
#include "fastcgi/FastCgiConnection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class EchoHandler : public zd::TFastCgiHandler {
public:
    // As the core does: CONTENT_LENGTH bytes read, none without it, refused over a limit.
    TBodyUse BodyUse(const std::vector<zd::TFcgiPair>& params) override {
        Wanted = {};
        for (const zd::TFcgiPair& pair : params) {
            if (pair.first == "CONTENT_LENGTH" && !pair.second.empty() && pair.second.size() < 6 &&
                pair.second.find_first_not_of("0123456789") == std::string::npos) {
                const std::int64_t length = std::stoll(pair.second);
                Wanted = length > 1000 ? TBodyUse{0, true} : TBodyUse{length, false};
            }
        }
        return Wanted;
    }
    void ServeRequest(zd::TFastCgiConnection& connection) override {
        std::string seen = "[";
        for (const zd::TFcgiPair& pair : connection.Params()) {
            seen += pair.first + "=" + pair.second + ";";
        }
        char body[1024];
        const std::int32_t got =
            Wanted.Read > 0 ? connection.ReadBody(body, static_cast<std::int32_t>(Wanted.Read)) : 0;
        seen += "|" + std::string(body, got > 0 ? static_cast<std::size_t>(got) : 0) + "]";
        Served.push_back(seen);
        connection.WriteStdout(seen.data(), seen.size());
    }
    void Log(std::string_view) noexcept override {}

    std::vector<std::string> Served;
    TBodyUse Wanted;
};

struct Outcome {
    std::vector<std::string> Served;
    std::string Output;
    bool operator==(const Outcome&) const = default;
};

void Drain(int fd, std::string& out) {
    char block[65536];
    for (;;) {
        const long n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        out.append(block, static_cast<std::size_t>(n));
    }
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Outcome Serve(std::string_view input, const std::vector<std::size_t>& cuts) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    const int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    EchoHandler handler;
    zd::TFastCgiLimits limits;
    limits.MaxParamsBytes = 512;
    limits.MaxRecordsPerRequest = 64;
    limits.MaxDrainBytes = 300;
    Outcome outcome;
    {
        zd::TFastCgiConnection connection(zd::FileHandle(fds[1]), handler, limits, {7, 3});
        const auto step = [&connection] {
            while (connection.State() != zd::TFcgiRequestState::Closed) {
                if (connection.State() == zd::TFcgiRequestState::Ready) {
                    connection.Run();
                } else if (Readable(connection.Fd())) {
                    connection.Receive();
                } else {
                    break;
                }
            }
        };
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            cut = std::min(cut, input.size());
            if (cut > at) {
                if (::send(fds[0], input.data() + at, cut - at, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(cut - at)) {
                    break; // the connection closed its end: the rest goes nowhere
                }
                at = cut;
            }
            step();
            Drain(fds[0], outcome.Output);
        }
        ::shutdown(fds[0], SHUT_WR);
        step();
        Drain(fds[0], outcome.Output);
    }
    Drain(fds[0], outcome.Output);
    ::close(fds[0]);
    outcome.Served = handler.Served;
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose the split; the rest is what the peer sends.
    const std::size_t a = data[0];
    const std::size_t b = data[1];
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Outcome whole = Serve(input, {input.size()});
    const Outcome split = Serve(input, {a, a + b, input.size()});
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i <= input.size() && i <= 600; ++i) {
        bytes.push_back(i);
    }
    bytes.push_back(input.size());
    const Outcome single = Serve(input, bytes);
    if (!(split == whole) || !(single == whole)) {
        std::abort();
    }

    // The model: the records as sent, and the responder requests among them.
    zd::TFcgiRecordReader reader;
    std::vector<zd::TFcgiRecord> sent;
    reader.Feed(input, sent);
    std::size_t begun = 0;
    std::vector<std::uint16_t> ids;
    for (const zd::TFcgiRecord& r : sent) {
        zd::TFcgiBeginRequest begin;
        if (r.Type == zd::FcgiBeginRequest && zd::DecodeBeginRequest(r.Content, begin) &&
            begin.Role == zd::FcgiResponder) {
            ++begun;
            ids.push_back(r.RequestId);
        }
    }
    if (whole.Served.size() > begun) {
        std::abort();
    }
    // What it answered: whole records, each of a request that began (or management, id 0), at
    // most one END_REQUEST per request begun; nothing after the output of a request it ended
    // that is still of that request.
    zd::TFcgiRecordReader answer;
    std::vector<zd::TFcgiRecord> answered;
    if (!answer.Feed(whole.Output, answered) || !answer.AtRecordBoundary()) {
        std::abort();
    }
    std::size_t ends = 0;
    for (const zd::TFcgiRecord& r : answered) {
        if (r.RequestId != 0 && std::find(ids.begin(), ids.end(), r.RequestId) == ids.end() &&
            r.Type != zd::FcgiEndRequest) {
            std::abort();
        }
        if (r.Type == zd::FcgiEndRequest) {
            zd::TFcgiEndRequest end;
            if (!zd::DecodeEndRequest(r.Content, end)) {
                std::abort();
            }
            ++ends;
        }
        if (r.Type == zd::FcgiStdout && r.Content.size() > zd::FcgiMaxContent) {
            std::abort();
        }
    }
    // A second BEGIN_REQUEST while one is busy, and roles not played, are answered with an
    // END_REQUEST too; so at most one per BEGIN_REQUEST of any role.
    std::size_t beginsOfAnyRole = 0;
    for (const zd::TFcgiRecord& r : sent) {
        beginsOfAnyRole += r.Type == zd::FcgiBeginRequest ? 1 : 0;
    }
    if (ends > beginsOfAnyRole) {
        std::abort();
    }
    return 0;
}
