/*
 * Converts a queue record between its in-memory form and its fixed 268-byte layout, and splits a
 * queue file's contents into records. EncodeQueueRecord writes State, Posted and Name at fixed
 * offsets over a zero-filled buffer, so the reserved bytes and the name's padding stay zero.
 * DecodeQueueRecord reads the same offsets back, and DecodeQueueRecords applies it to each whole
 * record in turn.
 */
#include "cgi/CgiQueueRecord.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zd {

namespace {

constexpr std::size_t PostedOffset = 4;
constexpr std::size_t NameOffset = 12;

// The queue is shared between processes of one machine, but the format fixes the byte order
// (little-endian, as the format's first platform wrote it), so it is spelled out.
void PutLittleEndian(char* out, std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::uint64_t GetLittleEndian(const char* in) noexcept {
    std::uint64_t value = 0;
    // Reads from the last byte down, shifting left each time, so byte 0 ends up as the lowest
    // eight bits, mirroring PutLittleEndian.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    }
    return value;
}

} // namespace

std::string EncodeQueueRecord(const QueueRecord& record) {
    if (record.Name.size() > QueueNameMax || record.Name.find('\0') != std::string::npos) {
        throw EConvertError("CgiQueue: name does not fit a queue record: " + record.Name);
    }
    // A name of at most 255 bytes leaves at least byte 267 zero, so every encoded name keeps a
    // terminator.
    std::string bytes(QueueRecordSize, '\0');
    bytes[0] = static_cast<char>(record.State);
    PutLittleEndian(bytes.data() + PostedOffset, std::bit_cast<std::uint64_t>(record.Posted));
    std::memcpy(bytes.data() + NameOffset, record.Name.data(), record.Name.size());
    return bytes;
}

QueueRecord DecodeQueueRecord(std::string_view bytes) {
    QueueRecord record;
    record.State = static_cast<std::uint8_t>(bytes[0]);
    record.Posted = std::bit_cast<double>(GetLittleEndian(bytes.data() + PostedOffset));
    const std::string_view field = bytes.substr(NameOffset, QueueNameMax);
    record.Name = std::string(field.substr(0, field.find('\0')));
    return record;
}

std::vector<QueueRecord> DecodeQueueRecords(std::string_view bytes) {
    std::vector<QueueRecord> records;
    records.reserve(bytes.size() / QueueRecordSize);
    // The offset advances in whole records and never passes the size. For example, 600 bytes give
    // two records, and the 64-byte tail is dropped.
    for (std::size_t at = 0; bytes.size() - at >= QueueRecordSize; at += QueueRecordSize) {
        records.push_back(DecodeQueueRecord(bytes.substr(at, QueueRecordSize)));
    }
    return records;
}

bool IsStdCgiRecordName(std::string_view name) noexcept {
    constexpr std::string_view Marker = "_REQ";
    const std::size_t first = name.find(Marker);
    // Only the first match counts. "X_REQ" qualifies, but "X_REQ_REQ" does not, since its first
    // "_REQ" stands at offset 1.
    return first != std::string_view::npos && first + Marker.size() == name.size();
}

} // namespace zd
