// The standard CGI request file: any bytes read as a head never throw, and whatever variables a
// head yields are written and read back the same, with the body where the writer put it.
#include "cgi/CgiRequestFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The input's own bytes as entries too: split at zero bytes, so that any byte, CR and LF
// included, reaches the writer.
std::vector<std::string> EntriesOf(std::string_view input) {
    std::vector<std::string> entries;
    while (!input.empty()) {
        const std::size_t zero = input.find('\0');
        entries.emplace_back(input.substr(0, zero));
        if (zero == std::string_view::npos) {
            break;
        }
        input.remove_prefix(zero + 1);
    }
    return entries;
}

void CheckRoundTrip(const std::vector<std::string>& entries, std::string_view body) {
    const std::string block = zd::EncodeVariableBlock(entries);
    const auto head = zd::ParseRequestFileHead(block + std::string(body));
    if (!head || head->BodyOffset != block.size()) {
        std::abort();
    }
    std::vector<std::string> want;
    for (const std::string& entry : entries) {
        if (!entry.empty()) {
            want.push_back(entry);
        }
    }
    want.emplace_back(zd::RequestFileMarker);
    if (head->Variables != want) {
        std::abort();
    }
    for (const std::string& entry : want) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        // The first entry of the name (in any case) answers; it must be one of the entries.
        const auto value = zd::LookupRequestVariable(head->Variables, entry.substr(0, equals));
        if (!value) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto head = zd::ParseRequestFileHead(input)) {
        if (head->BodyOffset > input.size()) {
            std::abort();
        }
        CheckRoundTrip(head->Variables, input.substr(head->BodyOffset));
    }
    CheckRoundTrip(EntriesOf(input), "body");
    (void)zd::SpliceContentLength(input.substr(0, 1024), static_cast<std::int64_t>(size));
    return 0;
}
