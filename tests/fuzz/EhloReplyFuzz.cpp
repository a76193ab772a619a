// The EHLO reply comes from whatever answers on the mail port: any bytes must parse without a
// fault, and a keyword can only be offered by a line after the first.
#include "mail/HSmtpExt.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const zd::TSmtpExtensions offered = zd::ParseEhloReply(reply);
    const bool anyOffered = offered.StartTls || offered.AuthPlain || offered.AuthLogin;
    if (anyOffered && reply.find('\n') == std::string_view::npos) {
        __builtin_trap();
    }
    // The encoder sees the credentials: its length is fixed by the input's.
    if (zd::EncodeBase64(reply).size() != (size + 2) / 3 * 4) {
        __builtin_trap();
    }
    return 0;
}
