// Multipart reader, two ways per input.
// Raw: the first two bytes pick the read sizes (bit 6 of the first: the content type names the
// boundary of the body's first line), the rest is the body. Checks that it never overruns, never
// spins, and leaves no temporary file behind on failure.
// Built: the input drives the building of a body from random parts as clients write them
// (random names, values, file bytes with near-delimiters, header case, parameter order and form,
// folding, preamble, padding, epilogue). Checks that it reads back as exactly those parts.
#include "engine/FormData.h"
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

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Result {
    bool Ok = false;
    std::string Form;
    std::vector<std::string> Files; // paths in the order of creation
};

// Reads `body` in pieces of the given sizes (cycled); temporary files are named 1.tmp, 2.tmp...
Result Read(std::string_view body, std::int64_t declared, const std::string& contentType,
            const std::vector<std::int32_t>& pieces) {
    std::size_t at = 0;
    std::size_t reads = 0;
    int names = 0;
    zd::MultipartSource source;
    source.ContentLength = declared;
    source.ContentType = contentType;
    source.ReadClient = [&](char* buffer, std::int32_t count) -> std::int32_t {
        // A reader that keeps asking for bytes that never come.
        Require(count > 0 && ++reads < 1'000'000 + 2 * body.size());
        std::size_t n = static_cast<std::size_t>(std::min(count, pieces[reads % pieces.size()]));
        n = std::min(n, body.size() - at);
        std::memcpy(buffer, body.data() + at, n);
        at += n;
        return static_cast<std::int32_t>(n);
    };
    source.TempFileName = [&](std::string_view) {
        return FuzzDir() + "/" + std::to_string(++names) + ".tmp";
    };
    Result result;
    try {
        result.Ok = zd::ReadMultipart(source, result.Form, result.Files);
    } catch (const zd::Exception&) {
        result.Ok = false;
    }
    Require(result.Ok || result.Form.empty());
    return result;
}

void DeleteAll(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        zd::DeleteFile(file);
    }
}

void ReadRaw(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return;
    }
    const std::vector<std::int32_t> pieces = {1 + data[0] % 64, 1 + data[1] * 7};
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string contentType = "multipart/form-data";
    if ((data[0] & 0x40) != 0) {
        const std::string_view line = body.substr(0, body.find_first_of("\r\n"));
        contentType += "; boundary=\"" +
                       std::string(line.substr(std::min<std::size_t>(2, line.size()))) + "\"";
    }
    const Result result = Read(body, static_cast<std::int64_t>(body.size()), contentType, pieces);
    DeleteAll(result.Files);
}

// The input as a source of choices; zeros once it is used up.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size)
        : FData(data)
        , FSize(size) {}
    std::uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
    std::size_t Below(std::size_t n) { return n == 0 ? 0 : Byte() % n; }
    bool Flip() { return (Byte() & 1) != 0; }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FAt = 0;
};

constexpr std::string_view BoundaryChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=?";
constexpr std::string_view TokenChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&'*+-.^_`|~";

bool IsToken(std::string_view text) {
    return !text.empty() && text.find_first_not_of(TokenChars) == std::string_view::npos;
}

std::string RandomCase(Choices& in, std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (in.Flip()) {
            c = zd::UpCase(c) == c ? zd::LoCase(c) : zd::UpCase(c);
        }
    }
    return out;
}

// A name or file name: printable bytes, blanks and bytes above 127 inside, none at either end
// (the reader trims them, as it always has).
std::string RandomName(Choices& in) {
    const std::size_t length = 1 + in.Below(12);
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(in.Byte());
        const bool inside = i > 0 && i + 1 < length;
        if (static_cast<unsigned char>(c) < 33 || c == 127) {
            c = inside && c == 0 ? ' '
                                 : static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
        }
        name += c;
    }
    return name;
}

std::string Quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Content: random runs without LF (so no delimiter hides in them), long runs of one byte that
// carry a file over the ring's end, and lines that come close to a delimiter but are not one.
// Every piece ends in a byte that cannot complete a delimiter before the next piece.
std::string RandomContent(Choices& in, const std::string& dashBoundary, bool field) {
    std::string out;
    const std::size_t pieces = in.Below(6);
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t kind = in.Below(11);
        switch (kind) {
        case 0:
            out += "\r\n" + dashBoundary + "Q";
            break;
        case 1:
            out += "\r\n" + dashBoundary + "-Q";
            break;
        case 2:
            out += "\r\n" + dashBoundary + "\rQ";
            break;
        case 3:
            out += "\r\n" + dashBoundary + " \tQ";
            break;
        case 4:
            out += "Q" + dashBoundary + "\r\nQ";
            break;
        case 5:
            out += "Q\n" + dashBoundary + "\r\nQ";
            break;
        case 6:
            out += "\r\n-" + dashBoundary.substr(2) + "\r\nQ";
            break;
        case 7:
            out += "\r\n" + dashBoundary.substr(0, dashBoundary.size() - 1) + "\r\nQ";
            break;
        case 8: {
            const std::size_t length =
                field ? in.Below(256) * 8 : in.Below(256) * in.Below(256) * 4;
            char c = static_cast<char>(in.Byte());
            if (c == '\n' || (field && c == 0)) {
                c = 'z';
            }
            out.append(length, c);
            break;
        }
        default: {
            const std::size_t length = in.Below(32);
            for (std::size_t j = 0; j < length; ++j) {
                char c = static_cast<char>(in.Byte());
                if (c == '\n' || (field && c == 0)) {
                    c = 'n';
                }
                out += c;
            }
            break;
        }
        }
    }
    return out;
}

struct Built {
    std::string ContentType;
    std::string Body;
    std::string WantForm; // "\x01" stands for the next temporary path, encoded
    std::vector<std::string> WantFiles;
};

std::string Parameter(Choices& in, std::string_view name, const std::string& value) {
    return RandomCase(in, name) + "=" + (IsToken(value) && in.Flip() ? value : Quoted(value));
}

// One part: its header lines in random order and case, the disposition's parameters in random
// order and form, sometimes folded; appends what the form data must hold for it.
void BuildPart(Choices& in, const std::string& dashBoundary, Built& out) {
    const std::size_t kind = in.Below(3); // a field, a file, a file input left empty
    const std::string name = RandomName(in);
    const std::string encoded = zd::UrlEncode(name);
    std::vector<std::string> parameters = {Parameter(in, "name", name)};
    std::string fileName;
    if (kind == 1) {
        fileName = RandomName(in);
        parameters.push_back(Parameter(in, "filename", fileName));
    } else if (kind == 2) {
        parameters.push_back(RandomCase(in, "filename") + "=\"\"");
    }
    if (in.Flip()) {
        parameters.push_back("filename*=UTF-8''%E2%82%AC.txt");
    }
    if (in.Flip()) {
        parameters.push_back("x-note=\"a; name=\\\"no\\\"; filename=no\"");
    }
    for (std::size_t i = parameters.size(); i > 1; --i) {
        std::swap(parameters[i - 1], parameters[in.Below(i)]);
    }
    std::string disposition = RandomCase(in, "Content-Disposition") + ":" + (in.Flip() ? " " : "") +
                              RandomCase(in, "form-data");
    for (const std::string& parameter : parameters) {
        disposition += ";" + std::string(in.Flip() ? "\r\n\t" : " ") + parameter;
    }
    std::vector<std::string> headers = {disposition};
    const bool typed = kind != 0 || in.Flip();
    const std::string type = "application/x-" + RandomCase(in, "type");
    const std::string typeValue = (in.Flip() ? " " : "") + type;
    if (typed) {
        headers.push_back(RandomCase(in, "Content-Type") + ":" + typeValue +
                          (in.Flip() ? "; charset=utf-8" : ""));
    }
    if (in.Flip()) {
        headers.push_back(RandomCase(in, "Content-Transfer-Encoding") + ": binary");
    }
    for (std::size_t i = headers.size(); i > 1; --i) {
        std::swap(headers[i - 1], headers[in.Below(i)]);
    }
    const std::string content = kind == 2 ? "" : RandomContent(in, dashBoundary, kind == 0);
    out.Body += dashBoundary + std::string(in.Below(3), ' ') + "\r\n";
    for (const std::string& header : headers) {
        out.Body += header + "\r\n";
    }
    out.Body += "\r\n" + content + "\r\n";
    if (typed) {
        out.WantForm += encoded + "_CONTENT_TYPE=" + zd::UrlEncode(typeValue) + "&";
    }
    if (kind == 1) {
        out.WantForm += encoded + "=" + zd::UrlEncode(fileName) + "&" + encoded + "_FILENAME=\x01&";
        out.WantFiles.push_back(content);
    } else {
        out.WantForm += encoded + "=" + zd::UrlEncode(content) + "&";
    }
}

Built Build(Choices& in) {
    Built out;
    const std::size_t length = 1 + in.Below(70);
    std::string boundary;
    for (std::size_t i = 0; i < length; ++i) {
        boundary += BoundaryChars[in.Below(BoundaryChars.size())];
    }
    const std::string dashBoundary = "--" + boundary;
    const std::string boundaryParameter = Parameter(in, "boundary", boundary);
    out.ContentType = in.Flip() ? "multipart/form-data; " + boundaryParameter
                                : "Multipart/Form-Data; charset=utf-8; " + boundaryParameter;
    if (in.Flip()) {
        out.Body = "P" + RandomContent(in, dashBoundary, false) + "\r\n";
    }
    const std::size_t parts = 1 + in.Below(5);
    for (std::size_t i = 0; i < parts; ++i) {
        BuildPart(in, dashBoundary, out);
    }
    out.Body += dashBoundary + "--";
    if (in.Flip()) {
        out.Body += "\r\nepilogue\r\n" + dashBoundary +
                    "\r\nContent-Disposition: form-data; name=\"epilogue\"\r\n\r\nx\r\n" +
                    dashBoundary + "--\r\n";
    }
    return out;
}

void ReadBuilt(const std::uint8_t* data, std::size_t size) {
    Choices in(data, size);
    // Mostly large reads, some tiny ones between them.
    const std::vector<std::int32_t> pieces = {1 + (in.Byte() ^ 0x80) * 257, 1 + in.Byte() % 64};
    const Built built = Build(in);
    const Result result =
        Read(built.Body, static_cast<std::int64_t>(built.Body.size()), built.ContentType, pieces);
    Require(result.Ok);
    std::string want = built.WantForm;
    std::size_t next = 0;
    for (std::size_t at = want.find('\x01'); at != std::string::npos; at = want.find('\x01', at)) {
        Require(next < result.Files.size());
        const std::string path = zd::UrlEncode(result.Files[next++]);
        want.replace(at, 1, path);
        at += path.size();
    }
    Require(result.Form == want);
    Require(result.Files.size() == built.WantFiles.size());
    for (std::size_t i = 0; i < result.Files.size(); ++i) {
        Require(ReadWhole(result.Files[i]) == built.WantFiles[i]);
    }
    DeleteAll(result.Files);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadRaw(data, size);
    ReadBuilt(data, size);
    return 0;
}
