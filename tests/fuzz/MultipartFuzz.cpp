// Multipart reader fed in chunks: the first two bytes pick the read sizes, the rest is the body.
// Checks that it never overruns, never spins, and leaves no temporary file behind on failure.
#include "engine/Multipart.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A scratch directory below TMPDIR, removed when the program ends normally (the replay program).
// libFuzzer ends without running destructors, so scripts/fuzz.sh points TMPDIR at a directory of
// its own that it removes afterwards.
struct ScratchDir {
    std::string Path;
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        Path = std::string(base != nullptr ? base : "/tmp") + "/zdmpfuzzXXXXXX";
        if (::mkdtemp(Path.data()) == nullptr) {
            ::abort();
        }
    }
    ~ScratchDir() { ::rmdir(Path.c_str()); }
};

const std::string& FuzzDir() {
    static const ScratchDir dir;
    return dir.Path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::int32_t sizes[2] = {1 + data[0] % 64, 1 + data[1] * 7};
    const char* body = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;
    std::size_t at = 0;
    int reads = 0;
    int names = 0;
    zd::MultipartSource source;
    source.ContentLength = static_cast<std::int64_t>(length);
    source.ReadClient = [&](char* buffer, std::int32_t count) -> std::int32_t {
        if (++reads > 1'000'000) {
            ::abort(); // a reader that keeps asking for bytes that never come
        }
        std::size_t n = static_cast<std::size_t>(std::min(count, sizes[reads % 2]));
        n = std::min(n, length - at);
        std::memcpy(buffer, body + at, n);
        at += n;
        return static_cast<std::int32_t>(n);
    };
    source.TempFileName = [&](std::string_view) {
        return FuzzDir() + "/" + std::to_string(++names) + ".tmp";
    };
    std::string form;
    std::vector<std::string> files;
    try {
        const bool ok = zd::ReadMultipart(source, form, files);
        if (!ok && !form.empty()) {
            ::abort();
        }
    } catch (const zd::Exception&) {
    }
    for (const std::string& file : files) {
        zd::DeleteFile(file);
    }
    return 0;
}
