#include "batch/journal_folders.h"

#include <algorithm>
#include <cstring>
#include <map>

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
            add_record(&g, line, record_folder(record, &spare));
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
