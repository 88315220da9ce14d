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

// The folder a record is filed under (a done or failed line's source's, a claim's
// output's), without the separator before the name: a view of the name as written
// where it holds no escape, else of it unescaped into *spare.
std::string_view record_folder(const JournalRecord& record, std::string* spare) {
    std::string_view name = record.kind == RecordKind::claim ? record.output : record.source;
    if (name.find('\\') != std::string_view::npos) {
        // journal_record took only the escapes the journal writes.
        static_cast<void>(unescape_name(name, spare));
        name = *spare;
    }
    std::size_t end = name.size();
    while (end > 0 && !is_path_separator(name[end - 1])) --end;
    return name.substr(0, end > 0 ? end - 1 : 0);
}

// A run being gathered: its lines (and the folders that are not a part of them as they
// stand), one after the other.
struct Gathered {
    struct Record {
        std::size_t line_at, folder_at;
        std::uint32_t line_size, folder_size;
        std::uint64_t order;  // order_prefix of the folder
    };
    std::string bytes;
    std::vector<Record> records;
};

// The walk order of the first 7 bytes of a folder's path, in 9 bits each (no byte, a
// separator, a byte), so that most comparisons in a sort are of one number: folders
// whose prefixes differ are in the order of their prefixes; the others are compared
// whole.
std::uint64_t order_prefix(std::string_view folder) {
    std::uint64_t order = 0;
    for (std::size_t i = 0; i < 7; ++i) order = order << 9 | (i < folder.size() ? 1 + walk_order_rank(folder[i]) : 0);
    return order;
}

std::string_view line_of(const Gathered& g, const Gathered::Record& r) {
    return std::string_view(g.bytes).substr(r.line_at, r.line_size);
}
std::string_view folder_of(const Gathered& g, const Gathered::Record& r) {
    return std::string_view(g.bytes).substr(r.folder_at, r.folder_size);
}

// The run sorted, then held, or written to the scratch file (made at the first run
// after the first); held too where that cannot be, or a write fails.
void close_run(Gathered* g, const std::string& journal_folder, bool* no_scratch, JournalFolders* reader) {
    if (g->records.empty()) return;
    std::stable_sort(g->records.begin(), g->records.end(), [g](const Gathered::Record& a, const Gathered::Record& b) {
        return a.order != b.order ? a.order < b.order : walk_order_less(folder_of(*g, a), folder_of(*g, b));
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
        c.record = journal_record(c.line);
        if (c.record.kind != RecordKind::none) {
            c.folder = record_folder(c.record, &c.spare);
            return;
        }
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
    std::string spare, rest;
    const bool ok = each_journal_line(
        in.handle, in.size,
        [&](std::string_view line) {
            const JournalRecord record = journal_record(line);
            if (record.kind == RecordKind::none) return true;
            const std::string_view folder = record_folder(record, &spare);
            const std::size_t line_at = g.bytes.size();
            g.bytes.append(line);
            std::size_t folder_at = line_at + std::size_t(folder.data() - line.data());
            if (folder.data() < line.data() || folder.data() > line.data() + line.size()) {
                folder_at = g.bytes.size();
                g.bytes.append(folder);
            }
            g.records.push_back(
                {line_at, folder_at, std::uint32_t(line.size()), std::uint32_t(folder.size()), order_prefix(folder)});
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
    // The folder's records gathered and counted first, so that its tables are made once
    // at their size: grown as they fill, they would end up to twice that.
    std::vector<KeyedRecord>& records = reader->gathered;
    records.clear();
    std::size_t claims = 0, done = 0;
    for (std::size_t i = 0; i < reader->cursors.size(); ++i) {
        JournalRunCursor& c = reader->cursors[i];
        while (!c.ended && walk_order_less(c.folder, folder)) next_record(reader, i);
        for (; !c.ended && walk_order_same(c.folder, folder); next_record(reader, i)) {
            claims += c.record.kind == RecordKind::claim;
            done += c.record.kind == RecordKind::done;
            records.push_back(keyed_record(c.record));
        }
    }
    std::shared_ptr<JournalState> state;
    if (!records.empty()) {
        state = std::make_shared<JournalState>();
        reserve_keys(&state->claimed, claims);
        reserve_keys(&state->done, done);
        for (const KeyedRecord& record : records) take_record(record, state.get());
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
