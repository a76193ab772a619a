#pragma once
// The SMTP reply reader: cuts what a server sends into replies. A line "ddd-text" announces another
// line of the same reply; any other line ends it (RFC 5321 4.2.1). Stands alone, without a socket,
// so that tests and fuzz targets feed it bytes in whatever pieces they like.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zd {

class TSmtpReplyReader {
public:
    // Appends bytes as they arrived; a reply may be split anywhere, several may come at once.
    void Feed(std::string_view bytes) { FReceived += bytes; }
    // Moves the first complete reply (through the LF of its last line) into `reply` and keeps the
    // bytes after it for the next call. False, with `reply` untouched, while the last line has not
    // arrived.
    bool TakeReply(std::string& reply);
    // Everything held, complete or not: the answer of a server that closed, ran out of time or
    // sent more than a reply should hold.
    std::string TakeAll();
    std::size_t Buffered() const noexcept { return FReceived.size(); }
    void Clear() noexcept {
        FReceived.clear();
        FScanned = 0;
    }

private:
    std::string FReceived;
    std::size_t FScanned = 0; // where the first line not yet seen whole begins
};

// Whether `line` (without its line end) announces another line of the same reply.
bool IsSmtpContinuationLine(std::string_view line) noexcept;

// The three-digit code that begins `reply`, or -1 when it does not begin with three digits.
std::int32_t SmtpReplyCode(std::string_view reply) noexcept;

} // namespace zd
