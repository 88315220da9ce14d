#pragma once
// zelkit's command line: a command, then paths and options in any order ("--" ends
// the options).
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

// The exit statuses. 1 and 4 mean what they mean for zel.
enum KitStatus : int {
    KIT_DONE = 0,         // every file done (check: every key fits; verify: all equal)
    KIT_CANNOT_OPEN = 1,  // the setup failed: DST, the journal, a list or a key file
    KIT_PASS_FAILED = 3,  // cat, or encoding standard input, failed mid-way
    KIT_KEY_SETTING = 4,  // the key setting is missing, ambiguous or malformed
    KIT_SOME_FAILED = 6,  // one file or more failed (or differs, or no key fits)
    KIT_USAGE = 7,        // the command line is not understood
};

// drop: no command, only paths (files dropped onto the program; zelkit/drop.h).
enum class Command { none, encode, decode, rekey, check, verify, cat, help, drop };

struct KitOptions {
    Command command = Command::none;
    std::vector<std::string> paths;
    std::string output;      // -o
    std::string files_from;  // --files-from
    bool nul_separated = false;
    std::string suffix;
    unsigned threads = 0;
    bool force = false, resume = false, fail_fast = false, follow = false;
    bool progress = false, quiet = false;
    bool no_key_check = false;  // decode, cat: decode even a file the key does not seem to fit
    std::string journal;
    std::string key_file, to_key_file, keys;
    bool has_size = false;
    std::uint64_t size = 0;
};

inline constexpr char KIT_USAGE_TEXT[] =
    "usage: zelkit encode|decode SRC... -o DST [--files-from LIST [-0]] [--suffix S] [-j N]\n"
    "                     [--force] [--resume] [--journal F] [--fail-fast] [--follow]\n"
    "       zelkit rekey SRC... -o DST --to-key-file NEW [options as above]\n"
    "       zelkit check SRC... [--keys FILE]\n"
    "       zelkit verify PLAIN ENCODED [--suffix S] [-j N]\n"
    "       zelkit cat FILE... (- for standard input)\n"
    "       zelkit encode - (-o OUT | --size N)\n"
    "       zelkit FILE|FOLDER...  each encoded beside itself to NAME.zel, or NAME.zel decoded to NAME\n"
    "common: [--key-file F] [--progress | --quiet]; the key also from ZEL_KEY or ZEL_KEY_FILE\n"
    "decode, cat: [--no-key-check] decodes even what the key does not seem to fit (a damaged file)\n";

// False, with a message in *error, when the line is not understood.
bool parse_kit_arguments(int argc, char** argv, KitOptions* options, std::string* error);

}  // namespace zel
