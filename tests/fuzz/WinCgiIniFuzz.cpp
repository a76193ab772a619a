// Feeds a Windows-CGI data file to the reader in pieces whose sizes come from the input itself,
// so that lines and CR LF pairs split across reads are reached, then asks it what the engine asks.
#include "cgi/CgiWEngIni.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    zd::TCGIIniFile ini;
    std::size_t pos = 0;
    std::size_t step = size > 0 ? static_cast<std::size_t>(data[0] % 17) + 1 : 1;
    while (pos < input.size()) {
        ini.Feed(input.substr(pos, step));
        pos += step;
        step = step * 7 % 31 + 1;
    }
    ini.Finish();
    if (ini.SectionCount() > zd::TCGIIniFile::MaxSections) {
        std::abort();
    }
    for (const std::string& name : ini.FormFieldNames()) {
        if (name.empty()) {
            std::abort();
        }
    }
    (void)ini.ReadString("System", "Output File", "");
    (void)ini.ReadString("Form Literal", "x", "");
    return 0;
}
