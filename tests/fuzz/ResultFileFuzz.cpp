// Record files are written by requests and flushes and read by the importer; anyone who can write
// the inbox folder can put bytes there: any bytes must parse or be refused without a fault, and
// whatever parses must come out of a write and a read unchanged.
#include "results/ResultRecord.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const zd::TResultRecord record = zd::DecodeResultRecord(text);
        if (zd::DecodeResultRecord(zd::EncodeResultRecord(record)) != record) {
            __builtin_trap();
        }
    } catch (const zd::EResultFormatError&) {
    }
    try {
        const zd::TOutcomeChange change = zd::DecodeOutcomeChange(text);
        if (zd::DecodeOutcomeChange(zd::EncodeOutcomeChange(change)) != change) {
            __builtin_trap();
        }
    } catch (const zd::EResultFormatError&) {
    }
    return 0;
}
