#pragma once
// Putting form text into an HTML page.

#include <string>
#include <string_view>

namespace zd {

// `text` with &, <, >, " and ' written as character references, so that text a form sent cannot
// become markup or script on the page that shows it. Other bytes pass unchanged.
std::string HtmlEscape(std::string_view text);

} // namespace zd
