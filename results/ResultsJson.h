#pragma once
// The stored submissions as JSON: one array; each element an object with exactly these keys, in
// this order: id, received ("YYYY-MM-DDTHH:MM:SSZ"), quiz (string or null), student (string or
// null), recipients (array of strings), outcome, reason, fields (array of [name, value] pairs, in
// the order sent, repeats kept). One element a line ("[" LF, elements joined by "," LF, LF "]"
// LF; an empty array is "[]" LF), no blanks between the tokens of an element.
//
// Strings are the stored bytes: valid UTF-8 as it stands; '"' and '\' escaped; control bytes
// (0x00-0x1F, 0x7F) as \b \t \n \f \r or \u00XX; and each byte that is not part of valid UTF-8
// (a form whose charset was not converted) as \uDCXX, where XX is the byte (0x80-0xFF): a lone low
// surrogate, which no valid UTF-8 text can produce, so the reading is unambiguous and reversible
// (the convention Python calls "surrogateescape"; JSON.parse and json.loads accept it).

#include "results/ResultRecord.h"

#include <string>
#include <string_view>
#include <vector>

namespace zd {

class EResultsJsonError : public Exception {
public:
    using Exception::Exception;
};

// The whole document for `records`, in their order. Pure.
std::string WriteResultsJson(const std::vector<TResultRecord>& records);

// Reads a document as WriteResultsJson writes it back into records (the escapes above undone):
// for the tests and the fuzz target. Throws EResultsJsonError for anything else.
std::vector<TResultRecord> ReadResultsJson(std::string_view text);

} // namespace zd
