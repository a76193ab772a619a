/*
 * Scrambles session values reversibly and writes them to session files. ScrambleText swaps byte
 * pairs counted from the end, then XORs and rotates each byte by amounts taken from the key and
 * the byte's 1-based position; UnscrambleText undoes these steps in reverse order.
 * WriteSessionFile stores one scrambled, URL-encoded value per line, SaveSessionFile retries it,
 * and SetSessionFileDate then sets the file's date.
 */
#include "engine/Session.h"

#include "engine/FormData.h"
#include "platform/Files.h"

#include <cstdlib>
#include <thread>
#include <utility>

namespace zd {

namespace {

// Its own inverse, so both directions use it: "abcd" becomes "badc", and with odd length the first
// byte stays, "abc" becomes "acb".
void SwapPairsFromEnd(std::string& text) noexcept {
    const std::size_t length = text.size();
    for (std::size_t b = 0; b < length / 2; ++b) {
        std::swap(text[length - 2 * b - 1], text[length - 2 * b - 2]);
    }
}

// The sum wraps at 256: a key whose low byte is 0xFE gives 0xFF at position 1 and 0x00 at position
// 2.
unsigned char KeyByte(std::int32_t key, std::size_t position) noexcept {
    return static_cast<unsigned char>((static_cast<std::uint32_t>(key) + position) & 0xFF);
}

// Always 0 to 7: key -10 at position 1 gives (10 % 251 + 1) % 8 = 3.
unsigned RotateAmount(std::int32_t key, std::size_t position) noexcept {
    // 64-bit so that the absolute value of the most negative key does not overflow.
    const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(key));
    return static_cast<unsigned>(
        (magnitude % ScrambleModulus + static_cast<std::int64_t>(position)) % 8);
}

unsigned char RotateRight(unsigned char c, unsigned s) noexcept {
    return s == 0 ? c : static_cast<unsigned char>((c >> s) | (c << (8 - s)));
}

unsigned char RotateLeft(unsigned char c, unsigned s) noexcept {
    return s == 0 ? c : static_cast<unsigned char>((c << s) | (c >> (8 - s)));
}

} // namespace

std::string ScrambleText(std::string_view text, std::int32_t key) {
    std::string out(text);
    SwapPairsFromEnd(out);
    for (std::size_t i = 1; i <= out.size(); ++i) {
        const auto c =
            static_cast<unsigned char>(static_cast<unsigned char>(out[i - 1]) ^ KeyByte(key, i));
        out[i - 1] = static_cast<char>(RotateRight(c, RotateAmount(key, i)));
    }
    return out;
}

std::string UnscrambleText(std::string_view text, std::int32_t key) {
    std::string out(text);
    // Rotate first, then XOR, then swap: the exact reverse of ScrambleText.
    for (std::size_t i = 1; i <= out.size(); ++i) {
        const unsigned char c =
            RotateLeft(static_cast<unsigned char>(out[i - 1]), RotateAmount(key, i));
        out[i - 1] = static_cast<char>(c ^ KeyByte(key, i));
    }
    SwapPairsFromEnd(out);
    return out;
}

void WriteSessionFile(const std::string& path, const std::vector<std::string>& values) {
    FileHandle file = FileHandle::CreateExclusive(path, 0600);
    // The whole text is built first and written in one call.
    std::string text;
    for (const std::string& value : values) {
        text += UrlEncode(ScrambleText(value, SessionKey));
        text += "\r\n";
    }
    file.WriteAll(text);
}

bool SaveSessionFile(const std::string& path, const std::vector<std::string>& values, int attempts,
                     std::chrono::milliseconds gap) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            WriteSessionFile(path, values);
            return true;
        } catch (const Exception&) {
            if (attempt < attempts) {
                std::this_thread::sleep_for(gap);
            }
        }
    }
    return false;
}

void SetSessionFileDate(const std::string& path, TDateTime date) noexcept {
    try {
        FileTime time;
        time.Seconds = LocalDateTimeToUnix(date);
        SetFileTime(path, time);
    } catch (...) {
        // A date that cannot be set is not worth failing the request for.
    }
}

} // namespace zd
