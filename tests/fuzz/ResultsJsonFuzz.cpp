// The JSON export carries any bytes a form sent: whatever the records hold must come back whole
// through a write and a read. Any bytes fed to the reader must be read or refused without a fault.
#include "ResultsFuzzRecords.h"
#include "results/ResultsJson.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<zd::TResultRecord> records = zd::fuzz::RecordsOf(input);
    const std::string json = zd::WriteResultsJson(records);
    // Nothing but printable ASCII, LF between elements, and valid UTF-8 as it stood.
    for (const char c : json) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') {
            __builtin_trap();
        }
    }
    if (zd::ReadResultsJson(json) != records) {
        __builtin_trap();
    }
    try {
        const std::vector<zd::TResultRecord> read = zd::ReadResultsJson(input);
        if (zd::ReadResultsJson(zd::WriteResultsJson(read)) != read) {
            __builtin_trap();
        }
    } catch (const zd::EResultsJsonError&) {
    }
    return 0;
}
