#include "engine/Multipart.h"

#include "engine/FormData.h"
#include "platform/Files.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zd {

namespace {

constexpr std::int32_t RingSize = MultipartRingSize;
// Past this scan distance a file part's bytes go to disk, keeping the last bytes scanned in the
// ring so that a delimiter that straddles the write-out is still recognised.
constexpr std::int32_t WriteOutAfter = RingSize - MultipartKeepBehind;
constexpr std::size_t MaxDelimiter = 254;
constexpr std::int32_t MaxHeaderLine = 2047;
// A colliding random name is retried rather than replaced, so that a planted file or link is
// never opened; the number only bounds the loop.
constexpr int TempFileAttempts = 16;

bool IsControl(char c) noexcept {
    return static_cast<unsigned char>(c) < 32;
}

// The quoted text after `key` in a header line; empty without a closing quote.
bool QuotedAfter(std::string_view line, std::string_view key, std::string& value) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = line.substr(at + key.size());
    const std::size_t quote = rest.find('"');
    value = quote == std::string_view::npos ? std::string() : Trim(rest.substr(0, quote));
    return true;
}

class MultipartReader {
public:
    MultipartReader(const MultipartSource& source, std::string& formData,
                    std::vector<std::string>& tempFiles)
        : FSource(source)
        , FFormData(formData)
        , FTempFiles(tempFiles)
        , FRing(std::make_unique<char[]>(RingSize)) // zero-filled
        , FRemaining(std::max<std::int64_t>(source.ContentLength, 0))
        , FPassBound(source.PassBound > 0 ? source.PassBound
                                          : std::max(MultipartMinPassBound, 2 * FRemaining)) {}

    bool Run();

private:
    // Ring byte at `rel` bytes from Start; `rel` may be negative (bytes already consumed).
    std::int32_t Pos(std::int64_t rel) const noexcept {
        const std::int64_t p = (FStart + rel) % RingSize;
        return static_cast<std::int32_t>(p < 0 ? p + RingSize : p);
    }
    char At(std::int64_t rel) const noexcept { return FRing[Pos(rel)]; }
    bool LfAt(std::int32_t rel) const noexcept { return rel < FFilled && At(rel) == '\n'; }
    void Consume(std::int32_t count) noexcept {
        FStart = Pos(count);
        FFilled -= count;
    }
    bool FilePartOpen() const noexcept { return FTempFile.IsOpen(); }
    bool PartCurrent() const noexcept { return !FPartName.empty(); }
    // A part's name is the client's text like any other: encoded, a name such as "a=&b" or
    // "x_FILENAME=" can neither add a field nor pose as an upload's entries.
    std::string EncodedPartName() const { return UrlEncode(FPartName); }

    void Fill();
    void ReceiveSome();
    bool ReceiveAll();
    std::int32_t Received() const noexcept { return FFilled - FUnreceived; }
    bool ReadFailed() const noexcept { return FReadError || FInputEnded; }
    void ReadDelimiter();
    void Scan();
    std::int32_t FindCandidate(std::int32_t from, std::int32_t to) const noexcept;
    bool DelimiterEndsAt(std::int32_t rel) const noexcept;
    void PartBoundary();
    std::int32_t LastTextByteBefore(std::int32_t rel) const noexcept;
    void CompletePart(std::int32_t lineEnd);
    void StoreFieldValue(std::int32_t lastByte);
    void ReadPartHeaders();
    void ReadHeaderLine(const std::string& line);
    void OpenFilePart();
    void WriteRingBytes(std::int32_t count);
    void WriteOut();
    bool Fail(const std::string& why);
    std::string Bytes(std::int32_t from, std::int32_t count) const;

    const MultipartSource& FSource;
    std::string& FFormData;
    std::vector<std::string>& FTempFiles;
    std::size_t FFirstTempFile = FTempFiles.size();
    std::unique_ptr<char[]> FRing;
    std::int32_t FStart = 0;
    std::int32_t FFilled = 0;
    std::int32_t FOffset = 0;
    // Claimed by Fill (counted in FFilled) but not yet delivered by the client.
    std::int32_t FUnreceived = 0;
    std::int64_t FRemaining;
    std::int64_t FPasses = 0;
    std::int64_t FPassBound;
    bool FReadError = false;
    bool FInputEnded = false;
    std::string FDelimiter;
    std::string FPartName;
    std::string FFileName;
    std::string FContentType;
    std::string FTempPath;
    FileHandle FTempFile;
};

// Claims the free part of the ring for the next body bytes. The bytes arrive lazily: the scan
// takes them as the client delivers them, so reading overlaps with scanning and writing; every
// step that looks ahead of the scan receives them all first. The results are the same as with an
// eager fill, and a read that fails or ends early fails the whole body either way.
void MultipartReader::Fill() {
    const std::int64_t wanted = std::min<std::int64_t>(RingSize - FFilled, FRemaining);
    FFilled += static_cast<std::int32_t>(wanted);
    FRemaining -= wanted;
    FUnreceived += static_cast<std::int32_t>(wanted);
}

// One ReadClient call into the claimed bytes not yet received.
void MultipartReader::ReceiveSome() {
    const std::int32_t at = Pos(Received());
    const std::int32_t piece = std::min(FUnreceived, RingSize - at);
    const std::int32_t got = FSource.ReadClient(FRing.get() + at, piece);
    if (got < 0 || got > piece) {
        FReadError = true;
    } else if (got == 0) {
        // The client closed early; waiting for more would never end.
        FInputEnded = true;
    } else {
        FUnreceived -= got;
    }
}

bool MultipartReader::ReceiveAll() {
    while (FUnreceived > 0 && !ReadFailed()) {
        ReceiveSome();
    }
    return !ReadFailed();
}

void MultipartReader::ReadDelimiter() {
    FDelimiter.clear();
    for (std::int32_t i = 0; i < FFilled && FDelimiter.size() < MaxDelimiter; ++i) {
        const char c = At(i);
        if (IsControl(c)) {
            break;
        }
        FDelimiter += c;
    }
}

bool MultipartReader::Run() {
    Fill();
    ReceiveAll();
    ReadDelimiter();
    // "--" plus at least one boundary character; anything shorter would match everywhere.
    const bool usableDelimiter = FDelimiter.size() >= 3;
    if (usableDelimiter) {
        Scan();
    }
    FTempFile.Close();
    if (FReadError) {
        return Fail("read error");
    }
    if (FInputEnded) {
        return Fail("input ended " + IntToStr(FRemaining) + " bytes before the declared length");
    }
    if (!usableDelimiter) {
        if (FFilled > 0 && FSource.Log) {
            FSource.Log("Multipart: delimiter line \"" + FDelimiter + "\" too short, body ignored");
        }
        return true;
    }
    if (FOffset < FFilled || FRemaining > 0) {
        if (FPasses >= FPassBound) {
            return Fail("scan stopped after " + IntToStr(FPasses) + " passes");
        }
        return Fail("part \"" + FPartName + "\" does not fit into the " + IntToStr(RingSize) +
                    "-byte buffer");
    }
    return true;
}

bool MultipartReader::Fail(const std::string& why) {
    FFormData.clear();
    for (std::size_t i = FFirstTempFile; i < FTempFiles.size(); ++i) {
        DeleteFile(FTempFiles[i]);
        RemoveCleanupFile(FTempFiles[i]);
    }
    if (FSource.Log) {
        FSource.Log("Multipart: " + why + "; " + IntToStr(FRemaining) + " of " +
                    IntToStr(FSource.ContentLength) + " bytes unread, form data dropped");
    }
    return false;
}

// Every pass tests one scan position; only positions holding the delimiter's last byte can end a
// delimiter, so memchr skips the others in bulk while the pass count stays exact.
void MultipartReader::Scan() {
    while (!ReadFailed() && FOffset < FFilled && FPasses < FPassBound) {
        if (FOffset >= Received()) {
            ReceiveSome();
            continue;
        }
        std::int64_t limit = std::min<std::int64_t>(FFilled, FOffset + (FPassBound - FPasses));
        // The pass at WriteOutAfter + 1 tests its byte and then writes out instead of moving on.
        const bool writeOutInReach = FilePartOpen() && limit > WriteOutAfter + 1;
        if (writeOutInReach) {
            limit = std::max<std::int64_t>(WriteOutAfter + 2, FOffset + 1);
        }
        const auto to = static_cast<std::int32_t>(std::min<std::int64_t>(limit, Received()));
        const std::int32_t candidate = FindCandidate(FOffset, to);
        if (candidate < 0) {
            FPasses += to - FOffset;
            if (to < limit) {
                FOffset = to; // the rest of the segment has not arrived yet
            } else if (writeOutInReach) {
                FOffset = to - 1;
                WriteOut();
            } else {
                FOffset = to;
            }
            continue;
        }
        FPasses += candidate - FOffset + 1;
        FOffset = candidate;
        if (DelimiterEndsAt(FOffset)) {
            PartBoundary();
        }
        if (FilePartOpen() && FOffset > WriteOutAfter) {
            WriteOut(); // the next pass tests the same byte again
        } else {
            ++FOffset;
        }
    }
}

std::int32_t MultipartReader::FindCandidate(std::int32_t from, std::int32_t to) const noexcept {
    const char last = FDelimiter.back();
    while (from < to) {
        const std::int32_t at = Pos(from);
        const std::int32_t run = std::min(to - from, RingSize - at);
        const void* hit = std::memchr(FRing.get() + at, last, static_cast<std::size_t>(run));
        if (hit != nullptr) {
            return from +
                   static_cast<std::int32_t>(static_cast<const char*>(hit) - FRing.get() - at);
        }
        from += run;
    }
    return -1;
}

// Quick test on three bytes, then the delimiter without its leading "--" backwards. Bytes before
// Start are compared as the ring holds them. A delimiter shorter than six characters leaves the
// quick test nothing to look at and its boundary alone would match a single common byte, so it is
// compared whole, hyphens included.
bool MultipartReader::DelimiterEndsAt(std::int32_t rel) const noexcept {
    const auto len = static_cast<std::int32_t>(FDelimiter.size());
    const std::int32_t end = Pos(rel);
    // Runs once per candidate: step back without a division.
    const auto before = [&](std::int32_t back) {
        const std::int32_t at = end - back;
        return FRing[at >= 0 ? at : at + RingSize];
    };
    std::int32_t first = 0;
    if (len >= 6) {
        if (before(0) != FDelimiter[len - 1] || before(3) != FDelimiter[len - 4] ||
            before(5) != FDelimiter[len - 6]) {
            return false;
        }
        first = 2;
    }
    for (std::int32_t i = len - 1; i >= first; --i) {
        if (before(len - 1 - i) != FDelimiter[i]) {
            return false;
        }
    }
    return true;
}

void MultipartReader::PartBoundary() {
    if (!ReceiveAll()) {
        return;
    }
    while (FOffset < FFilled && At(FOffset) != '\n') {
        ++FOffset;
    }
    if (PartCurrent()) {
        CompletePart(FOffset);
    }
    FTempFile.Close();
    FPartName.clear();
    FFileName.clear();
    FContentType.clear();
    FTempPath.clear();
    Consume(FOffset);
    FOffset = 0;
    Fill();
    if (!ReceiveAll()) {
        return;
    }
    ReadPartHeaders();
    if (!FFileName.empty()) {
        OpenFilePart();
    }
    Fill();
}

// Going back from two bytes before the delimiter line's LF over the delimiter text: the first
// control byte, or -1 when the walk leaves the unconsumed bytes (the content is then empty).
std::int32_t MultipartReader::LastTextByteBefore(std::int32_t lineEnd) const noexcept {
    std::int32_t at = lineEnd - 2;
    while (at >= 0 && !IsControl(At(at))) {
        --at;
    }
    return at;
}

void MultipartReader::CompletePart(std::int32_t lineEnd) {
    const std::int32_t breakByte = LastTextByteBefore(lineEnd);
    if (FFileName.empty() || FContentType.empty()) {
        StoreFieldValue(breakByte);
        return;
    }
    std::int32_t last = breakByte;
    if (last >= 0 && At(last) == '\n') {
        --last;
    }
    if (last >= 0 && At(last) == '\r') {
        --last;
    }
    if (last >= 0 && FTempFile.IsOpen()) {
        WriteRingBytes(last + 1);
    }
}

void MultipartReader::StoreFieldValue(std::int32_t lastByte) {
    std::string value = Bytes(0, lastByte + 1);
    // The value is read as text, so it ends at a zero byte.
    value.resize(std::strlen(value.c_str()));
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    if (!value.empty() && value.back() == '\r') {
        value.pop_back();
    }
    FFormData += EncodedPartName() + "=" + UrlEncode(value) + "&";
}

std::string MultipartReader::Bytes(std::int32_t from, std::int32_t count) const {
    std::string out;
    if (count <= 0) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    const std::int32_t at = Pos(from);
    const std::int32_t first = std::min(count, RingSize - at);
    out.append(FRing.get() + at, static_cast<std::size_t>(first));
    out.append(FRing.get(), static_cast<std::size_t>(count - first));
    return out;
}

// Start is on the LF that ends the delimiter line. A line of one character counts as the empty
// line, because the end test looks for an LF one or two places after the previous line's LF.
void MultipartReader::ReadPartHeaders() {
    while (FFilled > 1 && !(At(0) == '\n' && (LfAt(1) || LfAt(2)))) {
        Consume(1);
        std::int32_t length = 0;
        while (length < FFilled && length < MaxHeaderLine && !IsControl(At(length))) {
            ++length;
        }
        // Longer lines are cut at the line buffer's size; the rest up to the LF is skipped.
        const std::string line = Bytes(0, length);
        std::int32_t lineEnd = length;
        while (lineEnd < FFilled && At(lineEnd) != '\n') {
            ++lineEnd;
        }
        Consume(lineEnd);
        ReadHeaderLine(line);
    }
    std::int32_t emptyLineEnd = 1;
    while (emptyLineEnd < FFilled && At(emptyLineEnd) != '\n') {
        ++emptyLineEnd;
    }
    Consume(std::min(emptyLineEnd + 1, FFilled));
}

void MultipartReader::ReadHeaderLine(const std::string& line) {
    // `name="` is searched first and also matches inside `filename="` when that comes first.
    QuotedAfter(line, "name=\"", FPartName);
    QuotedAfter(line, "filename=\"", FFileName);
    static constexpr std::string_view ContentType = "Content-Type:";
    const std::size_t at = line.find(ContentType);
    if (at != std::string::npos) {
        const std::size_t from = at + ContentType.size();
        FContentType = line.substr(from, line.find(';', from) - from);
        FFormData += EncodedPartName() + "_CONTENT_TYPE=" + UrlEncode(FContentType) + "&";
    }
}

void MultipartReader::OpenFilePart() {
    if (FContentType.empty()) {
        FContentType = "unknown";
    }
    FFormData += EncodedPartName() + "=" + UrlEncode(FFileName) + "&";
    const std::string_view base = UploadBaseName(FFileName);
    for (int attempt = 1;; ++attempt) {
        FTempPath = FSource.TempFileName(base);
        try {
            // Owner-only, O_NOFOLLOW and O_EXCL: the upload never lands in a file or link that
            // someone else placed under the predictable name.
            FTempFile = FileHandle::CreateNew(FTempPath, 0600, false);
            break;
        } catch (const EFCreateError&) {
            if (attempt >= TempFileAttempts) {
                throw;
            }
        }
    }
    FFormData += EncodedPartName() + "_FILENAME=" + UrlEncode(FTempPath) + "&";
    FTempFiles.push_back(FTempPath);
    AddCleanupFile(FTempPath); // a process ended by a signal deletes it too
}

void MultipartReader::WriteRingBytes(std::int32_t count) {
    const std::int32_t at = Pos(0);
    const std::int32_t first = std::min(count, RingSize - at);
    FTempFile.WriteAll(FRing.get() + at, static_cast<std::size_t>(first));
    if (count > first) {
        FTempFile.WriteAll(FRing.get(), static_cast<std::size_t>(count - first));
    }
}

void MultipartReader::WriteOut() {
    const std::int32_t count = FOffset - MultipartKeepBehind;
    WriteRingBytes(count);
    Consume(count);
    FOffset = MultipartKeepBehind;
    Fill();
}

} // namespace

bool IsMultipartFormType(std::string_view contentType) noexcept {
    return ContainsText(contentType, "MULTIPART/FORM-DATA;");
}

std::string_view UploadBaseName(std::string_view clientFileName) noexcept {
    const std::size_t sep = clientFileName.find_last_of("\\/:");
    return sep == std::string_view::npos ? clientFileName : clientFileName.substr(sep + 1);
}

bool ReadMultipart(const MultipartSource& source, std::string& formData,
                   std::vector<std::string>& tempFiles) {
    MultipartReader reader(source, formData, tempFiles);
    return reader.Run();
}

} // namespace zd
