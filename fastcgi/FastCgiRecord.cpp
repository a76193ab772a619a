/*
 * Converts between FastCGI bytes and values without doing any I/O. TFcgiRecordReader is a state
 * machine: Feed moves through the Header, Content and Padding states. StartRecord parses a
 * complete 8-byte header, and FinishRecord hands the finished record to the caller and resets for
 * the next header. The encoders build each record as header, content and zero padding to a
 * multiple of 8, and AppendStreamRecords splits longer data into several such records. Name-value
 * pairs give each field a one-byte or four-byte length, read and written by the helpers in the
 * unnamed namespace.
 */
#include "fastcgi/FastCgiRecord.h"

#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

// The largest length the four-byte form can carry, because that form's top bit only marks which
// form is used.
constexpr std::uint32_t MaxPairLength = 0x7fffffffu;
// The fixed body length of BEGIN_REQUEST, END_REQUEST and UNKNOWN_TYPE.
constexpr std::size_t BodySize = 8;

std::uint16_t Read16(const unsigned char* p) noexcept {
    // Big-endian: the bytes 0x01 0x02 give 258.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void Append16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

void Append32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// Padding that brings the record to a multiple of 8 bytes, as the protocol recommends senders do.
std::uint8_t PaddingFor(std::size_t contentLength) noexcept {
    // Content of 13 bytes gives 13 % 8 = 5 and 8 - 5 = 3, so 16 bytes in all. Content of 16 gives
    // (8 - 0) % 8 = 0; the outer modulo is what turns 8 into 0.
    return static_cast<std::uint8_t>((8 - contentLength % 8) % 8);
}

// One length of a pair at `pos`; false when the data ends inside it.
bool ReadPairLength(std::string_view data, std::size_t& pos, std::size_t& length) {
    if (pos >= data.size()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(data[pos]);
    // Top bit clear: the one-byte form, lengths 0 to 127.
    if ((first & 0x80) == 0) {
        length = first;
        ++pos;
        return true;
    }
    // The four-byte form needs all four bytes. Here pos < size, so the subtraction cannot wrap.
    if (data.size() - pos < 4) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    // The marker bit is masked off, so the length is at most 2^31 - 1. For example, 0x80 0x00 0x01
    // 0x00 gives 256.
    length = (static_cast<std::size_t>(p[0] & 0x7f) << 24) |
             (static_cast<std::size_t>(p[1]) << 16) | (static_cast<std::size_t>(p[2]) << 8) |
             static_cast<std::size_t>(p[3]);
    pos += 4;
    return true;
}

void AppendPairLength(std::string& out, std::size_t length) {
    // A length of 127 still fits one byte. A length of 128 is written as 0x80 0x00 0x00 0x80.
    // Callers keep lengths at or below MaxPairLength, so the cast loses nothing and the OR sets
    // only the marker.
    if (length < 128) {
        out.push_back(static_cast<char>(length));
        return;
    }
    Append32(out, static_cast<std::uint32_t>(length) | 0x80000000u);
}

} // namespace

bool TFcgiRecordReader::Feed(std::string_view data, std::vector<TFcgiRecord>& out) {
    // Each state takes only the bytes it still needs, so one call can complete several records.
    // After Failed, the remaining bytes are ignored.
    while (!data.empty() && FState != TState::Failed) {
        switch (FState) {
        case TState::Header: {
            // A header can be split across calls; FHeaderFill counts the bytes collected so far.
            const std::size_t take = std::min(data.size(), FcgiHeaderSize - FHeaderFill);
            std::copy_n(data.data(), take, FHeader + FHeaderFill);
            FHeaderFill += take;
            data.remove_prefix(take);
            if (FHeaderFill == FcgiHeaderSize) {
                StartRecord();
                // A record with no content and no padding leaves no bytes for another state to
                // consume. Without this check, it would be handed out only when later bytes
                // arrived.
                if (FState != TState::Failed && FContentLeft == 0 && FPaddingLeft == 0) {
                    FinishRecord(out);
                }
            }
            break;
        }
        case TState::Content: {
            const std::size_t take = std::min(data.size(), FContentLeft);
            FRecord.Content.append(data.data(), take);
            FContentLeft -= take;
            data.remove_prefix(take);
            // Once the content is complete, any padding is skipped in its own state rather than
            // stored.
            if (FContentLeft == 0) {
                if (FPaddingLeft == 0) {
                    FinishRecord(out);
                } else {
                    FState = TState::Padding;
                }
            }
            break;
        }
        case TState::Padding: {
            const std::size_t take = std::min(data.size(), FPaddingLeft);
            // Padding bytes are counted off and discarded.
            FPaddingLeft -= take;
            data.remove_prefix(take);
            if (FPaddingLeft == 0) {
                FinishRecord(out);
            }
            break;
        }
        case TState::Failed:
            break;
        }
    }
    return FState != TState::Failed;
}

void TFcgiRecordReader::StartRecord() {
    // Only the version is checked. Type, id and lengths are taken as they are, and the reserved
    // byte 7 is not read.
    if (FHeader[0] != FcgiVersion) {
        FState = TState::Failed;
        return;
    }
    FRecord.Type = FHeader[1];
    FRecord.RequestId = Read16(FHeader + 2);
    FRecord.Content.clear();
    // The content length is 16 bits, so the reserve is at most 65535 bytes.
    FContentLeft = Read16(FHeader + 4);
    FPaddingLeft = FHeader[6];
    FRecord.Content.reserve(FContentLeft);
    FState = FContentLeft > 0 ? TState::Content : TState::Padding;
}

void TFcgiRecordReader::FinishRecord(std::vector<TFcgiRecord>& out) {
    // FRecord is reassigned after the move so the next record starts from a known empty value.
    out.push_back(std::move(FRecord));
    FRecord = TFcgiRecord();
    FHeaderFill = 0;
    FState = TState::Header;
}

bool DecodeNameValuePairs(std::string_view data, std::vector<TFcgiPair>& out) {
    std::size_t pos = 0;
    // Each pair needs both of its lengths followed by both of its byte runs; a pair cut short
    // anywhere makes the call return false.
    while (pos < data.size()) {
        std::size_t nameLength = 0;
        std::size_t valueLength = 0;
        if (!ReadPairLength(data, pos, nameLength) || !ReadPairLength(data, pos, valueLength)) {
            return false;
        }
        // Subtracted, not added: two lengths near 2^31 must not wrap past the end.
        const std::size_t left = data.size() - pos;
        // Example: with left = 10, nameLength = 4 and valueLength = 7, the check 7 > 10 - 4 fails,
        // so the pair is rejected.
        if (nameLength > left || valueLength > left - nameLength) {
            return false;
        }
        // Pairs are appended as they are decoded, so on failure `out` keeps the ones before the
        // bad pair.
        out.emplace_back(std::string(data.substr(pos, nameLength)),
                         std::string(data.substr(pos + nameLength, valueLength)));
        // Both lengths were checked against what is left, so this sum stays within data.size().
        pos += nameLength + valueLength;
    }
    return true;
}

void AppendNameValuePair(std::string& out, std::string_view name, std::string_view value) {
    // Throws before anything is appended, leaving `out` unchanged.
    if (name.size() > MaxPairLength || value.size() > MaxPairLength) {
        throw Exception("FastCgiRecord: name-value pair too long: " + std::to_string(name.size()) +
                        " + " + std::to_string(value.size()) + " bytes");
    }
    AppendPairLength(out, name.size());
    AppendPairLength(out, value.size());
    out.append(name).append(value);
}

std::string EncodeRecord(std::uint8_t type, std::uint16_t requestId, std::string_view content) {
    // This bound also makes the 16-bit cast of the length below lossless.
    if (content.size() > FcgiMaxContent) {
        throw Exception("FastCgiRecord: record content of " + std::to_string(content.size()) +
                        " bytes exceeds 65535");
    }
    // Example: 1000 bytes of content gives 1000 % 8 = 0, so no padding; 1001 bytes gives 7 bytes
    // of padding, 1016 in all.
    const std::uint8_t padding = PaddingFor(content.size());
    std::string out;
    out.reserve(FcgiHeaderSize + content.size() + padding);
    out.push_back(static_cast<char>(FcgiVersion));
    out.push_back(static_cast<char>(type));
    Append16(out, requestId);
    Append16(out, static_cast<std::uint16_t>(content.size()));
    out.push_back(static_cast<char>(padding));
    // Reserved header byte.
    out.push_back('\0');
    out.append(content);
    out.append(padding, '\0');
    return out;
}

void AppendStreamRecords(std::string& out, std::uint8_t type, std::uint16_t requestId,
                         std::string_view data) {
    while (!data.empty()) {
        // Example: 70000 bytes becomes one record of 65535 content bytes and one of 4465.
        const std::size_t piece = std::min(data.size(), FcgiMaxContent);
        out.append(EncodeRecord(type, requestId, data.substr(0, piece)));
        data.remove_prefix(piece);
    }
}

bool DecodeBeginRequest(std::string_view content, TFcgiBeginRequest& out) {
    // Only role and flags are read. Bytes 3 to 7 are reserved, and longer content is accepted.
    if (content.size() < BodySize) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    out.Role = Read16(p);
    out.Flags = p[2];
    return true;
}

std::string EncodeBeginRequestBody(std::uint16_t role, std::uint8_t flags) {
    std::string out;
    Append16(out, role);
    out.push_back(static_cast<char>(flags));
    // 2 + 1 + 5 = 8 bytes.
    out.append(5, '\0');
    return out;
}

std::string EncodeEndRequestBody(std::uint32_t appStatus, TFcgiProtocolStatus status) {
    std::string out;
    Append32(out, appStatus);
    out.push_back(static_cast<char>(status));
    // 4 + 1 + 3 = 8 bytes.
    out.append(3, '\0');
    return out;
}

bool DecodeEndRequest(std::string_view content, TFcgiEndRequest& out) {
    if (content.size() < BodySize) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    out.AppStatus = (static_cast<std::uint32_t>(p[0]) << 24) |
                    (static_cast<std::uint32_t>(p[1]) << 16) |
                    (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
    out.ProtocolStatus = static_cast<TFcgiProtocolStatus>(p[4]);
    return true;
}

std::string EncodeUnknownTypeBody(std::uint8_t type) {
    // The type followed by seven zero bytes.
    std::string out(BodySize, '\0');
    out[0] = static_cast<char>(type);
    return out;
}

} // namespace zd
