#pragma once
// Text from a form's charset into UTF-8, for what is kept beside the mail: the mail itself goes
// out in the form's own charset, byte for byte.

#include <optional>
#include <string>
#include <string_view>

namespace zd {

// `text` in `charset` (a name iconv knows: "iso-8859-1", "windows-1252", "utf-8", ...) as UTF-8.
// Nothing when the charset is unknown or `text` holds a byte sequence that is not text in it.
// UTF-8 itself is returned unchanged, valid or not: there is nothing to convert it to. Never
// throws but for lack of memory.
std::optional<std::string> ConvertToUtf8(std::string_view text, const std::string& charset);

// Whether a charset name is UTF-8 ("utf-8" or "utf8", letter case aside).
bool IsUtf8Name(std::string_view charset) noexcept;

} // namespace zd
