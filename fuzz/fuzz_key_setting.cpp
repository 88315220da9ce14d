// Arbitrary text as the key setting: accepted exactly when it is 16 hex digits (then,
// for a key file, white space only), and then read as those digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/key_setting.h"

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool file_form : {false, true}) {
        bool expect = size >= 16;
        for (std::size_t i = 0; expect && i < 16; ++i) expect = digit(text[i]) >= 0;
        for (std::size_t i = 16; expect && i < size; ++i) expect = file_form && space(text[i]);
        zel::KeySetting key{};
        if (zel::parse_key_text(text, file_form, &key) != expect) abort();
        if (!expect) continue;
        for (int b = 0; b < 8; ++b)
            if (key[b] != (digit(text[2 * b]) << 4 | digit(text[2 * b + 1]))) abort();
    }
    return 0;
}
