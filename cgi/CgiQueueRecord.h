#pragma once
// The hand-over queue's record: 268 bytes, no header, in order of registration.
//
//   offset  size  field
//   0       1     State   0 pending, 1 claimed (2, done, exists only in memory)
//   1       3     reserved, ignored by readers
//   4       8     Posted  registration time: IEEE double, days since 1899-12-30, local time
//   12      256   Name    zero-terminated path of the request file or data file (<= 255 bytes)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

constexpr std::size_t QueueRecordSize = 268;
constexpr std::size_t QueueNameField = 256;
constexpr std::size_t QueueNameMax = QueueNameField - 1;

enum class TQueueState : std::uint8_t { Pending = 0, Claimed = 1, Done = 2 };

struct QueueRecord {
    std::uint8_t State = 0;
    double Posted = 0;
    std::string Name;
};

// The 268 bytes of `record`. Throws EConvertError when the name is longer than 255 bytes or holds
// a zero byte: it would not read back as written.
std::string EncodeQueueRecord(const QueueRecord& record);
// One record from the first 268 bytes of `bytes` (which must hold that many). The name ends at
// its first zero byte, or after 255 bytes when a writer left none.
QueueRecord DecodeQueueRecord(std::string_view bytes);
// Every whole record of a queue file's contents; a torn tail shorter than a record is ignored.
std::vector<QueueRecord> DecodeQueueRecords(std::string_view bytes);

// A standard CGI record: the first "_REQ" of its name stands at its very end. Every other record
// is a Windows CGI record (a data file path).
bool IsStdCgiRecordName(std::string_view name) noexcept;

} // namespace zd
