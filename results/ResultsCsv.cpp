/*
 * Turns result records into CSV text and back into a grid of cells. WriteResultsCsv first scans
 * every record to fix the header, then fills one row vector per record, sized to that header, and
 * hands it to AppendRow, which escapes each cell through AppendCell. ReadResultsCsv is a separate
 * byte-by-byte scanner that undoes the quoting only. It leaves the leading apostrophe that
 * AppendCell adds, so a read cell may start with it.
 */
#include "results/ResultsCsv.h"

#include <unordered_map>

namespace zd {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view RowEnd = "\r\n";

// A spreadsheet runs a cell that starts with one of these as a formula (or, for tab and CR, may
// strip them and then run what follows).
bool StartsLikeFormula(std::string_view cell) {
    return !cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                             cell[0] == '\t' || cell[0] == '\r');
}

// A cell holding none of these four bytes is written bare, even if it contains a tab or starts
// with a formula character.
bool NeedsQuotes(std::string_view cell) {
    return cell.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The apostrophe goes inside the opening quote, so "=a,b" is written as "'=a,b" with its quotes,
// and -1 is written bare as '-1. A quote in the value is doubled: a"b is written as "a""b".
void AppendCell(std::string& out, std::string_view value) {
    const bool quoted = NeedsQuotes(value);
    if (quoted) {
        out += '"';
    }
    if (StartsLikeFormula(value)) {
        out += '\'';
    }
    if (!quoted) {
        out += value;
        return;
    }
    for (const char c : value) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

void AppendRow(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        AppendCell(out, cells[i]);
    }
    // Every row, the last one included, ends with CR LF.
    out += RowEnd;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

} // namespace

std::string WriteResultsCsv(const std::vector<TResultRecord>& records) {
    std::vector<std::string> header = {"id",      "received", "quiz",      "student",
                                       "outcome", "reason",   "recipients"};
    std::unordered_map<std::string, std::size_t> columnOf;
    for (const TResultRecord& record : records) {
        for (const TResultField& field : record.Fields) {
            // emplace inserts only when a name is first seen, and header.size() before the
            // push_back is the new column's index. The first field name in the data therefore gets
            // column 7, after the seven fixed columns.
            if (columnOf.emplace(field.Name, header.size()).second) {
                header.push_back(field.Name);
            }
        }
    }
    std::string out(ByteOrderMark);
    AppendRow(out, header);
    std::vector<std::string> row;
    std::vector<bool> filled;
    for (const TResultRecord& record : records) {
        // Both vectors are reset to the full header width for each record, so a column whose name
        // this record did not send stays an empty cell.
        row.assign(header.size(), std::string());
        filled.assign(header.size(), false);
        row[0] = record.Id;
        row[1] = FormatResultTime(record.Received);
        row[2] = record.Quiz.value_or("");
        row[3] = record.Student.value_or("");
        row[4] = OutcomeName(record.Outcome);
        row[5] = record.Reason;
        row[6] = Join(record.Recipients, ", ");
        for (const TResultField& field : record.Fields) {
            const std::size_t column = columnOf.at(field.Name);
            // A repeated name is appended after LF: values "a" then "b" give the cell a LF b,
            // which AppendCell then quotes.
            if (filled[column]) {
                row[column] += '\n';
            }
            row[column] += field.Value;
            filled[column] = true;
        }
        AppendRow(out, row);
    }
    return out;
}

std::vector<std::vector<std::string>> ReadResultsCsv(std::string_view text) {
    if (text.starts_with(ByteOrderMark)) {
        text.remove_prefix(ByteOrderMark.size());
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    std::size_t i = 0;
    // Outside quotes, a cell ends at a comma or at CR LF. A lone CR or LF stays part of the cell.
    while (i < text.size()) {
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    throw EResultsCsvError("csv: a quoted cell is not closed");
                }
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        cell += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cell += text[i++];
            }
            // After the closing quote, only a comma, CR LF or the end of the text may follow. The
            // loop continues so that the unquoted branch handles that separator.
            if (i < text.size() && text[i] != ',' && text.substr(i, 2) != RowEnd) {
                throw EResultsCsvError("csv: bytes after a quoted cell");
            }
            continue;
        }
        if (text[i] == ',') {
            row.push_back(std::move(cell));
            cell.clear();
            ++i;
        } else if (text.substr(i, 2) == RowEnd) {
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
            i += 2;
        } else {
            cell += text[i++];
        }
    }
    // Text without a final CR LF still yields its last row. Text ending in CR LF adds no empty
    // row, and empty text gives no rows.
    if (!cell.empty() || !row.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace zd
