#include "zelkit/commands.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/engine.h"
#include "batch/journal.h"
#include "cli/key_setting.h"
#include "filecodec/format.h"
#include "filecodec/key_fit.h"
#include "filecodec/passes.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/staged_output.h"
#include "platform/tree.h"
#include "zelkit/arguments.h"
#include "zelkit/drop.h"
#include "zelkit/progress.h"
#include "zelkit/tree_jobs.h"

namespace zel {

// The prefix, text and newline are joined first, so that the line goes out in one write_text call.
void say(const std::string& text) {
    const std::string line = "zelkit: " + text + "\n";
    write_text(standard_error(), line.data(), line.size());
}

namespace {

void say_about(const std::string& path, const char* what) { say(path + ": " + what); }

// Returns the status so that a caller can report and leave in one statement. The "- 1" keeps the
// text's closing NUL out of the output.
int usage_error(const std::string& error) {
    say(error);
    write_text(standard_error(), KIT_USAGE_TEXT, sizeof KIT_USAGE_TEXT - 1);
    return KIT_USAGE;
}

}  // namespace

// The key: --key-file when given, else the key setting of zel (ZEL_KEY, ZEL_KEY_FILE).
bool read_key(const KitOptions& options, KeySetting* key) {
    const KeySettingStatus status = options.key_file.empty() ? read_key_setting_from_environment(key)
                                                             : read_key_setting(nullptr, options.key_file.c_str(), key);
    switch (status) {
        case KeySettingStatus::ok: return true;
        case KeySettingStatus::missing: say("no key: set ZEL_KEY or ZEL_KEY_FILE, or give --key-file"); break;
        case KeySettingStatus::ambiguous: say("both ZEL_KEY and ZEL_KEY_FILE are set"); break;
        case KeySettingStatus::malformed: say("the key is not 16 hexadecimal digits"); break;
        case KeySettingStatus::unreadable: say("the key file cannot be read"); break;
        case KeySettingStatus::kernel: say("ZEL_KERNEL names a kernel this build or processor cannot run"); break;
    }
    return false;
}

// Lets check tell "no key given", which it accepts, from a key that is given but bad, which
// read_key reports. An empty variable counts as unset.
bool key_setting_present(const KitOptions& options) {
    const char* value = environment_value("ZEL_KEY");
    const char* file = environment_value("ZEL_KEY_FILE");
    return !options.key_file.empty() || (value != nullptr && *value != '\0') || (file != nullptr && *file != '\0');
}

namespace {

// Set by the first interrupting signal (Ctrl+C): the batch winds down, then the
// process ends by that signal.
std::atomic<bool> interrupted{false};

// The wiping sits in the destructor so that early returns are covered too.
struct SecretKey {
    KeySetting key{};
    ~SecretKey() { wipe_secret(key.data(), key.size()); }
};

// Progress on standard error when it is a terminal, or when asked for.
FileHandle progress_target(const KitOptions& options) {
    // Tested first, so that --quiet silences the line even on a terminal. NO_FILE turns off the
    // drawing, not the messages about failed files.
    if (options.quiet) return NO_FILE;
    return options.progress || is_terminal(standard_error()) ? standard_error() : NO_FILE;
}

struct RunState {
    BatchProgress progress;
    BatchMode mode;
};

void on_result(void* context, const BatchResult& r) {
    auto* state = static_cast<RunState*>(context);
    const bool failure = r.status != BATCH_DONE && r.status != BATCH_SKIPPED && r.status != BATCH_NOT_FILE;
    if (failure || r.status == BATCH_NOT_FILE) {
        const std::string about = r.status == BATCH_DIFFERS ? std::string(r.source) + ": differs from " + r.destination
                                                            : std::string(r.source) + ": " + r.reason;
        batch_progress_message(&state->progress, "zelkit: " + about + "\n");
    }
    state->progress.files_done.fetch_add(1, std::memory_order_relaxed);
}

// What the walk leaves out, reported as it is met; the failures among it (a source
// that cannot be opened, a folder that cannot be read) count as failed, the rest as
// left out.
struct PassedCounts {
    std::uint64_t failures = 0, left_out = 0;
};

void count_passed(PassedCounts* counts, const Passed& p) { ++(p.failure ? counts->failures : counts->left_out); }

// The batch's source: the walk of its sources, reporting beside the progress line.
struct KitSource {
    TreeWalk walk;
    RunState* state = nullptr;
    PassedCounts passed;
};

void report_passed(void* context, const Passed& p) {
    auto* kit = static_cast<KitSource*>(context);
    count_passed(&kit->passed, p);
    batch_progress_message(&kit->state->progress, "zelkit: " + p.path + ": " + p.reason + "\n");
}

bool next_kit_job(void* context, BatchJob* job) { return next_walk_job(&static_cast<KitSource*>(context)->walk, job); }

// A walk that only counts, nothing kept and nothing reported: the totals of a progress
// line, and whether a fail-fast batch meets a failure before its first file.
struct WalkTotals {
    std::uint64_t jobs = 0, bytes = 0;
    PassedCounts passed;
};

void count_only(void* context, const Passed& p) { count_passed(&static_cast<WalkTotals*>(context)->passed, p); }

WalkTotals count_walk(const BatchSources& sources, bool bytes) {
    WalkTotals totals;
    TreeWalk walk;
    start_walk(sources, count_only, &totals, &walk);
    walk.journal = nullptr;  // what is done counts all the same
    BatchJob job;
    std::string source;
    while (next_walk_job(&walk, &job)) {
        ++totals.jobs;
        if (!bytes) continue;
        whole_source(job, &source);
        totals.bytes += entry_info(source.c_str(), true).size;
    }
    return totals;
}

// The counts the summary line shows, and the status follows from them alone.
struct Counts {
    std::uint64_t done, skipped, failed, left_out, not_started;
};

Counts batch_counts(const BatchSummary& s, std::uint64_t passed_failures, std::uint64_t passed_left_out) {
    return {s.done, s.skipped, s.failed + passed_failures, s.not_files + passed_left_out, s.not_started};
}

// Verifying says equal only for what it compared: a file left out is no success.
int status_of(const Counts& c, BatchMode mode) {
    const bool all_done = c.failed == 0 && c.not_started == 0 && (mode != BatchMode::verify || c.left_out == 0);
    return all_done ? KIT_DONE : KIT_SOME_FAILED;
}

void summarize(const KitOptions& options, const Counts& c, std::uint64_t bytes_in, std::int64_t elapsed_ns) {
    if (options.quiet) return;
    char bytes[32];
    format_bytes(bytes, sizeof bytes, double(bytes_in));
    char line[256];
    std::snprintf(line, sizeof line,
                  "%llu done, %llu skipped, %llu failed, %llu left out, %llu not started; %s in %.2f s",
                  static_cast<unsigned long long>(c.done), static_cast<unsigned long long>(c.skipped),
                  static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.left_out),
                  static_cast<unsigned long long>(c.not_started), bytes, double(elapsed_ns) / 1e9);
    say(line);
}

// What a refused journal is reported as, and its status.
bool journal_refused(const BatchSettings& settings, int status, int* kit_status) {
    switch (status) {
        case BATCH_CANNOT_OPEN:
            say(settings.journal + ": cannot open the journal, or it is a file that is not a journal");
            *kit_status = KIT_CANNOT_OPEN;
            return true;
        case BATCH_OTHER_KEY:
            say(settings.journal + ": its batch had another key" +
                (settings.mode == BatchMode::rekey ? " or another new key" : "") +
                "; resume with the key it had, or remove the journal to start another batch");
            *kit_status = KIT_KEY_SETTING;
            return true;
        case BATCH_OTHER_OPTIONS:
            say(settings.journal + ": its batch had another command or --suffix; resume with the ones it had, " +
                "or remove the journal to start another batch");
            *kit_status = KIT_CANNOT_OPEN;
            return true;
        case BATCH_EARLIER_JOURNAL:
            say(settings.journal + ": written by an earlier zelkit, which kept no key check; finish it with " +
                "that version, or remove the journal and run again without --resume (with --force to replace " +
                "what it made)");
            *kit_status = KIT_CANNOT_OPEN;
            return true;
        default: return false;
    }
}

}  // namespace

int run_jobs(const KitOptions& options, BatchSettings& settings, const BatchSources& sources) {
    RunState state;
    state.mode = settings.mode;
    KitSource kit;
    kit.state = &state;
    for (const Passed& p : sources.given.passed) {
        say_about(p.path, p.reason);
        count_passed(&kit.passed, p);
    }
    state.progress.to = progress_target(options);
    // The totals only where a line shows them; a failure found before the work (a path
    // the system cannot take, a link to nothing, a folder that cannot be read) stops a
    // fail-fast batch before its first file, so such a batch looks first.
    const bool line = state.progress.to != NO_FILE;
    bool stop_at_once = settings.fail_fast && kit.passed.failures > 0;
    if (line || (settings.fail_fast && !stop_at_once)) {
        const WalkTotals totals = count_walk(sources, line);
        state.progress.files_total = totals.jobs;
        state.progress.bytes_total = totals.bytes;
        stop_at_once = settings.fail_fast && (kit.passed.failures + totals.passed.failures) > 0;
    }
    state.progress.started_ns = monotonic_ns();
    settings.threads = options.threads;
    settings.on_result = on_result;
    settings.context = &state;
    settings.bytes_seen = &state.progress.bytes_done;
    // The journal is opened all the same, for the resume.
    if (stop_at_once) settings.drop_finished_journal = false;
    start_walk(sources, report_passed, &kit, &kit.walk);
    JobSource source;
    if (!stop_at_once) source.next = next_kit_job;
    source.context = &kit;
    source.distinct_outputs = sources_distinct(sources);
    source.failures = &kit.passed.failures;
    BatchSummary summary;
    start_batch_progress(&state.progress);
    const int status = run_batch(settings, source, &summary);
    if (stop_at_once) {
        BatchJob job;
        while (next_walk_job(&kit.walk, &job)) ++summary.not_started;
    }
    stop_batch_progress(&state.progress);
    int refused = 0;
    if (journal_refused(settings, status, &refused)) return refused;
    if (status != BATCH_DONE) {
        say("cannot start the batch's threads");
        return KIT_PASS_FAILED;
    }
    if (interrupt_requested() != 0) say("interrupted: what is done is named and journalled; --resume does the rest");
    const Counts counts = batch_counts(summary, kit.passed.failures, kit.passed.left_out);
    summarize(options, counts, summary.bytes_in, monotonic_ns() - state.progress.started_ns);
    return status_of(counts, settings.mode);
}

void resume_by_folders(BatchSettings* settings, BatchSources* sources, JournalFolders* records) {
    if (!settings->resume || !sources->listed.empty() || !sources->given.jobs.empty() || settings->journal.empty())
        return;
    if (open_journal_folders(settings->journal.c_str(), records) != JournalRead::ok) return;
    sources->journal = records;
    settings->jobs_bring_journal = true;
}

namespace {

// Standard input encoded as it comes. To standard output the header goes first, so
// the size must be given.
int encode_standard_input(const KitOptions& options, const KeySetting& key) {
    const bool to_file = !options.output.empty();
    if (!to_file && !options.has_size) return usage_error("encoding standard input needs -o OUT or --size N");
    if (options.has_size && options.size > MAX_PLAIN_SIZE) {
        say("--size is too large for the format");
        return 2;
    }
    StagedOutput staged;
    OutputFile to_remove;
    FileHandle out = standard_output();
    FileIdentity replaces;
    if (to_file) {
        const EntryInfo there = entry_info(options.output.c_str(), false);
        if (there.kind != EntryKind::missing && !options.force) {
            say_about(options.output, "the output exists");
            return KIT_CANNOT_OPEN;
        }
        replaces = there.identity;
        const std::string folder = folder_part(options.output);
        // One output, as zel writes one: a signal drops it from the handler (no hidden
        // name left) and ends the process, while standard input may keep the run
        // waiting in a read.
        install_interrupt_cleanup();
        hold_interrupts();
        const bool staged_ok = (folder.empty() || make_folders(folder.c_str())) &&
                               stage_output(options.output.c_str(), 0666u & ~process_umask(), &staged);
        if (staged_ok) {
            to_remove.handle = staged.handle;
            to_remove.regular = true;
            to_remove.way = OutputWay::new_file;
            to_remove.file = staged.file;
            set_output_to_remove(&to_remove);
        }
        release_interrupts();
        if (!staged_ok) {
            say_about(options.output, "cannot create the output");
            return KIT_CANNOT_OPEN;
        }
        out = staged.handle;
    }
    // Into a file the chunk pass writes the header again once the size is known; the
    // file is synced here, with its name.
    OutputFile output;
    output.handle = out;
    output.regular = to_file;
    PassOptions pass;
    pass.durable = false;
    std::uint64_t total = 0;
    bool ok = encode_stream(standard_input(), options.has_size ? options.size : NO_DECLARED_SIZE, output, key, pass,
                            &total) == PassStatus::ok;
    if (to_file) hold_interrupts();
    PlaceStatus placed = PlaceStatus::failed;
    if (ok && to_file) {
        StagedOutput* group[] = {&staged};
        ok = sync_staged(group, 1);
        if (ok) placed = place_output(&staged, replaces.known ? &replaces : nullptr);
        ok = ok && placed == PlaceStatus::placed && sync_names(group, 1);
    }
    if (to_file) {
        ok ? close_staged(&staged) : discard_staged(&staged);
        set_output_to_remove(nullptr);
        release_interrupts();
    }
    // Another run named the output first (it was free at the start): refused as zel
    // refuses it, not a failed pass.
    if (placed == PlaceStatus::taken) {
        say_about(options.output, "the output exists");
        return KIT_CANNOT_OPEN;
    }
    if (!ok) {
        say("encoding standard input failed");
        return KIT_PASS_FAILED;
    }
    return KIT_DONE;
}

// A suffix is part of one name: with a separator in it, an output would land in
// another folder, or outside DST.
bool suffix_allowed(const KitOptions& options) {
    for (const char c : options.suffix)
        if (is_path_separator(c)) {
            say("--suffix may not hold a path separator");
            return false;
        }
    return true;
}

int batch_command(const KitOptions& options, BatchMode mode) {
    if (options.paths.size() == 1 && options.paths[0] == "-" && mode == BatchMode::encode) {
        SecretKey key;
        if (!read_key(options, &key.key)) return KIT_KEY_SETTING;
        return encode_standard_input(options, key.key);
    }
    if (options.output.empty()) return usage_error("-o DST is needed");
    if (options.paths.empty() && options.files_from.empty()) return usage_error("no source given");
    if (mode == BatchMode::rekey && options.to_key_file.empty()) return usage_error("rekey needs --to-key-file NEW");
    BatchSettings settings;
    settings.mode = mode;
    settings.cancel = &interrupted;
    install_interrupt_request(&interrupted);
    struct Wipe {
        BatchSettings* s;
        ~Wipe() {
            wipe_secret(s->key.data(), s->key.size());
            wipe_secret(s->new_key.data(), s->new_key.size());
        }
    } wipe{&settings};
    if (!read_key(options, &settings.key)) return KIT_KEY_SETTING;
    if (mode == BatchMode::rekey &&
        read_key_setting(nullptr, options.to_key_file.c_str(), &settings.new_key) != KeySettingStatus::ok) {
        say("the new key file cannot be read or is not 16 hexadecimal digits");
        return KIT_KEY_SETTING;
    }
    if (!suffix_allowed(options)) return KIT_CANNOT_OPEN;
    for (const std::string& source : options.paths)
        if (entry_info(source.c_str(), true).kind == EntryKind::folder && path_within(options.output, source)) {
            say(options.output + " lies inside " + source);
            return KIT_CANNOT_OPEN;
        }
    // The list is read before DST is made: a refusal leaves nothing behind.
    std::vector<std::string> listed;
    if (!options.files_from.empty() && !read_path_list(options.files_from.c_str(), options.nul_separated, &listed)) {
        say_about(options.files_from, "cannot read the list");
        return KIT_CANNOT_OPEN;
    }
    // A finished batch took its journal away: a resume has nothing to do, unless DST
    // is new or empty (a first run given --resume).
    if (options.resume && options.journal.empty() && batch_finished(options.output)) {
        if (!options.quiet)
            say(options.output + ": no journal, so nothing to resume (a finished batch removes its journal); run " +
                "without --resume for files added since");
        return KIT_DONE;
    }
    JobPlan plan;
    plan.destination = options.output;
    plan.suffix = options.suffix;
    plan.rule = mode == BatchMode::encode   ? SuffixRule::add
                : mode == BatchMode::decode ? SuffixRule::remove
                                            : SuffixRule::none;
    plan.follow = options.follow;
    settings.journal = options.journal.empty() ? join_path(options.output, JOURNAL_NAME) : options.journal;
    settings.journal_options = "suffix=" + (plan.rule == SuffixRule::none ? std::string() : plan.suffix);
    settings.resume = options.resume;
    // A journal kept outside DST is refused before DST is made, so that the refusal
    // leaves nothing behind.
    int refused = 0;
    if (journal_refused(settings, check_batch_journal(settings), &refused)) return refused;
    if (!make_folders(options.output.c_str())) {
        say_about(options.output, "cannot make the folder");
        return KIT_CANNOT_OPEN;
    }
    BatchSources sources;
    sources.plan = plan;
    sources.paths = options.paths;
    sources.listed = std::move(listed);
    JournalFolders records;
    resume_by_folders(&settings, &sources, &records);
    // DST holds only its outputs once the batch is done (nothing failed, nor left out
    // for a fault); a journal --journal names stays.
    settings.drop_finished_journal = options.journal.empty();
    settings.force = options.force;
    settings.fail_fast = options.fail_fast;
    settings.check_key = !options.no_key_check;
    return run_jobs(options, settings, sources);
}

int verify_command(const KitOptions& options) {
    if (options.paths.size() != 2) return usage_error("verify takes PLAIN and ENCODED");
    BatchSettings settings;
    settings.mode = BatchMode::verify;
    settings.cancel = &interrupted;
    install_interrupt_request(&interrupted);
    SecretKey key;
    if (!read_key(options, &key.key)) return KIT_KEY_SETTING;
    settings.key = key.key;
    const std::string& plain = options.paths[0];
    const std::string& encoded = options.paths[1];
    BatchSources sources;
    if (!suffix_allowed(options)) return KIT_CANNOT_OPEN;
    const EntryKind plain_kind = entry_info(plain.c_str(), true).kind;
    if (plain_kind == EntryKind::folder || entry_info(encoded.c_str(), true).kind == EntryKind::folder) {
        sources.plan.destination = encoded;
        sources.plan.suffix = options.suffix;
        sources.plan.rule = SuffixRule::add;
        sources.plan.follow = options.follow;
        sources.paths.push_back(plain);
    } else {
        sources.given.jobs.push_back({plain, encoded});
    }
    const int status = run_jobs(options, settings, sources);
    wipe_secret(settings.key.data(), settings.key.size());
    return status;
}

// One line a key, blank lines skipped; the keys keep their line numbers. 0 when read,
// else the number of the first line that is no key, or -1 when the file cannot be read.
// A file left out of a check, reported as the walk meets it.
void say_left_out(void* context, const Passed& p) {
    say_about(p.path, p.reason);
    ++*static_cast<std::uint64_t*>(context);
}

long read_keys(const std::string& path, std::vector<KeySetting>* keys, std::vector<unsigned>* lines) {
    constexpr std::size_t MOST_BYTES = 1 << 24;
    const FileHandle file = open_list(path);
    if (file == NO_FILE) return -1;
    // Room for the most there may be, so that no copy of the keys is left in memory
    // given back by a growing string.
    std::string text;
    text.reserve(MOST_BYTES);
    char piece[4096];
    bool ok = true;
    for (;;) {
        const long long got = read_some(file, piece, sizeof piece);
        if (got < 0 || text.size() + std::size_t(std::max(got, 0LL)) > MOST_BYTES) ok = false;
        if (got <= 0 || !ok) break;
        text.append(piece, std::size_t(got));
    }
    wipe_secret(piece, sizeof piece);
    close_list(path, file);
    unsigned line = 0;
    long bad_line = ok ? 0 : -1;
    for (std::size_t start = 0; bad_line == 0 && start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++line;
        const std::string_view entry(text.data() + start, end - start);
        if (entry.find_first_not_of(" \t\r") != std::string_view::npos) {
            KeySetting key;
            if (!parse_key_text(entry, true, &key)) bad_line = long(line);
            keys->push_back(key);
            lines->push_back(line);
        }
        start = end + 1;
    }
    wipe_secret(text.data(), text.size());
    return bad_line;
}

int check_command(const KitOptions& options) {
    if (options.paths.empty()) return usage_error("check takes one path or more");
    std::vector<KeySetting> keys;
    std::vector<unsigned> lines;
    struct Wipe {
        std::vector<KeySetting>* k;
        ~Wipe() {
            for (KeySetting& key : *k) wipe_secret(key.data(), key.size());
        }
    } wipe{&keys};
    if (!options.keys.empty()) {
        const long bad_line = read_keys(options.keys, &keys, &lines);
        if (bad_line != 0) {
            say(options.keys + (bad_line < 0 ? std::string(": cannot be read")
                                             : ": line " + std::to_string(bad_line) + " is not a key"));
            return KIT_KEY_SETTING;
        }
    } else if (key_setting_present(options)) {
        keys.emplace_back();
        lines.push_back(0);
        if (!read_key(options, &keys.back())) return KIT_KEY_SETTING;
    }
    BatchSources sources;
    sources.plan.follow = options.follow;
    sources.paths = options.paths;
    // As verify: a file left out was not checked, so the status cannot say it fits.
    std::uint64_t failures = 0;
    TreeWalk walk;
    start_walk(sources, say_left_out, &failures, &walk);
    std::string out;
    for (BatchJob listed; next_walk_job(&walk, &listed);) {
        const BatchJob job = whole_job(listed);
        InputFile in;
        PassPlan encoding;
        std::uint8_t header[HEADER_BYTES], last[BLOCK_BYTES];
        std::string verdict;
        bool good = false;
        if (open_input(job.source.c_str(), &in) != InputOpen::ok) {
            verdict = "cannot open";
        } else if (plan_decode(in, &encoding) != PlanStatus::ok) {
            verdict = "not a well-formed encoding";
        } else if (!read_at(in.handle, last, sizeof last, in.size - BLOCK_BYTES)) {
            verdict = "reading failed";
        } else if (keys.empty()) {
            verdict = "well formed, " + std::to_string(encoding.plain_size) + " plain bytes";
            good = true;
        } else {
            store_header(header, encoding.plain_size);
            // A sure fit wins over a probable one.
            int sure = -1, probable = -1;
            for (std::size_t i = 0; i < keys.size() && sure < 0; ++i) {
                const KeyFit fit = key_fit_of(header, last, in.size, keys[i]);
                if (fit == KeyFit::fits) sure = int(i);
                if (fit == KeyFit::probable && probable < 0) probable = int(i);
            }
            const bool by_line = !options.keys.empty();
            const int found = sure >= 0 ? sure : probable;
            good = found >= 0;
            if (!good)
                verdict = by_line ? "no key fits" : "the key does not fit";
            else if (by_line)
                verdict = std::string(sure >= 0 ? "key" : "probably key") + " on line " +
                          std::to_string(lines[std::size_t(found)]);
            else
                verdict = sure >= 0 ? "the key fits" : "the key probably fits (one byte of padding)";
        }
        if (in.handle != NO_FILE) close_quietly(in.handle);
        if (!good) ++failures;
        out += job.source + ": " + verdict + "\n";
        if (out.size() >= 1 << 16) {
            write_text(standard_output(), out.data(), out.size());
            out.clear();
        }
    }
    write_text(standard_output(), out.data(), out.size());
    return failures > 0 ? KIT_SOME_FAILED : KIT_DONE;
}

// An encoding on standard input decoded to standard output as it comes: the header
// gives the length. The last block's padding can only be looked at when it arrives,
// after the rest went out: a wrong key then fails the run (the bytes written were
// wrong too) unless the check is off.
int cat_standard_input(const KitOptions& options, const KeySetting& key) {
    PassPlan plan;
    const PlanStatus planned = plan_decode_stream(standard_input(), &plan);
    if (planned != PlanStatus::ok) {
        say("-: not a well-formed encoding");
        return planned == PlanStatus::read_failed ? KIT_PASS_FAILED : 2;
    }
    OutputFile out;
    out.handle = standard_output();
    PassOptions pass;
    pass.check_padding = !options.no_key_check;
    switch (decode_stream(plan, out, key, pass)) {
        case PassStatus::ok: break;
        case PassStatus::wrong_key: say(std::string("-: ") + WRONG_KEY_REASON); return 2;
        case PassStatus::input_short: say("-: standard input ends before the encoding does"); return KIT_PASS_FAILED;
        case PassStatus::write_failed: say("-: decoding to standard output failed"); return KIT_PASS_FAILED;
        case PassStatus::read_failed:
        case PassStatus::no_memory:
        case PassStatus::stopped:
        case PassStatus::differs: say("-: reading standard input failed"); return KIT_PASS_FAILED;
    }
    std::uint8_t more = 0;
    if (read_some(standard_input(), &more, 1) != 0) {
        say("-: standard input goes on past the encoding");
        return KIT_PASS_FAILED;
    }
    return KIT_DONE;
}

int cat_command(const KitOptions& options) {
    if (options.paths.empty()) return usage_error("cat takes one file or more");
    SecretKey key;
    if (!read_key(options, &key.key)) return KIT_KEY_SETTING;
    const FileIdentity output = stream_identity(standard_output());
    for (const std::string& path : options.paths) {
        if (path == "-") {
            const int status = cat_standard_input(options, key.key);
            if (status != KIT_DONE) return status;
            continue;
        }
        InputFile in;
        const InputOpen opened = open_input(path.c_str(), &in);
        if (opened != InputOpen::ok) {
            say_about(path, opened == InputOpen::cannot_open ? "cannot open" : "not a regular file");
            return opened == InputOpen::cannot_open ? 1 : 2;
        }
        PassPlan plan;
        int status = KIT_DONE;
        if (same_file(output, in.identity)) {
            say_about(path, "is standard output's file");
            status = 1;
        } else if (plan_decode(in, &plan) != PlanStatus::ok) {
            say_about(path, "not a well-formed encoding");
            status = 2;
        } else if (!options.no_key_check && key_fit(plan, key.key) == KeyFit::wrong) {
            say_about(path, WRONG_KEY_REASON);
            status = 2;
        } else {
            OutputFile out;
            out.handle = standard_output();
            PassOptions pass;
            pass.threads = options.threads;
            if (decode_file(plan, out, key.key, {}, pass) != PassStatus::ok) {
                say_about(path, "decoding to standard output failed");
                status = KIT_PASS_FAILED;
            }
        }
        close_quietly(in.handle);
        if (status != KIT_DONE) return status;
    }
    return KIT_DONE;
}

int run_command(int argc, char** argv) {
    program_arguments(&argc, &argv);
    ensure_standard_descriptors();
    KitOptions options;
    std::string error;
    if (!parse_kit_arguments(argc, argv, &options, &error)) return usage_error(error);
    switch (options.command) {
        case Command::none:
        case Command::help: write_text(standard_output(), KIT_USAGE_TEXT, sizeof KIT_USAGE_TEXT - 1); return KIT_DONE;
        default: break;
    }
    switch (options.command) {
        case Command::none:
        case Command::help: return KIT_DONE;
        case Command::encode: return batch_command(options, BatchMode::encode);
        case Command::decode: return batch_command(options, BatchMode::decode);
        case Command::rekey: return batch_command(options, BatchMode::rekey);
        case Command::verify: return verify_command(options);
        case Command::check: return check_command(options);
        case Command::cat: return cat_command(options);
        case Command::drop: return drop_command(options);
    }
    return KIT_USAGE;
}

}  // namespace

// run_command is a function of its own so that its locals, and those of the commands, are
// destroyed before the process may end by a signal.
int zelkit_main(int argc, char** argv) {
    const int status = run_command(argc, argv);
    // The keys are wiped by now; a batch stopped by a signal ends by it.
    if (interrupt_requested() != 0) end_by_interrupt();
    return status;
}

}  // namespace zel
