// Reads a queue file's bytes as the server and the instances do, then checks what must hold for
// any input: only whole records, names within their field, and every record written back as read
// reads back the same.
#include "cgi/CgiQueueRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto records = zd::DecodeQueueRecords(input);
    if (records.size() != size / zd::QueueRecordSize) {
        std::abort();
    }
    for (const zd::QueueRecord& record : records) {
        if (record.Name.size() > zd::QueueNameMax || record.Name.find('\0') != std::string::npos) {
            std::abort();
        }
        (void)zd::IsStdCgiRecordName(record.Name);
        const std::string bytes = zd::EncodeQueueRecord(record);
        const zd::QueueRecord again = zd::DecodeQueueRecord(bytes);
        if (bytes.size() != zd::QueueRecordSize || again.State != record.State ||
            again.Name != record.Name ||
            std::memcmp(&again.Posted, &record.Posted, sizeof record.Posted) != 0) {
            std::abort();
        }
    }
    return 0;
}
