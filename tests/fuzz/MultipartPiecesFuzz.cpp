// The multipart reader fed the same body twice: once in pieces whose sizes come from the input,
// once as fast as it asks. Checks that the pieces change nothing: the same outcome, the same form
// data, the same stored files with the same contents, and nothing left behind on failure.
#include "engine/Multipart.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A scratch directory below TMPDIR, removed when the program ends normally (the replay program).
// libFuzzer ends without running destructors, so scripts/fuzz.sh points TMPDIR at a directory of
// its own that it removes afterwards.
struct ScratchDir {
    std::string Path;
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        Path = std::string(base != nullptr ? base : "/tmp") + "/zdmpfuzzXXXXXX";
        Require(::mkdtemp(Path.data()) != nullptr);
    }
    ~ScratchDir() { ::rmdir(Path.c_str()); }
};

const std::string& FuzzDir() {
    static const ScratchDir dir;
    return dir.Path;
}

struct Outcome {
    bool Ok = false;
    std::string Error; // the message of an exception
    std::string Form;
    std::vector<std::string> Files; // path, then contents, per stored file
    bool operator==(const Outcome&) const = default;
};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One read of the body: `pieces` are the most each ReadClient call hands over, in turn (empty:
// all that is asked for). A read at `failAt` bytes fails.
Outcome Read(std::string_view body, std::int64_t declared, const std::string& contentType,
             const std::vector<std::int32_t>& pieces, std::size_t failAt) {
    std::size_t at = 0;
    std::size_t reads = 0;
    int names = 0;
    zd::MultipartSource source;
    source.ContentLength = declared;
    source.ContentType = contentType;
    source.ReadClient = [&](char* buffer, std::int32_t count) -> std::int32_t {
        Require(count > 0 && ++reads < 1'000'000); // never asks for nothing, never spins
        if (at == failAt) {
            return -1;
        }
        std::size_t n = static_cast<std::size_t>(count);
        if (!pieces.empty()) {
            n = std::min<std::size_t>(n, static_cast<std::size_t>(pieces[reads % pieces.size()]));
        }
        n = std::min({n, body.size() - at, failAt - at});
        std::memcpy(buffer, body.data() + at, n);
        at += n;
        return static_cast<std::int32_t>(n);
    };
    // The same names in both reads, so that the form data (which holds them) compares equal.
    source.TempFileName = [&](std::string_view) {
        return FuzzDir() + "/" + std::to_string(++names) + ".tmp";
    };
    Outcome outcome;
    std::vector<std::string> files;
    try {
        outcome.Ok = zd::ReadMultipart(source, outcome.Form, files);
    } catch (const zd::Exception& error) {
        outcome.Error = error.what();
    }
    Require(outcome.Ok || outcome.Form.empty());
    for (const std::string& file : files) {
        // A read that returns false deletes what it stored.
        Require(!outcome.Error.empty() || outcome.Ok == zd::FileExists(file));
        if (outcome.Ok) {
            outcome.Files.push_back(file);
            outcome.Files.push_back(ReadWhole(file));
        }
        zd::DeleteFile(file);
    }
    return outcome;
}

} // namespace

// Input: one byte (low 3 bits: number of piece sizes less one; bit 3: a read fails; bits 4-5: the
// declared length is short, exact or long; bit 6: the content type names the boundary of the
// body's first line), the piece sizes, one byte for where the failure or
// the length's difference falls, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size > 0 ? (data[0] & 7) + 1 : 0;
    if (size < count + 2) {
        return 0;
    }
    std::vector<std::int32_t> pieces;
    for (std::size_t i = 1; i <= count; ++i) {
        // Mostly small pieces, where the boundaries between reads fall inside delimiters and
        // header lines; some larger than the reader's ring.
        pieces.push_back(data[i] < 200 ? 1 + data[i] % 64 : (data[i] - 199) * 4096);
    }
    const std::size_t offset = data[count + 1];
    const std::string_view body(reinterpret_cast<const char*>(data + count + 2), size - count - 2);
    const std::size_t failAt = (data[0] & 8) != 0 ? std::min(offset, body.size()) : body.size() + 1;
    std::int64_t declared = static_cast<std::int64_t>(body.size());
    switch ((data[0] >> 4) & 3) {
    case 1:
        declared -= static_cast<std::int64_t>(std::min(offset, body.size()));
        break;
    case 2:
        declared += static_cast<std::int64_t>(offset) + 1;
        break;
    default:
        break;
    }

    std::string contentType = "multipart/form-data";
    if ((data[0] & 0x40) != 0) {
        const std::string_view line = body.substr(0, body.find_first_of("\r\n"));
        contentType +=
            "; boundary=" + std::string(line.substr(std::min<std::size_t>(2, line.size())));
    }
    const Outcome inPieces = Read(body, declared, contentType, pieces, failAt);
    const Outcome whole = Read(body, declared, contentType, {}, failAt);
    Require(inPieces == whole);
    return 0;
}
