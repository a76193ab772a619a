// The CSV export: whatever the records hold, the file reads back as one header and one row per
// record, every cell where it belongs, and no cell starts like a formula.
#include "ResultsFuzzRecords.h"
#include "results/ResultsCsv.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace {

// Gives the form that every text cell is expected to read back in. A cell starting with =, +, -,
// @, tab or CR gains a leading apostrophe, so "=1+1" reads back as "'=1+1".
std::string Neutralised(std::string cell) {
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) {
        cell.insert(0, "'");
    }
    return cell;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<zd::TResultRecord> records = zd::fuzz::RecordsOf(input);
    const std::string csv = zd::WriteResultsCsv(records);
    const std::vector<std::vector<std::string>> rows = zd::ReadResultsCsv(csv);
    // Expects one header row plus one row per record. RecordsOf yields at least one record even
    // for empty input, because SplitAt always returns one part.
    if (rows.size() != records.size() + 1) {
        __builtin_trap();
    }
    const std::vector<std::string>& header = rows[0];
    std::vector<std::string> names;
    // Collects field names in first-seen order across all records, each once. The header is
    // expected to list them in this order after seven fixed columns.
    for (const zd::TResultRecord& r : records) {
        for (const zd::TResultField& f : r.Fields) {
            if (std::find(names.begin(), names.end(), f.Name) == names.end()) {
                names.push_back(f.Name);
            }
        }
    }
    if (header.size() != 7 + names.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (header[7 + i] != Neutralised(names[i])) {
            __builtin_trap();
        }
    }
    for (std::size_t r = 0; r < records.size(); ++r) {
        const zd::TResultRecord& record = records[r];
        const std::vector<std::string>& row = rows[r + 1];
        // Id is compared without the apostrophe guard because RecordsOf always makes it "f" plus a
        // number. A missing quiz or student reads back as an empty cell.
        if (row.size() != header.size() || row[0] != record.Id ||
            row[2] != Neutralised(record.Quiz.value_or("")) ||
            row[3] != Neutralised(record.Student.value_or("")) ||
            row[5] != Neutralised(record.Reason)) {
            __builtin_trap();
        }
        // A name repeated within one record is expected in a single cell, its values joined by LF
        // in field order: fields a=1 and a=2 give "1\n2".
        std::map<std::string, std::string> joined;
        for (const zd::TResultField& f : record.Fields) {
            auto [at, fresh] = joined.emplace(f.Name, f.Value);
            if (!fresh) {
                at->second += "\n" + f.Value;
            }
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto at = joined.find(names[i]);
            // A record that lacks the name must have an empty cell there.
            if (row[7 + i] != Neutralised(at == joined.end() ? "" : at->second)) {
                __builtin_trap();
            }
        }
    }
    // Feeds the raw input to the reader as CSV. Only EResultsCsvError may escape; any other
    // exception ends the run.
    try {
        zd::ReadResultsCsv(input);
    } catch (const zd::EResultsCsvError&) {
    }
    return 0;
}
