// The SMTP reply reader fed what a server might send (split replies, multi-line replies, garbage,
// no line end) in pieces whose sizes come from the input. Checks that every reply it returns is
// one complete reply, that nothing is lost or repeated, and that the pieces change nothing.
#include "mail/SmtpReply.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Lines "ddd-..." up to one line that is not, each ending in LF, and nothing after it.
bool IsOneCompleteReply(std::string_view reply) {
    if (reply.empty() || reply.back() != '\n') {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = reply.find('\n', start);
        const bool last = lf + 1 == reply.size();
        if (zd::IsSmtpContinuationLine(reply.substr(start, lf - start)) == last) {
            return false;
        }
        if (last) {
            return true;
        }
        start = lf + 1;
    }
}

// What is left over holds no line that would end a reply.
bool HoldsNoReplyEnd(std::string_view rest) {
    std::size_t start = 0;
    for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos;
         lf = rest.find('\n', start)) {
        if (!zd::IsSmtpContinuationLine(rest.substr(start, lf - start))) {
            return false;
        }
        start = lf + 1;
    }
    return true;
}

void TakeReplies(zd::TSmtpReplyReader& reader, std::vector<std::string>& replies) {
    std::string reply;
    while (reader.TakeReply(reply)) {
        Require(IsOneCompleteReply(reply));
        const std::int32_t code = zd::SmtpReplyCode(reply);
        Require(code == -1 || (code >= 0 && code <= 999 && reply[0] - '0' == code / 100));
        replies.push_back(reply);
    }
}

} // namespace

// Input: one byte n, then n + 1 piece sizes (cycled; a size byte with its top bit set also
// leaves the replies to pile up until a later piece), then the bytes the server sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(data[0] % 8 + 1, size - 1);
    const std::uint8_t* sizes = data + 1;
    const std::string_view sent(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

    zd::TSmtpReplyReader reader;
    std::vector<std::string> replies;
    std::size_t at = 0;
    for (std::size_t i = 0; at < sent.size(); ++i) {
        const std::uint8_t piece = count > 0 ? sizes[i % count] : 0;
        const std::size_t length = std::min<std::size_t>(piece % 128, sent.size() - at);
        reader.Feed(sent.substr(at, length)); // an empty piece must change nothing either
        at += length;
        if (length == 0) {
            reader.Feed(sent.substr(at, 1));
            ++at;
        }
        if (piece < 128) {
            TakeReplies(reader, replies);
        }
    }
    TakeReplies(reader, replies);
    Require(reader.Buffered() <= sent.size());
    const std::string rest = reader.TakeAll();
    Require(reader.Buffered() == 0 && HoldsNoReplyEnd(rest));

    std::string joined;
    for (const std::string& reply : replies) {
        joined += reply;
    }
    Require(joined + rest == sent);

    zd::TSmtpReplyReader whole;
    whole.Feed(sent);
    std::vector<std::string> wholeReplies;
    TakeReplies(whole, wholeReplies);
    Require(wholeReplies == replies && whole.TakeAll() == rest);
    return 0;
}
