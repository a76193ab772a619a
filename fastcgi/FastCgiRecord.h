#pragma once
// The FastCGI wire format (protocol version 1): records, the name-value pairs of PARAMS and
// GET_VALUES, and the bodies of the fixed-size records. Bytes in, values out: no I/O, so that the
// table test and the fuzz target reach every byte a web server (or anyone who can connect) sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zd {

// Record types.
inline constexpr std::uint8_t FcgiBeginRequest = 1;
inline constexpr std::uint8_t FcgiAbortRequest = 2;
inline constexpr std::uint8_t FcgiEndRequest = 3;
inline constexpr std::uint8_t FcgiParams = 4;
inline constexpr std::uint8_t FcgiStdin = 5;
inline constexpr std::uint8_t FcgiStdout = 6;
inline constexpr std::uint8_t FcgiStderr = 7;
inline constexpr std::uint8_t FcgiData = 8;
inline constexpr std::uint8_t FcgiGetValues = 9;
inline constexpr std::uint8_t FcgiGetValuesResult = 10;
inline constexpr std::uint8_t FcgiUnknownType = 11;

// Roles of BEGIN_REQUEST, its flag, and the protocol status of END_REQUEST.
inline constexpr std::uint16_t FcgiResponder = 1;
inline constexpr std::uint16_t FcgiAuthorizer = 2;
inline constexpr std::uint16_t FcgiFilter = 3;
inline constexpr std::uint8_t FcgiKeepConn = 1;
enum class TFcgiProtocolStatus : std::uint8_t {
    RequestComplete = 0,
    CantMpxConn = 1,
    Overloaded = 2,
    UnknownRole = 3,
};

inline constexpr std::size_t FcgiHeaderSize = 8;
// contentLength is 16 bits, paddingLength 8.
inline constexpr std::size_t FcgiMaxContent = 65535;
inline constexpr std::uint8_t FcgiVersion = 1;

// One record as read: its type, request id and content; padding is not kept.
struct TFcgiRecord {
    std::uint8_t Type = 0;
    std::uint16_t RequestId = 0;
    std::string Content;

    bool operator==(const TFcgiRecord&) const = default;
    // Management records (GET_VALUES, unknown types) carry request id 0.
    bool IsManagement() const noexcept { return RequestId == 0; }
};

// Reads records from a byte stream that arrives in pieces of any size. It holds at most one
// record's header and content (8 + 65535 bytes) and skips padding as it arrives, so its memory
// does not depend on what the peer sends.
class TFcgiRecordReader {
public:
    enum class TState : std::uint8_t {
        Header,  // collecting the 8 header bytes
        Content, // collecting contentLength bytes
        Padding, // skipping paddingLength bytes
        Failed,  // a header with a version other than 1: the stream cannot be followed any more
    };

    // Consumes all of `data`, appending every record it completes to `out` in order. Returns
    // false once the stream has failed (bytes after the bad header are not looked at).
    bool Feed(std::string_view data, std::vector<TFcgiRecord>& out);
    bool Failed() const noexcept { return FState == TState::Failed; }
    // Whether the bytes fed so far end exactly between two records.
    bool AtRecordBoundary() const noexcept { return FState == TState::Header && FHeaderFill == 0; }

private:
    void StartRecord();
    void FinishRecord(std::vector<TFcgiRecord>& out);

    TState FState = TState::Header;
    unsigned char FHeader[FcgiHeaderSize] = {};
    std::size_t FHeaderFill = 0;
    std::size_t FContentLeft = 0;
    std::size_t FPaddingLeft = 0;
    TFcgiRecord FRecord;
};

// One name-value pair of PARAMS or GET_VALUES.
using TFcgiPair = std::pair<std::string, std::string>;

// Decodes a whole name-value stream (the contents of a stream's records, joined). Lengths below
// 128 are one byte, others four bytes big-endian with the top bit set. Returns false, with the
// pairs decoded up to that point in `out`, when the stream ends inside a pair. No length can make
// it read outside `data`: every length is checked against what is left before it is used.
bool DecodeNameValuePairs(std::string_view data, std::vector<TFcgiPair>& out);

// Appends one pair in the wire form (the short length form wherever it fits). Lengths above
// 2^31 - 1 cannot be written and throw Exception.
void AppendNameValuePair(std::string& out, std::string_view name, std::string_view value);

// One record: header, content, and padding to a multiple of 8 bytes. `content` must not exceed
// FcgiMaxContent (throws Exception).
std::string EncodeRecord(std::uint8_t type, std::uint16_t requestId, std::string_view content);

// Appends a stream's data as records of at most FcgiMaxContent content bytes each; empty data
// appends nothing (the stream's end is a record of its own: EncodeRecord(type, id, "")).
void AppendStreamRecords(std::string& out, std::uint8_t type, std::uint16_t requestId,
                         std::string_view data);

// The fixed-size bodies.
struct TFcgiBeginRequest {
    std::uint16_t Role = 0;
    std::uint8_t Flags = 0;
    bool KeepConn() const noexcept { return (Flags & FcgiKeepConn) != 0; }
};
// The body of BEGIN_REQUEST; false when it is shorter than its 8 bytes.
bool DecodeBeginRequest(std::string_view content, TFcgiBeginRequest& out);
std::string EncodeBeginRequestBody(std::uint16_t role, std::uint8_t flags);

struct TFcgiEndRequest {
    std::uint32_t AppStatus = 0;
    TFcgiProtocolStatus ProtocolStatus = TFcgiProtocolStatus::RequestComplete;
};
std::string EncodeEndRequestBody(std::uint32_t appStatus, TFcgiProtocolStatus status);
// False when shorter than its 8 bytes.
bool DecodeEndRequest(std::string_view content, TFcgiEndRequest& out);

// UNKNOWN_TYPE's body: the type, then 7 reserved bytes.
std::string EncodeUnknownTypeBody(std::uint8_t type);

} // namespace zd
