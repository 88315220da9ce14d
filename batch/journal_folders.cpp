#include "batch/journal_folders.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "batch/journal_record.h"
#include "batch/walk_order.h"
#include "platform/scratch_file.h"
#include "platform/thread.h"
#include "platform/tree.h"

namespace zel {

namespace {

// A spilled run's read buffer, grown only for a line longer than it.
constexpr std::size_t RUN_BUFFER_BYTES = 16 << 10;
// What a merge of runs into a longer one writes at a time.
constexpr std::size_t MERGE_WRITE_BYTES = 1 << 20;

// The folder of a name as the journal writes it, without the separator before the
// name: a view of the name where it holds no escape, else of it unescaped into *spare.
std::string_view name_folder(std::string_view name, std::string* spare) {
    if (name.find('\\') != std::string_view::npos) {
        // An escape the journal never writes leaves the name in part; its line is no
        // record (journal_record), so where it is filed does not count.
        static_cast<void>(unescape_name(name, spare));
        name = *spare;
    }
    const std::size_t end = last_name_start(name);
    return name.substr(0, end > 0 ? end - 1 : 0);
}

// The folder a record is filed under: a done or failed line's source's, a claim's
// output's.
std::string_view record_folder(const JournalRecord& record, std::string* spare) {
    return name_folder(record.kind == RecordKind::claim ? record.output : record.source, spare);
}

// Where the first reading files a line: the folder of its second field (a claim's
// output, a done or failed line's source), found from that field alone, or false for
// a line whose first word is no record's. A line that only looks like a record is
// filed too and dropped when its run is read back (next_record reads every line as a
// record), so that the one reading a resume waits for before its first job does not
// read each line's numbers and escapes twice over.
bool line_folder(std::string_view line, std::string* spare, std::string_view* folder) {
    constexpr std::string_view WORDS[] = {"claim\t", "done\t", "failed\t"};
    for (const std::string_view word : WORDS) {
        if (!line.starts_with(word)) continue;
        const std::string_view rest = line.substr(word.size());
        *folder = name_folder(rest.substr(0, rest.find('\t')), spare);
        return true;
    }
    return false;
}

struct WalkOrderLess {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard library asks for it so
    bool operator()(std::string_view a, std::string_view b) const { return walk_order_less(a, b); }
};

// A run being gathered: its lines one after the other, and the folders they are in,
// each once (a journal's lines come a few of a folder at a time), in walk order.
struct Gathered {
    struct Record {
        std::size_t line_at;
        std::uint32_t line_size, folder;  // folder: its number in folders
    };
    std::string bytes;
    std::vector<Record> records;
    std::map<std::string, std::uint32_t, WalkOrderLess> folders;
    std::uint32_t last = 0;  // the folder of the record before
    std::string_view last_name;
};

void add_record(Gathered* g, std::string_view line, std::string_view folder) {
    if (g->records.empty() || folder != g->last_name) {
        auto [at, added] = g->folders.try_emplace(std::string(folder), std::uint32_t(g->folders.size()));
        g->last = at->second;
        g->last_name = at->first;
    }
    g->records.push_back({g->bytes.size(), std::uint32_t(line.size()), g->last});
    g->bytes.append(line);
}

// The run sorted by folder, line order kept within one (by counting: a run holds few
// folders), then held, or written to the scratch file (made at the first run after
// the first); held too where that cannot be, or a write fails.
void close_run(Gathered* g, const std::string& journal_folder, bool* no_scratch, JournalFolders* reader) {
    if (g->records.empty()) return;
    std::vector<std::uint32_t> start(g->folders.size() + 1, 0);  // by folder number, then where its lines go
    {
        std::vector<std::uint32_t> rank(g->folders.size());
        std::uint32_t next = 0;
        for (const auto& [name, number] : g->folders) rank[number] = next++;
        for (Gathered::Record& r : g->records) ++start[(r.folder = rank[r.folder]) + 1];
    }
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    std::vector<std::uint32_t> order(g->records.size());
    for (std::uint32_t i = 0; i < g->records.size(); ++i) order[start[g->records[i].folder]++] = i;
    JournalRun run;
    run.lines.reserve(g->bytes.size() + g->records.size());
    for (const std::uint32_t i : order) {
        run.lines.append(g->bytes, g->records[i].line_at, g->records[i].line_size);
        run.lines += '\n';
    }
    g->bytes.clear();
    g->records.clear();
    g->folders.clear();
    if (!reader->runs.empty() && !*no_scratch) {
        if (reader->scratch == NO_FILE) reader->scratch = open_scratch_file(journal_folder.c_str());
        if (reader->scratch != NO_FILE && write_all(reader->scratch, run.lines.data(), run.lines.size())) {
            run.spilled = true;
            run.at = reader->scratch_end;
            run.size = run.lines.size();
            reader->scratch_end += run.size;
            std::string().swap(run.lines);
        } else {
            // What is in the file stays good; what may have gone in part is not read.
            *no_scratch = true;
        }
    }
    reader->runs.push_back(std::move(run));
}

// The cursor's next record in run, or its end.
void next_record(const JournalRun& run, FileHandle scratch, JournalRunCursor& c, std::atomic<bool>* failed) {
    for (;;) {
        if (!run.spilled) {
            const std::size_t newline = run.lines.find('\n', std::size_t(c.next));
            if (newline == std::string::npos) break;
            c.line = std::string_view(run.lines).substr(std::size_t(c.next), newline - std::size_t(c.next));
            c.next = newline + 1;
        } else {
            const char* from = c.buffer.data() + c.begin;
            const auto* newline = static_cast<const char*>(std::memchr(from, '\n', c.end - c.begin));
            if (newline == nullptr) {
                if (c.next == run.size) break;
                std::memmove(c.buffer.data(), from, c.end - c.begin);
                c.end -= c.begin;
                c.begin = 0;
                if (c.end == c.buffer.size()) c.buffer.resize(2 * c.buffer.size());
                const auto n = std::size_t(std::min<std::uint64_t>(c.buffer.size() - c.end, run.size - c.next));
                if (!read_at(scratch, c.buffer.data() + c.end, n, run.at + c.next)) {
                    *failed = true;
                    break;
                }
                c.end += n;
                c.next += n;
                continue;
            }
            c.line = std::string_view(from, std::size_t(newline - from));
            c.begin += c.line.size() + 1;
        }
        // A line that only looked like a record when its run was made ends here.
        c.record = journal_record(c.line);
        if (c.record.kind != RecordKind::none) {
            c.folder = record_folder(c.record, &c.spare);
            return;
        }
    }
    c.ended = true;
}

void start_cursor(const JournalRun& run, FileHandle scratch, JournalRunCursor& c, std::atomic<bool>* failed) {
    c.next = 0;
    c.begin = c.end = 0;
    c.ended = false;
    if (run.spilled && c.buffer.empty()) c.buffer.resize(RUN_BUFFER_BYTES);
    next_record(run, scratch, c, failed);
}

void next_record(JournalFolders* reader, std::size_t i) {
    next_record(reader->runs[i], reader->scratch, reader->cursors[i], &reader->failed);
}

void start_over(JournalFolders* reader) {
    reader->cursors.resize(reader->runs.size());
    for (std::size_t i = 0; i < reader->runs.size(); ++i)
        start_cursor(reader->runs[i], reader->scratch, reader->cursors[i], &reader->failed);
}

// The runs from..from+count merged into one at the scratch file's end: by folder, and
// within a folder by run and line, so that the last word about a pair stays last.
bool merge_runs(JournalFolders* reader, std::size_t from, std::size_t count, JournalRun* merged) {
    std::vector<JournalRunCursor> cursors(count);
    for (std::size_t i = 0; i < count; ++i)
        start_cursor(reader->runs[from + i], reader->scratch, cursors[i], &reader->failed);
    *merged = JournalRun{};
    merged->spilled = true;
    merged->at = reader->scratch_end;
    std::string out;
    auto flush = [&] {
        if (!write_all(reader->scratch, out.data(), out.size())) return false;
        merged->size += out.size();
        out.clear();
        return true;
    };
    // The cursors by their next record, the least on top; of two in one folder, the
    // earlier run's.
    const auto after = [&cursors](std::size_t a, std::size_t b) {
        return walk_order_less(cursors[b].folder, cursors[a].folder) ||
               (a > b && !walk_order_less(cursors[a].folder, cursors[b].folder));
    };
    std::vector<std::size_t> heap;
    for (std::size_t i = 0; i < count; ++i)
        if (!cursors[i].ended) heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::size_t least = heap.back();
        out.append(cursors[least].line);
        out += '\n';
        if (out.size() >= MERGE_WRITE_BYTES && !flush()) return false;
        next_record(reader->runs[from + least], reader->scratch, cursors[least], &reader->failed);
        if (cursors[least].ended)
            heap.pop_back();
        else
            std::push_heap(heap.begin(), heap.end(), after);
    }
    if (!flush() || reader->failed) return false;
    reader->scratch_end += merged->size;
    return true;
}

// More spilled runs than a merge reads at once: as many of them as it takes merged
// into one, each round the next ones along (so that a line is copied about once),
// until they are few enough; where a write fails they stay as they are.
void merge_down(JournalFolders* reader, std::size_t max_runs) {
    const std::size_t first_spilled = reader->runs.empty() || reader->runs[0].spilled ? 0 : 1;
    for (std::size_t i = first_spilled; i < reader->runs.size(); ++i)
        if (!reader->runs[i].spilled) return;  // held where the scratch file failed
    for (std::size_t at = first_spilled; reader->runs.size() - first_spilled > max_runs; ++at) {
        const std::size_t count = std::min(max_runs, reader->runs.size() - first_spilled - max_runs + 1);
        if (at + count > reader->runs.size()) at = first_spilled;
        JournalRun merged;
        if (!merge_runs(reader, at, count, &merged)) {
            reader->failed = false;  // the runs as they were are still whole
            return;
        }
        reader->runs[at] = std::move(merged);
        reader->runs.erase(reader->runs.begin() + std::ptrdiff_t(at + 1),
                           reader->runs.begin() + std::ptrdiff_t(at + count));
    }
}

// The records of folder from every run, the cursors moved past it (and past any
// folder before it); null when no run has any. The folder's records are gathered and
// counted first, so that its tables are made once at their size: grown as they fill,
// they would end up to twice that.
std::shared_ptr<const JournalState> merge_folder(JournalFolders* reader, std::string_view folder,
                                                 std::vector<KeyedRecord>* records) {
    records->clear();
    std::size_t claims = 0, done = 0;
    for (std::size_t i = 0; i < reader->cursors.size(); ++i) {
        JournalRunCursor& c = reader->cursors[i];
        while (!c.ended && walk_order_less(c.folder, folder)) next_record(reader, i);
        for (; !c.ended && walk_order_same(c.folder, folder); next_record(reader, i)) {
            claims += c.record.kind == RecordKind::claim;
            done += c.record.kind == RecordKind::done;
            records->push_back(keyed_record(c.record));
        }
    }
    if (records->empty()) return nullptr;
    auto state = std::make_shared<JournalState>();
    reserve_keys(&state->claimed, claims);
    reserve_keys(&state->done, done);
    for (const KeyedRecord& record : *records) take_record(record, state.get());
    return state;
}

}  // namespace

// The merge runs ahead of the walk on a thread of its own, a few folders at most, so
// that the walk (which the workers wait on for their jobs) finds each folder's records
// made: the folders with records in walk order, each with its state.
struct JournalReadAhead {
    static constexpr std::size_t FOLDERS = 8;
    // The walk wakes the merge once half of what it made is taken, not for each folder,
    // so that the merge sleeps once for several folders: a wake-up costs more than a
    // folder's merge where the processors are few.
    static constexpr std::size_t REFILL_AT = FOLDERS / 2;
    std::mutex lock;  // guards what follows; the runs and cursors are the thread's alone
    std::condition_variable changed;
    std::deque<std::pair<std::string, std::shared_ptr<const JournalState>>> made;
    bool ended = false;   // made holds the last folder with records
    bool restart = true;  // the walk asked for a folder before the last (or none yet)
    bool stop = false;
    Thread thread;
};

namespace {

void read_ahead(void* arg) {
    auto* reader = static_cast<JournalFolders*>(arg);
    JournalReadAhead& a = *reader->ahead;
    std::vector<KeyedRecord> records;
    std::string folder;
    std::unique_lock<std::mutex> hold(a.lock);
    while (!a.stop) {
        if (a.restart) {
            a.restart = false;
            a.made.clear();
            a.ended = false;
            hold.unlock();
            start_over(reader);
            hold.lock();
            continue;
        }
        if (a.ended || a.made.size() >= JournalReadAhead::FOLDERS) {
            a.changed.wait(hold);
            continue;
        }
        hold.unlock();
        // The next folder in walk order is the least that a run's next record is in.
        const JournalRunCursor* least = nullptr;
        for (const JournalRunCursor& c : reader->cursors)
            if (!c.ended && (least == nullptr || walk_order_less(c.folder, least->folder))) least = &c;
        std::shared_ptr<const JournalState> state;
        if (least != nullptr) {
            folder.assign(least->folder);
            state = merge_folder(reader, folder, &records);
        }
        hold.lock();
        if (a.restart) continue;
        if (least != nullptr)
            a.made.emplace_back(folder, std::move(state));
        else
            a.ended = true;
        a.changed.notify_all();
    }
}

}  // namespace

JournalFolders::JournalFolders() = default;
JournalFolders::~JournalFolders() { close_journal_folders(this); }

JournalRead open_journal_folders(const char* path, JournalFolders* reader, std::size_t run_lines,
                                 std::size_t max_runs) {
    InputFile in;
    const InputOpen opened = open_input(path, &in);
    if (opened == InputOpen::cannot_open) return JournalRead::missing;
    if (opened != InputOpen::ok) return JournalRead::failed;
    const std::string journal_folder = folder_part(path);
    bool no_scratch = false;
    Gathered g;
    std::string spare, rest;
    const bool ok = each_journal_line(
        in.handle, in.size,
        [&](std::string_view line) {
            std::string_view folder;
            if (!line_folder(line, &spare, &folder)) return true;
            add_record(&g, line, folder);
            if (g.records.size() >= std::max<std::size_t>(run_lines, 1) || g.bytes.size() >= JOURNAL_RUN_BYTES)
                close_run(&g, journal_folder, &no_scratch, reader);
            return true;
        },
        &rest);
    close_run(&g, journal_folder, &no_scratch, reader);
    close_quietly(in.handle);
    merge_down(reader, std::max<std::size_t>(max_runs, 2));
    // Where no thread can be had, the walk merges as it asks.
    reader->ahead = std::make_unique<JournalReadAhead>();
    if (!start_thread(&reader->ahead->thread, read_ahead, reader)) reader->ahead.reset();
    return ok ? JournalRead::ok : JournalRead::failed;
}

std::shared_ptr<const JournalState> folder_records(JournalFolders* reader, std::string_view folder) {
    if (reader->empty == nullptr) reader->empty = std::make_shared<const JournalState>();
    if (reader->asked && walk_order_same(folder, reader->last_folder)) return reader->last;
    const bool again = reader->asked && walk_order_less(folder, reader->last_folder);
    reader->asked = true;
    reader->last_folder.assign(folder);
    std::shared_ptr<const JournalState> found;
    if (reader->ahead == nullptr) {
        if (again || reader->cursors.size() != reader->runs.size()) start_over(reader);
        found = merge_folder(reader, folder, &reader->gathered);
    } else {
        JournalReadAhead& a = *reader->ahead;
        std::unique_lock<std::mutex> hold(a.lock);
        if (again) {
            a.restart = true;
            a.made.clear();
            a.ended = false;
        }
        for (;;) {
            // Folders the walk passes by (gone since, say) are let go.
            while (!a.made.empty() && walk_order_less(a.made.front().first, folder)) a.made.pop_front();
            if (!a.made.empty()) {
                if (walk_order_same(a.made.front().first, folder)) {
                    found = std::move(a.made.front().second);
                    a.made.pop_front();
                }
                break;
            }
            if (a.ended && !a.restart) break;
            a.changed.notify_all();
            a.changed.wait(hold);
        }
        if (a.made.size() <= JournalReadAhead::REFILL_AT) a.changed.notify_all();
    }
    reader->last = found != nullptr ? found : reader->empty;
    return reader->last;
}

void close_journal_folders(JournalFolders* reader) {
    if (reader->ahead != nullptr) {
        {
            const std::lock_guard<std::mutex> hold(reader->ahead->lock);
            reader->ahead->stop = true;
        }
        reader->ahead->changed.notify_all();
        join_thread(&reader->ahead->thread);
        reader->ahead.reset();
    }
    if (reader->scratch != NO_FILE) close_quietly(reader->scratch);
    reader->scratch = NO_FILE;
    reader->runs.clear();
    reader->cursors.clear();
    reader->last.reset();
}

}  // namespace zel
