#include "batch/journal_folders.h"

#include <algorithm>
#include <cstring>

#include "batch/journal_record.h"
#include "batch/walk_order.h"
#include "platform/scratch_file.h"
#include "platform/tree.h"

namespace zel {

namespace {

// A spilled run's read buffer, grown only for a line longer than it.
constexpr std::size_t RUN_BUFFER_BYTES = 16 << 10;

// The folder a record is filed under: a done or failed line's source's, a claim's
// output's, unescaped and without the separator before the name; false for a line a
// resume has no use for.
bool record_folder(std::string_view line, std::string* folder) {
    const JournalRecord record = journal_record(line);
    if (record.kind == RecordKind::none ||
        !unescape_name(record.kind == RecordKind::claim ? record.output : record.source, folder))
        return false;
    std::size_t end = folder->size();
    while (end > 0 && !is_path_separator((*folder)[end - 1])) --end;
    folder->resize(end > 0 ? end - 1 : 0);
    return true;
}

// A run being gathered: its lines and their folders, one after the other.
struct Gathered {
    struct Record {
        std::size_t at;
        std::uint32_t line_size, folder_size;
    };
    std::string bytes;
    std::vector<Record> records;
};

std::string_view line_of(const Gathered& g, const Gathered::Record& r) {
    return std::string_view(g.bytes).substr(r.at, r.line_size);
}
std::string_view folder_of(const Gathered& g, const Gathered::Record& r) {
    return std::string_view(g.bytes).substr(r.at + r.line_size, r.folder_size);
}

// The run sorted, then held, or written to the scratch file (made at the first run
// after the first); held too where that cannot be, or a write fails.
void close_run(Gathered* g, const std::string& journal_folder, bool* no_scratch, JournalFolders* reader) {
    if (g->records.empty()) return;
    std::stable_sort(g->records.begin(), g->records.end(), [g](const Gathered::Record& a, const Gathered::Record& b) {
        return walk_order_less(folder_of(*g, a), folder_of(*g, b));
    });
    JournalRun run;
    std::size_t size = 0;
    for (const Gathered::Record& r : g->records) size += r.line_size + 1;
    run.lines.reserve(size);
    for (const Gathered::Record& r : g->records) {
        run.lines.append(line_of(*g, r));
        run.lines += '\n';
    }
    g->bytes.clear();
    g->records.clear();
    if (!reader->runs.empty() && !*no_scratch) {
        if (reader->scratch == NO_FILE) reader->scratch = open_scratch_file(journal_folder.c_str());
        std::uint64_t at = 0;
        for (const JournalRun& earlier : reader->runs)
            if (earlier.spilled) at = std::max(at, earlier.at + earlier.size);
        if (reader->scratch != NO_FILE && write_all(reader->scratch, run.lines.data(), run.lines.size())) {
            run.spilled = true;
            run.at = at;
            run.size = run.lines.size();
            std::string().swap(run.lines);
        } else {
            // What is in the file stays good; what may have gone in part is not read.
            *no_scratch = true;
        }
    }
    reader->runs.push_back(std::move(run));
}

// The cursor's next record, or its end.
void next_record(JournalFolders* reader, std::size_t i) {
    const JournalRun& run = reader->runs[i];
    JournalRunCursor& c = reader->cursors[i];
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
                if (!read_at(reader->scratch, c.buffer.data() + c.end, n, run.at + c.next)) {
                    reader->failed = true;
                    break;
                }
                c.end += n;
                c.next += n;
                continue;
            }
            c.line = std::string_view(from, std::size_t(newline - from));
            c.begin += c.line.size() + 1;
        }
        // Every line of a run was read as a record once.
        if (record_folder(c.line, &c.folder)) return;
    }
    c.ended = true;
}

void start_over(JournalFolders* reader) {
    reader->cursors.resize(reader->runs.size());
    for (std::size_t i = 0; i < reader->runs.size(); ++i) {
        JournalRunCursor& c = reader->cursors[i];
        c.next = 0;
        c.begin = c.end = 0;
        c.ended = false;
        if (reader->runs[i].spilled && c.buffer.empty()) c.buffer.resize(RUN_BUFFER_BYTES);
        next_record(reader, i);
    }
}

}  // namespace

JournalFolders::~JournalFolders() { close_journal_folders(this); }

JournalRead open_journal_folders(const char* path, JournalFolders* reader, std::size_t run_lines) {
    InputFile in;
    const InputOpen opened = open_input(path, &in);
    if (opened == InputOpen::cannot_open) return JournalRead::missing;
    if (opened != InputOpen::ok) return JournalRead::failed;
    const std::string journal_folder = folder_part(path);
    bool no_scratch = false;
    Gathered g;
    std::string folder, rest;
    const bool ok = each_journal_line(
        in.handle, in.size,
        [&](std::string_view line) {
            if (!record_folder(line, &folder)) return true;
            g.records.push_back({g.bytes.size(), std::uint32_t(line.size()), std::uint32_t(folder.size())});
            g.bytes.append(line);
            g.bytes.append(folder);
            if (g.records.size() >= std::max<std::size_t>(run_lines, 1) || g.bytes.size() >= JOURNAL_RUN_BYTES)
                close_run(&g, journal_folder, &no_scratch, reader);
            return true;
        },
        &rest);
    close_run(&g, journal_folder, &no_scratch, reader);
    close_quietly(in.handle);
    return ok ? JournalRead::ok : JournalRead::failed;
}

std::shared_ptr<const JournalState> folder_records(JournalFolders* reader, std::string_view folder) {
    if (reader->empty == nullptr) reader->empty = std::make_shared<const JournalState>();
    if (reader->asked && walk_order_same(folder, reader->last_folder)) return reader->last;
    if (!reader->asked || walk_order_less(folder, reader->last_folder)) start_over(reader);
    reader->asked = true;
    reader->last_folder.assign(folder);
    std::shared_ptr<JournalState> state;
    for (std::size_t i = 0; i < reader->cursors.size(); ++i) {
        JournalRunCursor& c = reader->cursors[i];
        while (!c.ended && walk_order_less(c.folder, folder)) next_record(reader, i);
        for (; !c.ended && walk_order_same(c.folder, folder); next_record(reader, i)) {
            if (state == nullptr) state = std::make_shared<JournalState>();
            take_record(journal_record(c.line), state.get());
        }
    }
    reader->last = state != nullptr ? std::shared_ptr<const JournalState>(std::move(state)) : reader->empty;
    return reader->last;
}

void close_journal_folders(JournalFolders* reader) {
    if (reader->scratch != NO_FILE) close_quietly(reader->scratch);
    reader->scratch = NO_FILE;
    reader->runs.clear();
    reader->cursors.clear();
    reader->last.reset();
}

}  // namespace zel
