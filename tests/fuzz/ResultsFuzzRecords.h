#pragma once
// Stored submissions made from fuzz input, for the export writers' targets: records are separated
// by 0x1E, parts by 0x1F; the first part is the quiz (absent when empty), the second the student
// (absent when empty), the rest name, value, name, value... Outcome and time come from the sizes.

#include "results/ResultRecord.h"

#include <string_view>
#include <vector>

namespace zd::fuzz {

inline std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

inline std::vector<TResultRecord> RecordsOf(std::string_view input) {
    std::vector<TResultRecord> records;
    for (const std::string_view chunk : SplitAt(input, '\x1e')) {
        const std::vector<std::string_view> parts = SplitAt(chunk, '\x1f');
        TResultRecord r;
        r.Id = "f" + std::to_string(records.size());
        r.Received = static_cast<std::int64_t>(chunk.size()) * 86399;
        r.Outcome = static_cast<TResultOutcome>(chunk.size() % 5);
        if (!parts[0].empty()) {
            r.Quiz = std::string(parts[0]);
        }
        if (parts.size() > 1 && !parts[1].empty()) {
            r.Student = std::string(parts[1]);
            r.Recipients = {std::string(parts[1]), std::string(parts[0])};
        }
        r.Reason = std::string(chunk.substr(0, chunk.size() / 3));
        for (std::size_t i = 2; i + 1 < parts.size(); i += 2) {
            r.Fields.push_back({std::string(parts[i]), std::string(parts[i + 1])});
        }
        records.push_back(std::move(r));
    }
    return records;
}

} // namespace zd::fuzz
