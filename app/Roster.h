#pragma once
// A roster: the file of a class's student addresses, one a line, that `zdmail --results --quiz
// NAME --roster FILE` compares with the stored submissions to say who has not submitted.

#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The lines of a roster file's text that name a student: blank lines and '#' lines left out, the
// others trimmed. Throws EConvertError naming why the text is no roster: it holds a NUL byte or
// is not UTF-8 (a binary file), or it names nobody.
std::vector<std::string> RosterLines(std::string_view text);

// The roster's lines that name none of `students`, compared without regard to ASCII case.
std::vector<std::string> MissingFromRoster(const std::vector<std::string>& roster,
                                           const std::vector<std::string>& students);

} // namespace zd
