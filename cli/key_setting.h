#pragma once
// The key setting comes from the environment: ZEL_KEY holds 16 hexadecimal digits
// (k0 first), or ZEL_KEY_FILE names a file that holds them, optionally followed by
// white space. Exactly one of the two may be set; an empty variable counts as unset.
#include <string_view>

#include "cipher/block_cipher.h"

namespace zel {

// kernel: ZEL_KERNEL names a kernel this build or processor cannot run (the key is
// taken through take_key, which refuses it for every key).
enum class KeySettingStatus { ok, missing, ambiguous, malformed, unreadable, kernel };

inline constexpr std::size_t KEY_HEX_DIGITS = 16;
inline constexpr std::size_t KEY_FILE_MAX_BYTES = 4096;

// 16 hex digits, either case; trailing white space only where allowed.
bool parse_key_text(std::string_view text, bool allow_trailing_space, KeySetting* key);

// The values of the two variables (nullptr when unset).
KeySettingStatus read_key_setting(const char* key_value, const char* key_file, KeySetting* key);

KeySettingStatus read_key_setting_from_environment(KeySetting* key);

// The key file's path when the key comes from a file, else nullptr.
const char* key_file_setting();

}  // namespace zel
