#pragma once
// The stored submissions as a CSV file a spreadsheet opens as it is: UTF-8 with a byte-order
// mark, CR LF at the end of every row, RFC 4180 quoting (a cell holding a comma, a quote, CR or LF
// is quoted, its quotes doubled).
//
// Header: id,received,quiz,student,outcome,reason,recipients, then one column per field name in
// the order the names are first seen across the rows. A field sent several times has its values
// in one cell, joined by LF (a line break inside the cell). Recipients are joined by ", ".
// received is "YYYY-MM-DDTHH:MM:SSZ"; a missing quiz or student is an empty cell.
// A cell (header cells included) that starts with '=', '+', '-', '@', a tab or a CR gets a
// leading "'", so that no cell runs as a formula.

#include "results/ResultRecord.h"

#include <string>
#include <string_view>
#include <vector>

namespace zd {

class EResultsCsvError : public Exception {
public:
    using Exception::Exception;
};

// The whole file for `records`, in their order. Pure.
std::string WriteResultsCsv(const std::vector<TResultRecord>& records);

// The cells of a CSV file as WriteResultsCsv writes it (the byte-order mark is skipped; rows end
// with CR LF; quoted cells as RFC 4180): for the tests and the fuzz target. Throws
// EResultsCsvError for a quote that is not closed or stray bytes after a quoted cell.
std::vector<std::vector<std::string>> ReadResultsCsv(std::string_view text);

} // namespace zd
