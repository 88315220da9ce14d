#include "cli/key_setting.h"

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/secret.h"

namespace zel {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

// Reads the whole file, refusing one longer than a key with generous white space.
KeySettingStatus read_key_file(const char* path, KeySetting* key) {
    char text[KEY_FILE_MAX_BYTES];
    std::size_t length = 0;
    KeySettingStatus status = KeySettingStatus::ok;
    switch (read_small_file(path, text, sizeof text, &length)) {
        case SmallFileRead::ok: break;
        case SmallFileRead::too_long: status = KeySettingStatus::malformed; break;
        case SmallFileRead::cannot_open:
        case SmallFileRead::failed: status = KeySettingStatus::unreadable; break;
    }
    if (status == KeySettingStatus::ok && !parse_key_text({text, length}, true, key))
        status = KeySettingStatus::malformed;
    // The digits are the secret itself; leave no copy behind on the stack.
    wipe_secret(text, sizeof text);
    return status;
}

}  // namespace

bool parse_key_text(std::string_view text, bool allow_trailing_space, KeySetting* key) {
    if (text.size() < KEY_HEX_DIGITS) return false;
    for (std::size_t i = KEY_HEX_DIGITS; i < text.size(); ++i)
        if (!allow_trailing_space || !is_space(text[i])) return false;
    KeySetting parsed{};
    for (std::size_t i = 0; i < KEY_HEX_DIGITS; i += 2) {
        const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        parsed[i / 2] = std::uint8_t(high << 4 | low);
    }
    *key = parsed;
    return true;
}

KeySettingStatus read_key_setting(const char* key_value, const char* key_file, KeySetting* key) {
    const bool has_value = is_set(key_value), has_file = is_set(key_file);
    if (has_value && has_file) return KeySettingStatus::ambiguous;
    if (!has_value && !has_file) return KeySettingStatus::missing;
    KeySetting read{};
    KeySettingStatus status = KeySettingStatus::malformed;
    if (has_value && parse_key_text(key_value, false, &read)) status = KeySettingStatus::ok;
    if (has_file) status = read_key_file(key_file, &read);
    if (status == KeySettingStatus::ok && !take_key(read.data(), key)) status = KeySettingStatus::kernel;
    wipe_secret(read.data(), read.size());
    return status;
}

KeySettingStatus read_key_setting_from_environment(KeySetting* key) {
    return read_key_setting(environment_value("ZEL_KEY"), environment_value("ZEL_KEY_FILE"), key);
}

const char* key_file_setting() {
    const char* path = environment_value("ZEL_KEY_FILE");
    return is_set(path) ? path : nullptr;
}

}  // namespace zel
