/*
 * Converts text from a named charset into UTF-8 with iconv, and returns UTF-8 names unchanged
 * without converting. A scoped wrapper opens the descriptor and closes it on every return path.
 * The conversion loop grows the output buffer whenever iconv reports it full, then resumes where
 * the previous call stopped.
 */
#include "platform/Charset.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <iconv.h>

namespace zd {

bool IsUtf8Name(std::string_view charset) noexcept {
    return SameText(charset, "utf-8") || SameText(charset, "utf8");
}

namespace {

// Owns an iconv descriptor.
class TConverter {
public:
    explicit TConverter(const std::string& from)
        : FHandle(iconv_open("UTF-8", from.c_str())) {}
    TConverter(const TConverter&) = delete;
    TConverter& operator=(const TConverter&) = delete;
    ~TConverter() {
        if (Usable()) {
            iconv_close(FHandle);
        }
    }
    // iconv_open signals failure with (iconv_t)-1, and the destructor must not close that value.
    bool Usable() const noexcept { return FHandle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Handle() const noexcept { return FHandle; }

private:
    iconv_t FHandle;
};

} // namespace

std::optional<std::string> ConvertToUtf8(std::string_view text, const std::string& charset) {
    if (IsUtf8Name(charset)) {
        return std::string(text);
    }
    const TConverter converter(charset);
    if (!converter.Usable()) {
        return std::nullopt;
    }
    std::string out;
    // No single-byte or double-byte charset grows past four bytes a byte in UTF-8.
    out.resize(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data()); // iconv's prototype; it does not write there
    std::size_t inLeft = text.size();
    char* next = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(converter.Handle(), &in, &inLeft, &next, &outLeft) !=
            static_cast<std::size_t>(-1)) {
            continue;
        }
        if (errno != E2BIG) {
            return std::nullopt; // EILSEQ, EINVAL: not text in this charset
        }
        // Doubles the buffer and re-derives `next` from the bytes already written, because resize
        // may move the data. Example: 20 input bytes start a 96-byte buffer, which then grows to
        // 192.
        const std::size_t used = out.size() - outLeft;
        out.resize(out.size() * 2);
        next = out.data() + used;
        outLeft = out.size() - used;
    }
    // Trims the unused tail: the size minus what iconv left free is exactly the number of bytes
    // written.
    out.resize(out.size() - outLeft);
    return out;
}

} // namespace zd
