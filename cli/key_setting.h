#pragma once
// The key setting comes from the environment: ZEL_KEY holds 16 hexadecimal digits
// (k0 first), or ZEL_KEY_FILE names a file that holds them, optionally followed by
// white space. Exactly one of the two may be set; an empty variable counts as unset.
#include <string>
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

// The user's own key file, for a program started with no key setting (files dropped
// onto zelkit): %APPDATA%\zel\key on Windows, elsewhere $XDG_CONFIG_HOME/zel/key (an
// absolute XDG_CONFIG_HOME only) or else $HOME/.config/zel/key. "" when the variables
// it comes from are unset. From the variables' values, so that both rules can be tried
// on any system.
std::string default_key_file_path(bool windows, const char* appdata, const char* xdg_config_home, const char* home);

// The path above for this system and this process's environment.
std::string default_key_file();

enum class DefaultKeyFile { ok, absent, unreadable, malformed, readable_by_others };

// Reads the key from the default key file, as ZEL_KEY_FILE's file is read. It is never
// made here. Outside Windows a file that the group or others may read is refused: the
// key would be no one's own (on Windows the folder's access list keeps it the user's).
DefaultKeyFile read_default_key_file(const std::string& path, KeySetting* key);

}  // namespace zel
