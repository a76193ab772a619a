// Field look-ups over arbitrary form data, scanned and indexed: the text up to the first newline
// is the name, the rest the data. Also checks that UrlDecode undoes UrlEncode for any bytes, and
// that an encoded value reads back through the field look-up.
#include "engine/FormData.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view name = split == std::string_view::npos ? input : input.substr(0, split);
    const std::string_view form =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::string value = zd::LookupField(name, form, zd::NotAvailable);
    const auto names = zd::ExtractFieldNames(form);
    // The indexed form data answers exactly as the scan over the text does.
    if (zd::TFormFields(std::string(form)).Lookup(name, zd::NotAvailable) != value) {
        std::abort();
    }
    if (value != zd::NotAvailable && form.find('=') == std::string_view::npos) {
        std::abort(); // a value without any "=" in the data
    }
    if (form.find('=') == std::string_view::npos && !names.empty()) {
        std::abort();
    }
    const std::string encoded = zd::UrlEncode(input);
    if (zd::UrlDecode(encoded) != input || encoded.size() > 3 * input.size()) {
        std::abort();
    }
    // What the multipart reader writes into the form data must read back as it was written,
    // neither ending its pair early nor starting another.
    if (encoded.find_first_of("&=\r\n") != std::string::npos ||
        zd::LookupField("x", "x=" + encoded + "&y=1", zd::NotAvailable) != zd::Trim(input)) {
        std::abort();
    }
    return 0;
}
