#include "zelkit/drop.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "batch/engine.h"
#include "cli/key_setting.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/tree.h"
#include "zelkit/commands.h"
#include "zelkit/tree_jobs.h"

namespace zel {

namespace {

std::atomic<bool> interrupted{false};

// Windows' names are the same in any case, and files from its older systems are often
// named in capitals (REPORT.ZEL); elsewhere case makes another name.
bool ends_in_suffix(const std::string& name) {
    const std::size_t n = sizeof DROP_SUFFIX - 1;
    if (name.size() <= n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[name.size() - n + i];
#ifdef _WIN32
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
#endif
        if (c != DROP_SUFFIX[i]) return false;
    }
    return true;
}

// The path without separators at its end, and its last part.
std::string trimmed(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && is_path_separator(out.back())) out.pop_back();
    return out;
}

std::string last_part(const std::string& path) {
    std::size_t start = path.size();
    while (start > 0 && !is_path_separator(path[start - 1])) --start;
    return path.substr(start);
}

// A name that no suffix can be added to or taken from: a drive or a root ("C:\", "/"),
// "." or "..".
bool unnamed(const std::string& name) {
    return name.empty() || name == "." || name == ".." || (name.size() == 2 && name[1] == ':');
}

std::string beside(const std::string& path, bool decode) {
    return decode ? path.substr(0, path.size() - (sizeof DROP_SUFFIX - 1)) : path + DROP_SUFFIX;
}

// ZEL_KEY or ZEL_KEY_FILE as for every command; with neither, the default key file.
bool read_drop_key(const KitOptions& options, KeySetting* key) {
    if (key_setting_present(options)) return read_key(options, key);
    const std::string path = default_key_file();
    switch (read_default_key_file(path, key)) {
        case DefaultKeyFile::ok: return true;
        case DefaultKeyFile::absent:
            say("no key: set ZEL_KEY or ZEL_KEY_FILE, or put the key (16 hexadecimal digits) in " +
                (path.empty() ? std::string("the default key file") : path));
            break;
        case DefaultKeyFile::unreadable: say(path + ": the key file cannot be read"); break;
        case DefaultKeyFile::malformed: say(path + ": the key is not 16 hexadecimal digits"); break;
        case DefaultKeyFile::readable_by_others:
            say(path + ": others may read the key file; make it the owner's alone (chmod 600)");
            break;
    }
    return false;
}

// What the console is for this run: ZELKIT_CONSOLE ("alone" or "shared") stands in for
// the system's answer, so that tests can take either side of the rule anywhere.
ConsoleState run_console() {
    const char* setting = environment_value("ZELKIT_CONSOLE");
    if (setting != nullptr && std::strcmp(setting, "alone") == 0) return {1, true};
    if (setting != nullptr && std::strcmp(setting, "shared") == 0) return {2, true};
    return console_state();
}

// The window closes with the process only when the console is its alone; from a
// console (cmd, PowerShell), a script, or with standard input redirected, the messages
// stay where they are and nothing waits.
void hold_window_open() {
    const ConsoleState console = run_console();
    if (console.processes != 1 || !console.input_is_console) return;
    const char prompt[] = "zelkit: press a key to close this window\n";
    write_text(standard_error(), prompt, sizeof prompt - 1);
    wait_for_key_press();
}

struct Group {
    std::string about;  // said before the group's batch
    BatchMode mode;
    std::string destination;  // a tree's output folder, with its journal; "" for files
    BatchSources sources;
};

struct SecretKey {
    KeySetting key{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { wipe_secret(key.data(), key.size()); }
};

int run_drop(const KitOptions& options) {
    const std::string first = options.paths.front();
    if (entry_info(first.c_str(), true).kind == EntryKind::missing) {
        say("unknown command '" + first + "'");
        write_text(standard_error(), KIT_USAGE_TEXT, sizeof KIT_USAGE_TEXT - 1);
        return KIT_USAGE;
    }
    SecretKey key;
    if (!read_drop_key(options, &key.key)) return KIT_KEY_SETTING;

    // Loose files first, in two batches (encoding, decoding), then each folder as a tree.
    Group encode_files{
        "the files without " + std::string(DROP_SUFFIX) + ": encoding beside them", BatchMode::encode, {}, {}};
    Group decode_files{
        "the files ending in " + std::string(DROP_SUFFIX) + ": decoding beside them", BatchMode::decode, {}, {}};
    std::vector<Group> folders;
    for (const std::string& given : options.paths) {
        const std::string path = trimmed(given);
        const std::string name = last_part(path);
        const bool decode = ends_in_suffix(name);
        const EntryInfo info = entry_info(path.c_str(), true);
        switch (info.kind) {
            case EntryKind::file:
                (decode ? decode_files : encode_files).sources.given.jobs.push_back({path, beside(path, decode)});
                break;
            case EntryKind::folder: {
                if (unnamed(name)) {
                    encode_files.sources.given.passed.push_back(
                        {given, "a folder without a name to add the suffix to", true});
                    break;
                }
                Group tree{path + " -> " + beside(path, decode),
                           decode ? BatchMode::decode : BatchMode::encode,
                           beside(path, decode),
                           {}};
                JobPlan& plan = tree.sources.plan;
                plan.destination = tree.destination;
                plan.suffix = DROP_SUFFIX;
                plan.rule = decode ? SuffixRule::remove : SuffixRule::add;
                tree.sources.paths.push_back(path);
                folders.push_back(std::move(tree));
                break;
            }
            case EntryKind::missing: encode_files.sources.given.passed.push_back({given, "cannot open", true}); break;
            case EntryKind::link:
            case EntryKind::special:
                encode_files.sources.given.passed.push_back({given, "not a regular file", false});
                break;
        }
    }
    std::vector<Group*> groups;
    for (Group* g : {&encode_files, &decode_files})
        if (!g->sources.given.jobs.empty() || !g->sources.given.passed.empty()) groups.push_back(g);
    for (Group& g : folders) groups.push_back(&g);

    install_interrupt_request(&interrupted);
    int status = KIT_DONE;
    for (Group* g : groups) {
        if (interrupt_requested() != 0) break;
        if (!options.quiet) say(g->about);
        const bool tree = !g->destination.empty();
        if (tree && !make_folders(g->destination.c_str())) {
            say(g->destination + ": cannot make the folder");
            if (status == KIT_DONE) status = KIT_SOME_FAILED;
            continue;
        }
        BatchSettings settings;
        settings.mode = g->mode;
        settings.key = key.key;
        settings.cancel = &interrupted;
        // A tree dropped again after an interruption is finished, not refused.
        if (tree) settings.journal = join_path(g->destination, JOURNAL_NAME);
        settings.resume = tree;
        // A tree made whole keeps no journal; one with a failure keeps it to be finished.
        settings.drop_finished_journal = tree;
        JournalFolders records;
        resume_by_folders(&settings, &g->sources, &records);
        const int group_status = run_jobs(options, settings, g->sources);
        wipe_secret(settings.key.data(), settings.key.size());
        if (group_status != KIT_DONE && status == KIT_DONE) status = group_status;
    }
    return status;
}

}  // namespace

int drop_command(const KitOptions& options) {
    const int status = run_drop(options);
    if (interrupt_requested() == 0 && status != KIT_USAGE) hold_window_open();
    return status;
}

}  // namespace zel
