// Reads the bytes a web server (or anyone who can connect) sends to the FastCGI engine, then checks
// what must hold for any input: the same records, and so the same requests, however the bytes are
// split into reads; what the writer writes from those records reads back unchanged; no pair
// decoded from a stream is longer than the stream.
#include "fastcgi/FastCgiRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What a server asked for: per request id, its BEGIN body, its decoded PARAMS and its STDIN.
struct Request {
    std::string Begin;
    std::vector<zd::TFcgiPair> Params;
    bool ParamsOk = true;
    std::string Stdin;
    bool operator==(const Request&) const = default;
};

std::map<std::uint16_t, Request> Requests(const std::vector<zd::TFcgiRecord>& records) {
    std::map<std::uint16_t, std::string> params;
    std::map<std::uint16_t, Request> requests;
    for (const zd::TFcgiRecord& r : records) {
        Request& request = requests[r.RequestId];
        if (r.Type == zd::FcgiBeginRequest) {
            request.Begin = r.Content;
        } else if (r.Type == zd::FcgiParams) {
            params[r.RequestId] += r.Content;
        } else if (r.Type == zd::FcgiStdin) {
            request.Stdin += r.Content;
        }
    }
    for (const auto& [id, stream] : params) {
        Request& request = requests[id];
        request.ParamsOk = zd::DecodeNameValuePairs(stream, request.Params);
        std::size_t total = 0;
        for (const zd::TFcgiPair& pair : request.Params) {
            total += pair.first.size() + pair.second.size();
        }
        if (total > stream.size()) {
            std::abort();
        }
    }
    return requests;
}

std::vector<zd::TFcgiRecord> ReadAll(std::string_view input, std::size_t split, bool& ok) {
    zd::TFcgiRecordReader reader;
    std::vector<zd::TFcgiRecord> records;
    ok = reader.Feed(input.substr(0, split), records);
    ok = reader.Feed(input.substr(split), records) && ok;
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    const std::vector<zd::TFcgiRecord> whole = ReadAll(input, size, ok);
    const auto wantRequests = Requests(whole);

    // Every split point for small inputs; a sample for large ones, so one run stays quick.
    const std::size_t step = size <= 2048 ? 1 : size / 1024;
    for (std::size_t split = 0; split < size; split += step) {
        bool splitOk = false;
        const std::vector<zd::TFcgiRecord> parts = ReadAll(input, split, splitOk);
        if (parts != whole || splitOk != ok || Requests(parts) != wantRequests) {
            std::abort();
        }
    }

    // Written back and read again: the same records, on record boundaries.
    std::string written;
    for (const zd::TFcgiRecord& r : whole) {
        written += zd::EncodeRecord(r.Type, r.RequestId, r.Content);
        if (r.Type == zd::FcgiBeginRequest) {
            zd::TFcgiBeginRequest begin;
            if (zd::DecodeBeginRequest(r.Content, begin) != (r.Content.size() >= 8)) {
                std::abort();
            }
        }
    }
    zd::TFcgiRecordReader again;
    std::vector<zd::TFcgiRecord> reread;
    if (!again.Feed(written, reread) || reread != whole || !again.AtRecordBoundary() ||
        written.size() % 8 != 0) {
        std::abort();
    }

    // Decoded pairs written again decode to the same pairs.
    for (const auto& [id, request] : wantRequests) {
        std::string encoded;
        for (const zd::TFcgiPair& pair : request.Params) {
            zd::AppendNameValuePair(encoded, pair.first, pair.second);
        }
        std::vector<zd::TFcgiPair> back;
        if (!zd::DecodeNameValuePairs(encoded, back) || back != request.Params) {
            std::abort();
        }
    }
    return 0;
}
