/*
 * Turns the command line into FsOptions in one pass over the words, then checks the result as a
 * whole. Options with values move the shared index past the word they consume, and mount options
 * are split between zelfs's own and those kept for FUSE. Checks that depend on several options
 * wait until the pass is over, so the order of options does not matter to them.
 */
#include "zelfs/options.h"

#include <string_view>

namespace zel {

namespace {

// "-o a,b,c": ro and rw are ours, the rest goes on to FUSE.
void take_mount_options(std::string_view list, FsOptions* options, std::string* rest) {
    // The last of ro and rw wins, and empty items vanish: "rw,allow_other,,ro" leaves writable
    // false and rest "allow_other".
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item == "rw") {
            options->writable = true;
        } else if (item == "ro") {
            options->writable = false;
        } else if (!item.empty()) {
            if (!rest->empty()) *rest += ',';
            *rest += item;
        }
    }
}

// An option with a value, as "--name VALUE" or "--name=VALUE".
bool value_option(const std::vector<std::string>& words, std::size_t* i, std::string_view name, std::string* value,
                  bool* missing) {
    const std::string& word = words[*i];
    if (word == name) {
        // True even without a value: the word was recognised, and missing lets the caller report
        // that instead of an unknown option.
        if (*i + 1 >= words.size()) {
            *missing = true;
            return true;
        }
        *value = words[++*i];
        return true;
    }
    // The '=' must follow the name directly: "--suffix=.z" gives ".z", while "--suffixes" is no
    // match.
    if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 && word[name.size()] == '=') {
        *value = word.substr(name.size() + 1);
        return true;
    }
    return false;
}

}  // namespace

ParseStatus parse_fs_options(const std::vector<std::string>& words, FsOptions* options, std::string* why) {
    std::vector<std::string> places;
    bool only_places = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool missing = false;
        // An empty word counts as a place, which also keeps word[0] from being read on it.
        if (only_places || word.empty() || word[0] != '-') {
            places.push_back(word);
        } else if (word == "--") {
            only_places = true;
        } else if (word == "--reverse") {
            options->reverse = true;
        } else if (word == "-h" || word == "--help") {
            options->help = true;
        } else if (value_option(words, &i, "--suffix", &options->suffix, &missing) ||
                   value_option(words, &i, "--spool", &options->spool, &missing)) {
            if (missing) {
                *why = word + " needs a value";
                return ParseStatus::usage;
            }
        } else if (word == "-o" || word.compare(0, 2, "-o") == 0) {
            std::string list;
            if (word == "-o") {
                if (i + 1 >= words.size()) {
                    *why = "-o needs a value";
                    return ParseStatus::usage;
                }
                list = words[++i];
            } else {
                list = word.substr(2);
            }
            std::string rest;
            take_mount_options(list, options, &rest);
            // Skipped when the list held only ro or rw, so FUSE is not handed an empty -o.
            if (!rest.empty()) options->fuse_args.push_back("-o" + rest);
        } else if (word == "-f" || word == "-d" || word == "-s") {
            options->fuse_args.push_back(word);
        } else {
            *why = "unknown option " + word;
            return ParseStatus::usage;
        }
    }
    // Help needs no SRC or MNT, so it returns before they are checked; an option not understood
    // has already failed above.
    if (options->help) return ParseStatus::ok;
    if (places.size() != 2) {
        *why = "SRC and MNT are needed";
        return ParseStatus::usage;
    }
    options->source = places[0];
    options->mount_point = places[1];
    if (options->suffix.empty() || options->suffix.find('/') != std::string::npos) {
        *why = "the suffix must be a non-empty name without '/'";
        return ParseStatus::usage;
    }
    if (options->reverse && options->writable) {
        *why = "the reverse view is read-only";
        return ParseStatus::usage;
    }
    // Only a writing view has a use for a spool folder, so one given without rw is refused rather
    // than ignored.
    if (!options->spool.empty() && !options->writable) {
        *why = "--spool needs -o rw";
        return ParseStatus::usage;
    }
    return ParseStatus::ok;
}

}  // namespace zel
