/*
 * Obtains the cipher key as sixteen hexadecimal digits, from a variable's value or from a file,
 * and reports a status for each way this can fail. The explicit setting and the user's default key
 * file take separate routes that meet in parse_key_text, the one place where digits become bytes.
 * The explicit route also hands the parsed key to take_key before it reports success. Both file
 * readers hold the text in a stack buffer and wipe it before they return.
 */
#include "cli/key_setting.h"

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/tree.h"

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
    // An oversized file counts as malformed, not unreadable: it could be read, but it cannot be a
    // key.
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

// *key is written only once the whole text has passed, so a false return leaves the caller's key
// as it was.
bool parse_key_text(std::string_view text, bool allow_trailing_space, KeySetting* key) {
    if (text.size() < KEY_HEX_DIGITS) return false;
    // With exactly 16 characters this loop does not run; a 17th must be white space, and only
    // where that is allowed.
    for (std::size_t i = KEY_HEX_DIGITS; i < text.size(); ++i)
        if (!allow_trailing_space || !is_space(text[i])) return false;
    KeySetting parsed{};
    for (std::size_t i = 0; i < KEY_HEX_DIGITS; i += 2) {
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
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
    // This start value stands only when ZEL_KEY's text fails to parse; the file branch overwrites
    // it.
    KeySettingStatus status = KeySettingStatus::malformed;
    if (has_value && parse_key_text(key_value, false, &read)) status = KeySettingStatus::ok;
    if (has_file) status = read_key_file(key_file, &read);
    // take_key sees only a key that parsed. There is no early return from here on, so the local
    // copy is wiped on failure too.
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

std::string default_key_file_path(bool windows, const char* appdata, const char* xdg_config_home, const char* home) {
    if (windows) return is_set(appdata) ? std::string(appdata) + "\\zel\\key" : std::string();
    // A relative XDG_CONFIG_HOME is to be ignored, as the base-directory rules say.
    if (is_set(xdg_config_home) && xdg_config_home[0] == '/') return std::string(xdg_config_home) + "/zel/key";
    return is_set(home) ? std::string(home) + "/.config/zel/key" : std::string();
}

std::string default_key_file() {
#ifdef _WIN32
    return default_key_file_path(true, environment_value("APPDATA"), nullptr, nullptr);
#else
    return default_key_file_path(false, nullptr, environment_value("XDG_CONFIG_HOME"), environment_value("HOME"));
#endif
}

DefaultKeyFile read_default_key_file(const std::string& path, KeySetting* key) {
    if (path.empty()) return DefaultKeyFile::absent;
    InputFile in;
    switch (open_input(path.c_str(), &in)) {
        case InputOpen::ok: break;
        case InputOpen::cannot_open:
            // Only a name that does not exist counts as absent; a file that is there but will not
            // open is reported as unreadable.
            return entry_info(path.c_str(), true).kind == EntryKind::missing ? DefaultKeyFile::absent
                                                                             : DefaultKeyFile::unreadable;
        case InputOpen::not_regular: return DefaultKeyFile::unreadable;
    }
    // From here each step runs only while the status is still ok, so the first failure is the one
    // reported, and closing and wiping happen in every case. On the mode test, 0640 & 0044 leaves
    // 0040 and is refused, while 0600 leaves 0 and passes.
    DefaultKeyFile status = DefaultKeyFile::ok;
#ifndef _WIN32
    // The mode of the file opened, not of a name that could be swapped meanwhile.
    if ((open_entry_info(in.handle).mode & 0044u) != 0) status = DefaultKeyFile::readable_by_others;
#endif
    char text[KEY_FILE_MAX_BYTES];
    const std::size_t length = std::size_t(in.size);
    // This must come before read_at, which reads length bytes into text. It compares in.size
    // itself, since the cast to size_t could shorten a huge size; exactly 4096 bytes still fits.
    if (status == DefaultKeyFile::ok && in.size > sizeof text) status = DefaultKeyFile::malformed;
    if (status == DefaultKeyFile::ok && !read_at(in.handle, text, length, 0)) status = DefaultKeyFile::unreadable;
    if (status == DefaultKeyFile::ok && !parse_key_text({text, length}, true, key)) status = DefaultKeyFile::malformed;
    close_quietly(in.handle);
    wipe_secret(text, sizeof text);
    return status;
}

}  // namespace zel
