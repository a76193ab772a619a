/*
 * Builds the names of request and response files and converts a request file's variable block both
 * ways. EncodeVariableBlock escapes each entry through the Escapes table and closes the block with
 * the marker and an empty line. ParseRequestFileHead finds that empty line, splits the lines
 * before it and undoes the escapes through EscapedByte. SpliceContentLength derives a length
 * header from a response file's size.
 */
#include "cgi/CgiRequestFile.h"

#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view HeaderEnd = "\r\n\r\n";
constexpr std::string_view ReplyExtension = "OUT";

// The three bytes that must not stand in a line as they are, and their codes.
struct TEscape {
    char Byte;
    std::string_view Code;
};
constexpr TEscape Escapes[] = {{'%', "%25"}, {'\r', "%0D"}, {'\n', "%0A"}};

// Compares without regard to ASCII case, so "%0d" decodes like "%0D". The caller passes rest
// starting at a '%'.
std::optional<char> EscapedByte(std::string_view rest) {
    for (const TEscape& escape : Escapes) {
        if (rest.size() >= escape.Code.size() &&
            SameText(rest.substr(0, escape.Code.size()), escape.Code)) {
            return escape.Byte;
        }
    }
    return std::nullopt;
}

} // namespace

std::string RequestFileName(std::string_view base, std::string_view id) {
    std::string name(base);
    return name.append("_C_").append(id).append("_REQ");
}

std::string ResponseFileName(std::string_view requestFile) {
    // Cuts at most three bytes, so a name shorter than three bytes becomes just "OUT". For
    // example, "x_C_1A2B_REQ" becomes "x_C_1A2B_OUT".
    const std::size_t keep = requestFile.size() - std::min<std::size_t>(3, requestFile.size());
    std::string name(requestFile.substr(0, keep));
    return name.append(ReplyExtension);
}

std::string EncodeRequestVariable(std::string_view entry) {
    std::string line;
    line.reserve(entry.size());
    for (const char c : entry) {
        const auto* escape = std::find_if(std::begin(Escapes), std::end(Escapes),
                                          [c](const TEscape& e) { return e.Byte == c; });
        if (escape != std::end(Escapes)) {
            line.append(escape->Code);
        } else {
            line.push_back(c);
        }
    }
    return line;
}

std::string DecodeRequestVariable(std::string_view line) {
    std::string entry;
    entry.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%') {
            if (const std::optional<char> byte = EscapedByte(line.substr(i))) {
                entry.push_back(*byte);
                // Together with the loop's own step, this skips the whole three-byte code. "%41"
                // matches no code and is copied as it stands.
                i += 2;
                continue;
            }
        }
        entry.push_back(line[i]);
    }
    return entry;
}

std::string EncodeVariableBlock(const std::vector<std::string>& entries) {
    std::string block;
    for (const std::string& entry : entries) {
        if (!entry.empty()) {
            block.append(EncodeRequestVariable(entry)).append(LineEnd);
        }
    }
    return block.append(RequestFileMarker).append(LineEnd).append(LineEnd);
}

std::optional<TRequestFileHead> ParseRequestFileHead(std::string_view bytes) {
    std::size_t end = 0;
    if (bytes.starts_with(LineEnd)) {
        end = 0; // a block without a single variable
    } else {
        end = bytes.find(HeaderEnd);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        end += LineEnd.size();
    }
    TRequestFileHead head;
    // For example, "A=1\r\n\r\nxy" finds the empty line at 3, so end is 5 (the block keeps its
    // last CR LF) and BodyOffset is 7, the 'x'. A leading CR LF gives BodyOffset 2 and no
    // variables.
    head.BodyOffset = end + LineEnd.size();
    std::string_view block = bytes.substr(0, end);
    while (!block.empty()) {
        const std::size_t stop = block.find(LineEnd);
        head.Variables.push_back(DecodeRequestVariable(block.substr(0, stop)));
        block.remove_prefix(stop + LineEnd.size());
    }
    return head;
}

std::optional<std::string> LookupRequestVariable(const std::vector<std::string>& variables,
                                                 std::string_view name) {
    for (const std::string& entry : variables) {
        // The size test keeps entry[name.size()] in range and requires '=' right after the name,
        // so "PATH_INFO=..." never answers "PATH". "PATH=" yields an empty value.
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            SameText(std::string_view(entry).substr(0, name.size()), name)) {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::string SpliceContentLength(std::string_view first, std::int64_t fileSize) {
    const std::size_t k = first.find(HeaderEnd);
    if (k == std::string_view::npos) {
        return std::string(first);
    }
    // For example, "Content-Type: text/html\r\n\r\nhi" with fileSize 29 has k 23 and a body length
    // of 2. It becomes "Content-Type: text/html\r\nContent-Length: 2\r\n\r\nhi".
    const std::int64_t bodyLength = fileSize - static_cast<std::int64_t>(k + HeaderEnd.size());
    std::string head(first.substr(0, k));
    head.append("\r\nContent-Length: ")
        .append(std::to_string(std::max<std::int64_t>(0, bodyLength)));
    return head.append(first.substr(k));
}

} // namespace zd
