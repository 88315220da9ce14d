/*
 * Turns argv into a filled KitOptions: the first word picks the command, and the loop over the
 * rest sorts each word into a path, a flag, a text value or a number. Two tables pair option
 * spellings with the fields they set, while the numeric options are handled by hand because they
 * need checks. Parsing stops at the first error, so options may then be partly filled. Whether a
 * command has the paths and options it needs is left to the command itself.
 */
#include "zelkit/arguments.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace zel {

namespace {

struct CommandName {
    const char* name;
    Command command;
};

constexpr CommandName COMMANDS[] = {
    {"encode", Command::encode}, {"decode", Command::decode}, {"rekey", Command::rekey}, {"check", Command::check},
    {"verify", Command::verify}, {"cat", Command::cat},       {"help", Command::help},   {"--help", Command::help},
};

// Succeeds only when the digits fill the whole text: "12k" stops at the k and fails, though 12 has
// already been stored in *value. A sign, a blank or a number too large for Number fails too.
template <class Number>
bool parse_count(std::string_view text, Number* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The pointer to member lets one loop store into whichever field the matching row names, so a new
// text option needs only a row.
struct ValueOption {
    const char* name;
    std::string KitOptions::*field;
};

constexpr ValueOption STRING_OPTIONS[] = {
    {"-o", &KitOptions::output},
    {"--output", &KitOptions::output},
    {"--files-from", &KitOptions::files_from},
    {"--suffix", &KitOptions::suffix},
    {"--journal", &KitOptions::journal},
    {"--key-file", &KitOptions::key_file},
    {"--to-key-file", &KitOptions::to_key_file},
    {"--keys", &KitOptions::keys},
};

struct FlagOption {
    const char* name;
    bool KitOptions::*field;
};

constexpr FlagOption FLAG_OPTIONS[] = {
    {"-0", &KitOptions::nul_separated}, {"--force", &KitOptions::force},
    {"--resume", &KitOptions::resume},  {"--fail-fast", &KitOptions::fail_fast},
    {"--follow", &KitOptions::follow},  {"--progress", &KitOptions::progress},
    {"--quiet", &KitOptions::quiet},    {"--no-key-check", &KitOptions::no_key_check},
};

}  // namespace

bool parse_kit_arguments(int argc, char** argv, KitOptions* options, std::string* error) {
    if (argc < 2) {
        options->command = Command::help;
        return true;
    }
    for (const CommandName& c : COMMANDS)
        if (std::strcmp(argv[1], c.name) == 0) options->command = c.command;
    // No command, only paths (files dropped onto the program): each word is a path,
    // none an option.
    if (options->command == Command::none && argv[1][0] != '-' && argv[1][0] != '\0') {
        // The loop starts at 1, not 2, because the first word is itself a path here.
        options->command = Command::drop;
        for (int i = 1; i < argc; ++i) options->paths.emplace_back(argv[i]);
        return true;
    }
    if (options->command == Command::none) {
        *error = std::string("unknown command '") + argv[1] + "'";
        return false;
    }
    bool options_over = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" is too short to be an option and becomes a path, which encode and cat read as
        // standard input.
        if (options_over || arg.size() < 2 || arg[0] != '-') {
            options->paths.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_over = true;
            continue;
        }
        // "--name=value" and "-jN" as well as "--name value".
        std::string_view name = arg, attached;
        bool has_attached = false;
        // Only the first equals sign splits, so "--suffix=a=b" gives the value "a=b".
        if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            attached = arg.substr(equals + 1);
            has_attached = true;
        } else if (arg.size() > 2 && arg[1] != '-' && (arg[1] == 'j' || arg[1] == 'o')) {
            // "-j8" splits into "-j" and "8". Other short words stay whole, so "-x5" ends as an
            // unknown option.
            name = arg.substr(0, 2);
            attached = arg.substr(2);
            has_attached = true;
        }
        // Advances i past a separate value, so the main loop doesn't see it again; call it at most
        // once per option. The next word is taken even if it starts with a dash.
        auto value = [&](std::string_view* out) {
            if (has_attached) {
                *out = attached;
                return true;
            }
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        bool known = false;
        // A flag takes no value: "--force=yes" matches nothing here and is refused as unknown.
        for (const FlagOption& f : FLAG_OPTIONS)
            if (name == f.name && !has_attached) {
                options->*f.field = true;
                known = true;
            }
        for (const ValueOption& v : STRING_OPTIONS)
            if (name == v.name) {
                std::string_view text;
                if (!value(&text)) return false;
                // A repeated option overwrites the earlier value, so the last one wins.
                options->*v.field = std::string(text);
                known = true;
            }
        if (name == "-j" || name == "--jobs") {
            std::string_view text;
            if (!value(&text)) return false;
            if (!parse_count(text, &options->threads) || options->threads == 0) {
                *error = "-j needs a count of 1 or more";
                return false;
            }
            known = true;
        } else if (name == "--size") {
            std::string_view text;
            if (!value(&text)) return false;
            if (!parse_count(text, &options->size)) {
                *error = "--size needs a byte count";
                return false;
            }
            // Tells "--size 0" apart from no size given, as size is 0 in both cases.
            options->has_size = true;
            known = true;
        }
        if (!known) {
            *error = std::string("unknown option '") + std::string(arg) + "'";
            return false;
        }
    }
    // Checked after the loop, so the order of the two flags doesn't matter.
    if (options->progress && options->quiet) {
        *error = "--progress and --quiet exclude each other";
        return false;
    }
    return true;
}

}  // namespace zel
