// The response writer of THttpEngine: automatic header, status line, header lines, buffering.

#include "engine/HttpEng.h"
#include "platform/Module.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace zd {

namespace {

constexpr std::string_view CrLf = "\r\n";
constexpr std::string_view HeaderEnd = "\r\n\r\n";
constexpr std::uint8_t OutputKindJpeg = 2;
// Far enough in the past that no cache treats the page as fresh, whatever its clock.
constexpr double NoCacheAgeDays = 1000.0;

bool ContainsNetscape(const std::string& serverSoftware) {
    return ContainsText(serverSoftware, "NETSCAPE");
}

// A Location header answers with the server's redirect status, so no "200 OK" goes before it.
// The test is "the name occurs within LOCATION", in any letter case, rather than equality:
// applications on the kit rely on it, and a longer name such as Content-Location still gets its
// status line.
bool IsLocationHeader(std::string_view name) {
    return !name.empty() && ContainsText("LOCATION", name);
}

// The header block ends at the first empty line; a zero byte ends the search, since the body of
// a binary response may follow and header text never holds one.
std::size_t FindHeaderEnd(const std::string& buffer) {
    const std::string_view text(buffer.data(), std::min(buffer.find('\0'), buffer.size()));
    return text.find(HeaderEnd);
}

} // namespace

void THttpEngine::WriteText(std::string_view text) {
    RequestState& state = ThreadRequestState();
    if (FSettings.AutoHttpHeader && state.HeaderDone == 0 && !text.empty() && text.front() == '<') {
        WriteAutomaticHeader();
    }
    if (FSettings.BufferedOutput && state.OutputDirect == 0 && !text.empty() &&
        state.OutputBuffer) {
        state.OutputBuffer->append(text);
    }
}

void THttpEngine::WriteAutomaticHeader() {
    // Set first: the header lines below go through WriteText themselves.
    ThreadRequestState().HeaderDone = 1;
    WriteHeader("content-type", FSettings.AutoContentType);
    if (FSettings.NoCache) {
        WriteNoCacheHeaders();
    }
    EndHeader();
}

void THttpEngine::WriteNoCacheHeaders() {
    WriteHeader("Pragma", "no-cache");
    WriteHeader("Cache-Control", "no-cache");
    WriteHeader("Expires", HttpDateStr(Now() - NoCacheAgeDays));
    WriteHeader("Document Expires", HttpDateStr(Now() - NoCacheAgeDays));
}

void THttpEngine::WriteData(const void* buffer, std::int32_t count) {
    RequestState& state = ThreadRequestState();
    if (FSettings.AutoHttpHeader && state.HeaderDone == 0) {
        WriteHeader("content-type", state.OutputKind == OutputKindJpeg ? std::string("image/jpeg")
                                                                       : FSettings.AutoContentType);
        EndHeader();
        state.HeaderDone = 1;
    }
    if (FSettings.BufferedOutput && state.OutputDirect == 0 && count > 0 && buffer != nullptr &&
        state.OutputBuffer) {
        state.OutputBuffer->append(static_cast<const char*>(buffer),
                                   static_cast<std::size_t>(count));
    }
}

void THttpEngine::WriteHeader(std::string_view name, std::string_view value) {
    RequestState& state = ThreadRequestState();
    if (FSettings.AutoHttpHeader && state.FirstHeaderDone == 0) {
        state.FirstHeaderDone = 1;
        if (!IsLocationHeader(name)) {
            WriteStatusLine();
        }
    }
    std::string line;
    line.reserve(name.size() + value.size() + 3);
    line.append(name).append(":").append(value).append(CrLf);
    WriteText(line);
}

// Netscape servers write their own status line.
void THttpEngine::WriteStatusLine() {
    if (!ContainsNetscape(GetServerSoftware())) {
        WriteLn("HTTP/1.0 " + std::string(ResponseStatus()));
    }
}

std::string_view THttpEngine::ResponseStatus() noexcept {
    const std::string& status = ThreadRequestState().ResponseStatus;
    return status.empty() ? OkStatus : std::string_view(status);
}

int THttpEngine::ResponseStatusCode() noexcept {
    int code = 0;
    for (const char c : ResponseStatus()) {
        if (c < '0' || c > '9' || code > 99) {
            break;
        }
        code = code * 10 + (c - '0');
    }
    return code;
}

std::string_view THttpEngine::ResponseStatusReason() noexcept {
    const std::string_view status = ResponseStatus();
    const std::size_t blank = status.find(' ');
    return blank == std::string_view::npos ? std::string_view() : status.substr(blank + 1);
}

void THttpEngine::WriteStatusResponse(std::string_view status, std::string_view page) {
    RequestState& state = ThreadRequestState();
    state.ResponseStatus = status;
    // Set first: the lines below go through WriteText, which must not add a header of its own.
    state.HeaderDone = 1;
    if (state.FirstHeaderDone == 0) {
        state.FirstHeaderDone = 1;
        WriteStatusLine();
    }
    WriteHeader("content-type", "text/plain");
    EndHeader();
    WriteText(page);
}

void THttpEngine::EndHeader() {
    WriteLn("");
}

void THttpEngine::WriteLn(std::string_view text) {
    std::string line;
    line.reserve(text.size() + CrLf.size());
    line.append(text).append(CrLf);
    WriteText(line);
}

void THttpEngine::FlushBufferedOutput() {
    RequestState& state = ThreadRequestState();
    state.OutputDirect = 1;
    // Taken out first, so the buffer is freed even when sending fails.
    const std::string buffer = state.OutputBuffer ? std::move(*state.OutputBuffer) : std::string();
    state.OutputBuffer.reset();
    if (!FSettings.AutoHttpHeader) {
        WriteBytes(buffer.data(), buffer.size());
        return;
    }
    // A Netscape server sends the header block itself once it is ended; the length goes first.
    if (IsLibrary() && ContainsNetscape(GetServerSoftware())) {
        WriteHeader("content-length", std::to_string(buffer.size()));
        EndHeader();
        WriteBytes(buffer.data(), buffer.size());
        return;
    }
    WriteBufferWithLength(buffer);
}

// Re-sends the collected header block with "content-length" as its last line.
void THttpEngine::WriteBufferWithLength(const std::string& buffer) {
    const std::size_t headerEnd = FindHeaderEnd(buffer);
    if (headerEnd == std::string_view::npos) {
        WriteBytes(buffer.data(), buffer.size());
        return;
    }
    const std::size_t bodyStart = headerEnd + HeaderEnd.size();
    const std::size_t bodySize = buffer.size() - bodyStart;
    WriteBytes(buffer.data(), headerEnd + CrLf.size());
    WriteHeader("content-length", std::to_string(bodySize));
    EndHeader();
    WriteBytes(buffer.data() + bodyStart, bodySize);
}

// WriteData takes a 32-bit count; a larger buffer goes in pieces rather than wrapping. An empty
// one still goes once, so that the automatic header is written in front of nothing.
void THttpEngine::WriteBytes(const char* data, std::size_t size) {
    constexpr auto MaxPiece = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    do {
        const std::size_t piece = std::min(size, MaxPiece);
        WriteData(data, static_cast<std::int32_t>(piece));
        data += piece;
        size -= piece;
    } while (size > 0);
}

std::string HttpDateStr(TDateTime dateTime) {
    static constexpr std::string_view Days = "SunMonTueWedThuFriSat";
    static constexpr std::string_view Months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const TDateTime gmt = dateTime + TimeZoneBiasMinutes(dateTime) / 1440.0;
    const DateTimeParts p = DecodeDateTime(gmt);
    char text[80];
    std::snprintf(text, sizeof text, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT",
                  Days.data() + 3 * p.DayOfWeek, p.Day, Months.data() + 3 * (p.Month - 1), p.Year,
                  p.Hour, p.Minute, p.Second);
    return text;
}

} // namespace zd
