// A spool file is read back by every flush, and anyone who can write the spool directory can put
// bytes there: any bytes must parse or be refused without a fault, and whatever parses must come
// out of a write and a read unchanged.
#include "app/SpoolFile.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The listing reads the header alone: it must agree with the whole read on every header.
    zd::TSpoolSizes sizes;
    bool headerRead = false;
    try {
        zd::ReadSpoolHeader(text, sizes);
        headerRead = sizes.HeaderBytes <= size;
    } catch (const zd::ESpoolFormatError&) {
    }
    zd::TSpoolRecord record;
    try {
        record = zd::ReadSpoolRecord(text);
    } catch (const zd::ESpoolFormatError&) {
        return 0;
    }
    if (!headerRead || size - sizes.HeaderBytes != record.Message.size()) {
        __builtin_trap();
    }
    const zd::TSpoolRecord again = zd::ReadSpoolRecord(zd::WriteSpoolRecord(record));
    if (again.Created != record.Created || again.Attempts != record.Attempts ||
        again.NextAttempt != record.NextAttempt || again.Delay != record.Delay ||
        again.QuizName != record.QuizName || again.Student != record.Student ||
        again.Sender != record.Sender || again.Recipients != record.Recipients ||
        again.LastReason != record.LastReason || again.Message != record.Message) {
        __builtin_trap();
    }
    return 0;
}
