#include "mail/SmtpReply.h"

namespace zd {

namespace {

bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

} // namespace

bool TSmtpReplyReader::TakeReply(std::string& reply) {
    // Lines before FScanned are continuation lines already looked at: a server that sends a long
    // reply in small pieces costs one pass over it, not one per piece.
    for (;;) {
        const std::size_t lf = FReceived.find('\n', FScanned);
        if (lf == std::string::npos) {
            return false;
        }
        const std::string_view line = std::string_view(FReceived).substr(FScanned, lf - FScanned);
        FScanned = lf + 1;
        if (!IsSmtpContinuationLine(line)) {
            break;
        }
    }
    reply = FReceived.substr(0, FScanned);
    FReceived.erase(0, FScanned);
    FScanned = 0;
    return true;
}

std::string TSmtpReplyReader::TakeAll() {
    std::string all = std::move(FReceived);
    Clear();
    return all;
}

bool IsSmtpContinuationLine(std::string_view line) noexcept {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
           line[3] == '-';
}

std::int32_t SmtpReplyCode(std::string_view reply) noexcept {
    if (reply.size() < 3 || !IsDigit(reply[0]) || !IsDigit(reply[1]) || !IsDigit(reply[2])) {
        return -1;
    }
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

} // namespace zd
