#include "engine/Multipart.h"

#include "engine/FormData.h"
#include "platform/Files.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace zd {

namespace {

constexpr std::int32_t RingSize = MultipartRingSize;
// The fallback delimiter line (the body's first line) keeps at most this many bytes.
constexpr std::size_t MaxFirstLine = 254;
// A colliding random name is retried rather than replaced, so that a planted file or link is
// never opened; the number only bounds the loop.
constexpr int TempFileAttempts = 16;
constexpr std::int32_t NotFound = -1;
// The position of the delimiter that opens the body without a line break before it: its "--"
// lies at the body's first byte, where a delimiter after CR LF would have its "--".
constexpr std::int32_t BodyStart = -2;

bool IsControl(char c) noexcept {
    return static_cast<unsigned char>(c) < 32;
}

// RFC 2046 transport padding and RFC 5322 folding white space.
bool IsBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A header value of the form `item; attribute=value; ...` (RFC 2045 section 5.1, RFC 2183): the
// value of each parameter a token or a quoted string. Malformed parameters are skipped; an
// unterminated quoted string ends the parameters.
struct HeaderValue {
    std::string_view Item;
    std::vector<std::pair<std::string_view, std::string>> Parameters;

    // The first parameter of that name, compared in any case.
    const std::string* Find(std::string_view name) const {
        for (const auto& [key, value] : Parameters) {
            if (SameText(key, name)) {
                return &value;
            }
        }
        return nullptr;
    }
};

// A quoted string starting after its opening quote; `at` ends after the closing one. A backslash
// escapes a quote or a backslash; before any other byte it is that byte's literal backslash,
// because browsers that send a client's full path ("C:\docs\a.txt") do not escape its
// backslashes. False without a closing quote.
bool ReadQuoted(std::string_view text, std::size_t& at, std::string& value) {
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') {
            return true;
        }
        if (c == '\\' && at < text.size() && (text[at] == '"' || text[at] == '\\')) {
            value += text[at++];
        } else {
            value += c;
        }
    }
    return false;
}

HeaderValue ParseHeaderValue(std::string_view text) {
    HeaderValue result;
    std::size_t at = text.find(';');
    result.Item = TrimBlanks(text.substr(0, at));
    while (at < text.size()) {
        ++at; // the ';'
        const std::size_t stop = text.find_first_of(";=", at);
        if (stop == std::string_view::npos || text[stop] == ';') {
            at = stop; // no '=': not a parameter
            continue;
        }
        const std::string_view name = TrimBlanks(text.substr(at, stop - at));
        at = stop + 1;
        while (at < text.size() && IsBlank(text[at])) {
            ++at;
        }
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            if (!ReadQuoted(text, at, value)) {
                break;
            }
            at = text.find(';', at);
        } else {
            const std::size_t end = text.find(';', at);
            value = TrimBlanks(text.substr(at, end - at));
            at = end;
        }
        result.Parameters.emplace_back(name, std::move(value));
    }
    return result;
}

// A header line split at its first colon: the name (trimmed of blanks) and the value.
bool SplitHeader(std::string_view line, std::string_view& name, std::string_view& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    name = TrimBlanks(line.substr(0, colon));
    value = line.substr(colon + 1);
    return true;
}

// What follows the boundary of a candidate delimiter.
enum class DelimiterTail {
    None,     // other bytes: the candidate is content
    NeedMore, // the bytes that decide have not arrived yet
    Close,    // "--": the closing delimiter
    Next,     // optional blanks, CR LF: another part follows
};

// Where the reader is in the body.
enum class Phase {
    Preamble, // before the first delimiter, skipped
    Headers,  // after a delimiter line: a part's header lines
    Content,  // a part's content, up to the next delimiter
    Epilogue, // after the closing delimiter, read and skipped
    Done,     // the body is read, or the reader stopped
};

// Why the reader stopped before the body's end.
enum class Stop {
    None,
    FieldTooLarge,   // a field value did not fit into the ring
    HeadersTooLarge, // a part's header lines did not fit into the ring
    PassBound,       // the scan reached its pass bound
};

// The headers of one part that the form data takes.
struct PartHeaders {
    bool FormData = false;
    std::string Name;
    std::string FileName;
    bool HasContentType = false;
    std::string ContentType;
};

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
    char At(std::int64_t rel) const noexcept { return FRing.get()[Pos(rel)]; }
    void Consume(std::int32_t count) noexcept {
        FStart = Pos(count);
        FFilled -= count;
    }
    std::int32_t DelimiterLength() const noexcept {
        return static_cast<std::int32_t>(FDelimiter.size());
    }
    bool FieldPartOpen() const noexcept {
        return FPhase == Phase::Content && !FPart.Name.empty() && !FTempFile.IsOpen();
    }
    // A part's name is the client's text like any other: encoded, a name such as "a=&b" or
    // "x_FILENAME=" can neither add a field nor pose as an upload's entries.
    std::string EncodedPartName() const { return UrlEncode(FPart.Name); }

    void Fill();
    void ReceiveSome();
    bool ReceiveAll();
    std::int32_t Received() const noexcept { return FFilled - FUnreceived; }
    bool ReadFailed() const noexcept { return FReadError || FInputEnded; }
    bool ChooseDelimiter();
    std::string FirstLine() const;
    void ReadBody();
    void SeekDelimiter();
    std::int32_t FindDelimiter(std::int32_t from, std::int32_t to) const;
    std::int32_t Search(const char* bytes, std::int32_t count) const noexcept;
    std::int32_t FindByte(std::int32_t from, std::int32_t to, char byte) const noexcept;
    bool DashBoundaryAtStart() const noexcept;
    DelimiterTail TailAt(std::int32_t at, std::int32_t& lineEnd) const noexcept;
    bool MoreBytes(std::int32_t droppable);
    void NoMoreBytes();
    void EndPart(std::int32_t contentEnd);
    void StoreFieldValue(std::int32_t contentEnd);
    void ReadHeaders();
    static void ReadHeaderLine(std::string_view line, PartHeaders& part);
    void TakePart(PartHeaders part);
    void OpenFilePart();
    void Drain();
    void WriteRingBytes(std::int32_t count);
    bool Fail(const std::string& why);
    std::string Bytes(std::int32_t from, std::int32_t count) const;

    const MultipartSource& FSource;
    std::string& FFormData;
    std::vector<std::string>& FTempFiles;
    std::size_t FFirstTempFile = FTempFiles.size();
    std::unique_ptr<char[]> FRing;
    std::int32_t FStart = 0;
    std::int32_t FFilled = 0;
    // Claimed by Fill (counted in FFilled) but not yet delivered by the client.
    std::int32_t FUnreceived = 0;
    // Bytes from Start at which no delimiter begins.
    std::int32_t FChecked = 0;
    std::int64_t FRemaining;
    std::int64_t FPasses = 0;
    std::int64_t FPassBound;
    bool FReadError = false;
    bool FInputEnded = false;
    bool FAtBodyStart = true;
    Phase FPhase = Phase::Preamble;
    // The phase in which the body's bytes ran out; Epilogue for a body read whole.
    Phase FEndedIn = Phase::Epilogue;
    Stop FStop = Stop::None;
    // CR LF, "--" and the boundary.
    std::string FDelimiter;
    PartHeaders FPart;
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

// The body's first line, for a request whose content type names no usable boundary: the bytes
// up to the first control byte, trailing blanks (transport padding) left off.
std::string MultipartReader::FirstLine() const {
    std::string line;
    for (std::int32_t i = 0; i < Received() && line.size() < MaxFirstLine; ++i) {
        const char c = At(i);
        if (IsControl(c)) {
            break;
        }
        line += c;
    }
    return std::string(TrimBlanks(line));
}

// Printable for a log line: cut, control bytes replaced.
std::string LogText(std::string_view text) {
    std::string out(text.substr(0, 100));
    std::replace_if(out.begin(), out.end(), IsControl, '?');
    return out;
}

bool MultipartReader::ChooseDelimiter() {
    const std::string boundary = MultipartBoundary(FSource.ContentType);
    if (!boundary.empty()) {
        FDelimiter = "\r\n--" + boundary;
        return true;
    }
    // Engines and clients that leave the boundary out still get their form read, as before the
    // boundary was taken from the request.
    const std::string line = FirstLine();
    if (FFilled > 0 && FSource.Log) {
        FSource.Log("Multipart: no boundary of 1 to " + IntToStr(MultipartMaxBoundary) +
                    " characters in the content type \"" + LogText(FSource.ContentType) +
                    "\", the body's first line \"" + LogText(line) + "\" taken as the delimiter");
    }
    FDelimiter = "\r\n" + line;
    // "--" plus at least one boundary character; anything shorter would match everywhere.
    return line.size() >= 3;
}

bool MultipartReader::Run() {
    Fill();
    ReceiveAll();
    const bool usableDelimiter = ChooseDelimiter();
    if (usableDelimiter) {
        ReadBody();
    }
    FTempFile.Close();
    if (FReadError) {
        return Fail("read error");
    }
    if (FInputEnded) {
        return Fail("input ended " + IntToStr(FRemaining + FUnreceived) +
                    " bytes before the declared length");
    }
    if (!usableDelimiter) {
        if (FFilled > 0 && FSource.Log) {
            FSource.Log("Multipart: delimiter line \"" + LogText(FDelimiter.substr(2)) +
                        "\" too short, body ignored");
        }
        return true;
    }
    switch (FStop) {
    case Stop::FieldTooLarge:
        return Fail("part \"" + LogText(FPart.Name) + "\" does not fit into the " +
                    IntToStr(RingSize) + "-byte buffer");
    case Stop::HeadersTooLarge:
        return Fail("the header lines of a part do not fit into the " + IntToStr(RingSize) +
                    "-byte buffer");
    case Stop::PassBound:
        return Fail("scan stopped after " + IntToStr(FPasses) + " passes");
    case Stop::None:
        break;
    }
    if (!FSource.Log || FEndedIn == Phase::Epilogue || FSource.ContentLength <= 0) {
        return true;
    }
    if (FEndedIn == Phase::Preamble) {
        FSource.Log("Multipart: no delimiter line \"" + LogText(FDelimiter.substr(2)) +
                    "\" in the body, no form data");
    } else if (FEndedIn == Phase::Headers) {
        FSource.Log("Multipart: the body ends inside the header lines of a part");
    } else {
        FSource.Log("Multipart: the body ends without its closing delimiter; the last part \"" +
                    LogText(FPart.Name) + "\" is incomplete");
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
        FSource.Log("Multipart: " + why + "; " + IntToStr(FRemaining + FUnreceived) + " of " +
                    IntToStr(FSource.ContentLength) + " bytes unread, form data dropped");
    }
    return false;
}

void MultipartReader::ReadBody() {
    while (!ReadFailed() && FPhase != Phase::Done) {
        if (FPhase == Phase::Epilogue) {
            Drain();
            continue;
        }
        if (FPasses >= FPassBound) {
            FStop = Stop::PassBound;
            FPhase = Phase::Done;
            break;
        }
        if (FPhase == Phase::Headers) {
            ReadHeaders();
        } else {
            SeekDelimiter();
        }
    }
}

// One step of the search for the next delimiter in the preamble or a part's content: a search
// for the delimiter's bytes in what has arrived, then a look at the bytes after a hit, or more
// bytes when there is no hit.
void MultipartReader::SeekDelimiter() {
    const std::int32_t length = DelimiterLength();
    const std::int32_t at = FAtBodyStart ? BodyStart : FindDelimiter(FChecked, Received());
    if (at == NotFound) {
        // A delimiter may still begin in the last bytes, its rest yet to come.
        const std::int32_t checked = std::max(FChecked, Received() - (length - 1));
        FPasses += checked - FChecked;
        FChecked = checked;
        if (!MoreBytes(FChecked)) {
            NoMoreBytes();
        }
        return;
    }
    if (at != BodyStart) {
        FPasses += at - FChecked;
        FChecked = at; // no delimiter begins before it
    }
    ++FPasses;
    std::int32_t lineEnd = 0;
    DelimiterTail tail = DelimiterTail::None;
    if (!FAtBodyStart || DashBoundaryAtStart()) {
        tail = TailAt(at + length, lineEnd);
    }
    if (tail == DelimiterTail::NeedMore) {
        // Everything claimed arrives first, so that blanks after a boundary are looked at once
        // per ring rather than once per read.
        if (Received() < FFilled) {
            ReceiveAll();
            return;
        }
        if (MoreBytes(std::max(at, 0))) {
            return;
        }
        tail = DelimiterTail::None; // the body or the ring ends before the delimiter line does
    }
    const bool atBodyStart = std::exchange(FAtBodyStart, false);
    if (tail == DelimiterTail::None) {
        FChecked = atBodyStart ? 0 : at + 1;
        return;
    }
    EndPart(at);
    Consume(tail == DelimiterTail::Close ? at + length + 2 : lineEnd + 1);
    FChecked = 0;
    FPhase = tail == DelimiterTail::Close ? Phase::Epilogue : Phase::Headers;
}

std::int32_t MultipartReader::Search(const char* bytes, std::int32_t count) const noexcept {
    if (count < DelimiterLength()) {
        return NotFound;
    }
    const void* hit =
        ::memmem(bytes, static_cast<std::size_t>(count), FDelimiter.data(), FDelimiter.size());
    return hit == nullptr ? NotFound
                          : static_cast<std::int32_t>(static_cast<const char*>(hit) - bytes);
}

// The first delimiter that lies whole in [from, to): searched in the ring's bytes before its end,
// then in a copy of the few bytes around the end (a delimiter that straddles it), then in the
// bytes after it.
std::int32_t MultipartReader::FindDelimiter(std::int32_t from, std::int32_t to) const {
    const std::int32_t at = Pos(from);
    const std::int32_t run = std::min(to - from, RingSize - at);
    if (const std::int32_t hit = Search(FRing.get() + at, run); hit != NotFound) {
        return from + hit;
    }
    if (run == to - from) {
        return NotFound;
    }
    const std::int32_t wrap = from + run;
    const std::int32_t joinFrom = std::max(from, wrap - (DelimiterLength() - 1));
    const std::int32_t joinTo = std::min(to, wrap + (DelimiterLength() - 1));
    const std::string join = Bytes(joinFrom, joinTo - joinFrom);
    if (const std::int32_t hit = Search(join.data(), static_cast<std::int32_t>(join.size()));
        hit != NotFound) {
        return joinFrom + hit;
    }
    const std::int32_t hit = Search(FRing.get(), to - wrap);
    return hit == NotFound ? NotFound : wrap + hit;
}

std::int32_t MultipartReader::FindByte(std::int32_t from, std::int32_t to,
                                       char byte) const noexcept {
    while (from < to) {
        const std::int32_t at = Pos(from);
        const std::int32_t run = std::min(to - from, RingSize - at);
        const void* hit = std::memchr(FRing.get() + at, byte, static_cast<std::size_t>(run));
        if (hit != nullptr) {
            return from +
                   static_cast<std::int32_t>(static_cast<const char*>(hit) - FRing.get() - at);
        }
        from += run;
    }
    return NotFound;
}

// RFC 2046 section 5.1.1 lets the first delimiter open the body without the CR LF before it.
bool MultipartReader::DashBoundaryAtStart() const noexcept {
    const std::int32_t length = DelimiterLength() - 2;
    if (Received() < length) {
        return false; // the first fill holds the whole body or a whole ring
    }
    for (std::int32_t i = 0; i < length; ++i) {
        if (At(i) != FDelimiter[static_cast<std::size_t>(i) + 2]) {
            return false;
        }
    }
    return true;
}

// RFC 2046 section 5.1.1: the boundary is followed by "--" (the closing delimiter) or by
// optional blanks and CR LF. `--boundaryQ`, `--boundary-Q` or a bare CR make it content.
DelimiterTail MultipartReader::TailAt(std::int32_t at, std::int32_t& lineEnd) const noexcept {
    const std::int32_t received = Received();
    if (at >= received) {
        return DelimiterTail::NeedMore;
    }
    if (At(at) == '-') {
        if (at + 1 >= received) {
            return DelimiterTail::NeedMore;
        }
        return At(at + 1) == '-' ? DelimiterTail::Close : DelimiterTail::None;
    }
    while (at < received && IsBlank(At(at))) {
        ++at;
    }
    if (at + 1 >= received) {
        return at < received && At(at) != '\r' ? DelimiterTail::None : DelimiterTail::NeedMore;
    }
    if (At(at) != '\r' || At(at + 1) != '\n') {
        return DelimiterTail::None;
    }
    lineEnd = at + 1;
    return DelimiterTail::Next;
}

// Makes room for or receives more of the body; false when no more can come: the body is read
// whole, or the ring is full and its bytes must stay (a field value). `droppable` bytes from
// Start are known to be content: a file part writes them out, the preamble and a skipped part
// let them go.
bool MultipartReader::MoreBytes(std::int32_t droppable) {
    if (Received() < FFilled) {
        ReceiveSome();
        return true;
    }
    if (FRemaining == 0) {
        return false;
    }
    if (FFilled < RingSize) {
        Fill();
        return true;
    }
    if (droppable == 0 || FieldPartOpen()) {
        return false;
    }
    if (FTempFile.IsOpen()) {
        WriteRingBytes(droppable);
    }
    Consume(droppable);
    FChecked = std::max(FChecked - droppable, 0);
    Fill();
    return true;
}

void MultipartReader::NoMoreBytes() {
    if (FRemaining > 0) {
        FStop = Stop::FieldTooLarge;
    }
    FEndedIn = FPhase;
    FPhase = Phase::Done;
}

// The delimiter at `contentEnd` closes the current part: its content is the bytes before it.
void MultipartReader::EndPart(std::int32_t contentEnd) {
    if (FPhase == Phase::Content && !FPart.Name.empty()) {
        if (FTempFile.IsOpen()) {
            if (contentEnd > 0) {
                WriteRingBytes(contentEnd);
            }
        } else {
            StoreFieldValue(contentEnd);
        }
    }
    FTempFile.Close();
    FPart = PartHeaders();
    FTempPath.clear();
}

void MultipartReader::StoreFieldValue(std::int32_t contentEnd) {
    std::string value = Bytes(0, contentEnd);
    // The value is read as text, so it ends at a zero byte.
    value.resize(std::strlen(value.c_str()));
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

// Start is on the first byte after a delimiter line. The header lines end at the empty line; a
// line of a single byte before a bare LF ends them too, as it always has. A line that begins
// with a blank continues the one before (RFC 5322 section 2.2.3 folding).
void MultipartReader::ReadHeaders() {
    Fill();
    if (!ReceiveAll()) {
        return;
    }
    PartHeaders part;
    std::string line;
    std::int32_t at = 0;
    for (;;) {
        const std::int32_t lf = FindByte(at, FFilled, '\n');
        if (lf == NotFound) {
            FStop = FRemaining > 0 ? Stop::HeadersTooLarge : Stop::None;
            FEndedIn = Phase::Headers;
            FPhase = Phase::Done;
            return;
        }
        FPasses += lf - at + 1;
        const std::int32_t raw = lf - at;
        if (raw <= 1) {
            Consume(lf + 1);
            break;
        }
        const std::int32_t length = At(lf - 1) == '\r' ? raw - 1 : raw;
        const std::string piece =
            Bytes(at, std::min(length, static_cast<std::int32_t>(MultipartMaxHeaderLine)));
        if (IsBlank(piece.front()) && !line.empty()) {
            line.append(piece, 0, MultipartMaxHeaderLine - line.size());
        } else {
            ReadHeaderLine(line, part);
            line = piece;
        }
        at = lf + 1;
    }
    ReadHeaderLine(line, part);
    TakePart(std::move(part));
    FChecked = 0;
    FPhase = Phase::Content;
}

void MultipartReader::ReadHeaderLine(std::string_view line, PartHeaders& part) {
    std::string_view name;
    std::string_view value;
    if (!SplitHeader(line, name, value)) {
        return;
    }
    if (SameText(name, "Content-Disposition")) {
        const HeaderValue disposition = ParseHeaderValue(value);
        part.FormData = SameText(disposition.Item, "form-data");
        const std::string* partName = disposition.Find("name");
        part.Name = partName != nullptr ? Trim(*partName) : std::string();
        const std::string* fileName = disposition.Find("filename");
        part.FileName = fileName != nullptr ? Trim(*fileName) : std::string();
    } else if (SameText(name, "Content-Type")) {
        // Kept as it comes after the colon, its parameters left off.
        part.HasContentType = true;
        part.ContentType = std::string(value.substr(0, value.find(';')));
    }
}

// RFC 7578 section 4.2: every part of a form names its field in a form-data disposition; a part
// without one is no field and is skipped.
void MultipartReader::TakePart(PartHeaders part) {
    FPart = std::move(part);
    if (!FPart.FormData) {
        FPart.Name.clear();
    }
    if (FPart.Name.empty()) {
        return;
    }
    if (FPart.HasContentType) {
        FFormData += EncodedPartName() + "_CONTENT_TYPE=" + UrlEncode(FPart.ContentType) + "&";
    }
    if (!FPart.FileName.empty()) {
        OpenFilePart();
    }
}

void MultipartReader::OpenFilePart() {
    FFormData += EncodedPartName() + "=" + UrlEncode(FPart.FileName) + "&";
    const std::string_view base = UploadBaseName(FPart.FileName);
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

// The epilogue is read to the declared end, so that a read failure there still counts and the
// client is not left writing into a closed pipe.
void MultipartReader::Drain() {
    Consume(Received());
    if (FUnreceived > 0) {
        ReceiveSome();
    } else if (FRemaining > 0) {
        Fill();
    } else {
        FPhase = Phase::Done;
    }
}

void MultipartReader::WriteRingBytes(std::int32_t count) {
    const std::int32_t at = Pos(0);
    const std::int32_t first = std::min(count, RingSize - at);
    FTempFile.WriteAll(FRing.get() + at, static_cast<std::size_t>(first));
    if (count > first) {
        FTempFile.WriteAll(FRing.get(), static_cast<std::size_t>(count - first));
    }
}

} // namespace

bool IsMultipartFormType(std::string_view contentType) noexcept {
    // The media type alone, as RFC 9110 8.3.1 writes it: blanks may stand around it and before
    // the ';' of its parameters, and a script that sets the header by hand may give none.
    return SameText(TrimBlanks(contentType.substr(0, contentType.find(';'))),
                    "multipart/form-data");
}

std::string MultipartBoundary(std::string_view contentType) {
    const HeaderValue value = ParseHeaderValue(contentType);
    const std::string* boundary = value.Find("boundary");
    if (boundary == nullptr || boundary->empty() || boundary->size() > MultipartMaxBoundary ||
        std::any_of(boundary->begin(), boundary->end(), IsControl)) {
        return {};
    }
    return *boundary;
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
