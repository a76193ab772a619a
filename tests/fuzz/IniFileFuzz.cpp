// The settings reader takes a file a person wrote: any bytes must parse without a fault, and a
// key read back must come out trimmed.
#include "platform/IniFile.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zd::TIniFile ini = zd::TIniFile::FromText(text);
    for (const char* key : {"SMTP", "RemotePort", "AllowedRecipients", "Sender"}) {
        const std::string value = ini.ReadString("ServerSettings", key, "");
        if (!value.empty() && (static_cast<unsigned char>(value.front()) <= ' ' ||
                               static_cast<unsigned char>(value.back()) <= ' ')) {
            __builtin_trap();
        }
    }
    return 0;
}
