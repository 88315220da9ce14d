/*
 * Writes the journal's lines, reads them back, and decides whether an existing journal may be
 * continued. Names are escaped on the way out and hashed in that escaped form, so a field read
 * back gives the same key as the raw name without being unescaped. A reading passes each whole
 * line through journal_record and keyed_record to take_record, which builds the tables of done
 * pairs and claimed outputs; the order of the lines decides the result. A run may call
 * check_journal first, then open_journal, append_journal as outputs finish, and close_journal
 * last, with the Journal carrying the file and the failure flag between them.
 */
#include "batch/journal.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "batch/journal_record.h"
#include "filecodec/format.h"
#include "platform/file_io.h"
#include "platform/staged_output.h"
#include "platform/tree.h"

namespace zel {

namespace {

// Adds to what *out holds, without clearing it. The added text has no raw tab or newline, which is
// what lets split_fields cut at tabs and each_journal_line at newlines.
void append_escaped(std::string* out, std::string_view text) {
    for (const char c : text) {
        if (c == '\t')
            *out += "\\t";
        else if (c == '\n')
            *out += "\\n";
        else if (c == '\\')
            *out += "\\\\";
        else
            *out += c;
    }
}

// The inverse of append_escaped, but it replaces what *out held. On false, *out keeps the part
// decoded before the bad escape.
bool unescape(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, as in a line cut in the middle
        // of one.
        if (++i == text.size()) return false;
        if (text[i] == 't')
            *out += '\t';
        else if (text[i] == 'n')
            *out += '\n';
        else if (text[i] == '\\')
            *out += '\\';
        else
            return false;
    }
    return true;
}

template <class Number>
bool parse_number(std::string_view text, Number* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    // The whole field must be the number: "12x" stops from_chars before the end and is refused, as
    // are an empty field and a value too large for the type. A minus sign parses only for a signed
    // type, such as the modification time.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

template <class Number>
void append_number(std::string* out, Number value) {
    *out += std::to_string(value);
}

// FNV-1a, twice with different bases, over both names as the journal writes them
// (escaped), with a separator no written name holds: so a journal's fields hash as
// they stand, with no copy made of them.
struct NameHash {
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    void mix(unsigned char c) {
        a = (a ^ c) * 0x100000001b3ull;
        // The added constant makes b step differently from a, rather than merely start elsewhere.
        b = (b ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    // Mixes the very bytes append_escaped would write for the raw text. A change to the escapes in
    // one must be made in the other, or the keys of names stop matching those of journal fields.
    void mix_escaped(std::string_view text) {
        for (const char c : text) {
            if (c == '\t' || c == '\n' || c == '\\') {
                mix('\\');
                mix(c == '\t' ? 't' : c == '\n' ? 'n' : '\\');
            } else {
                mix(static_cast<unsigned char>(c));
            }
        }
    }
    void mix_written(std::string_view text) {
        for (const char c : text) mix(static_cast<unsigned char>(c));
    }
};

// The key of two fields taken straight from a line. It must mix the same separator as name_key, in
// the same place, for the two to agree.
NameKey written_key(std::string_view first, std::string_view second) {
    NameHash h;
    h.mix_written(first);
    h.mix('\t');
    h.mix_written(second);
    return {h.a, h.b};
}

// Whether a written field holds only the three escapes.
bool escapes_valid(std::string_view text) {
    // The inner ++i steps over the escaped character, so the second backslash of a pair is not
    // taken for the start of another escape.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\\' && (++i == text.size() || (text[i] != 't' && text[i] != 'n' && text[i] != '\\')))
            return false;
    return true;
}

// The tab-separated fields of a line; capacity + 1 when there are more. *escaped:
// whether it holds a backslash, so that a line without one (nearly every line) needs
// no look at its escapes.
std::size_t split_fields(std::string_view line, std::string_view* fields, std::size_t capacity,
                         bool* escaped = nullptr) {
    if (escaped != nullptr) *escaped = line.find('\\') != std::string_view::npos;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // Tested before a field is stored, so a line of exactly capacity fields returns from the
        // line below, and only a further tab leads back here. With room for 7, an eighth field
        // gives 8, which no caller accepts. An empty line counts as one empty field.
        if (count == capacity) return capacity + 1;
        fields[count++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos) return count;
        start = tab + 1;
    }
}

constexpr char HEADER_WORD[] = "journal";
constexpr char HEADER_VERSION[] = "2";

}  // namespace

std::string key_check(const KeySetting& key) {
    std::uint8_t block[BLOCK_BYTES];
    // The kernel encodes in place, so it gets a copy of the constant; the copy takes BLOCK_BYTES
    // and leaves the string's closing null behind.
    std::memcpy(block, KEY_CHECK_BLOCK, BLOCK_BYTES);
    KeyRegister k = first_block_key(key);
    DISPATCH_KERNEL.encode(block, 1, &k);
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : block) {
        // High half first: the byte 0x3f becomes "3f".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

// Six fields in the order parse_header_line expects, with no newline; open_journal adds it.
std::string header_line(const JournalHeader& header) {
    std::string line = std::string(HEADER_WORD) + '\t' + HEADER_VERSION + '\t';
    append_escaped(&line, header.mode);
    line += '\t';
    append_escaped(&line, header.key_check);
    line += '\t';
    append_escaped(&line, header.new_key_check);
    line += '\t';
    append_escaped(&line, header.options);
    return line;
}

bool parse_header_line(std::string_view line, JournalHeader* header) {
    std::string_view fields[6];
    // The word and version are tested before anything is written to *header. A bad escape further
    // on can still leave it partly filled, so its content counts only when this returns true.
    return split_fields(line, fields, std::size(fields)) == 6 && fields[0] == HEADER_WORD &&
           fields[1] == HEADER_VERSION && unescape(fields[2], &header->mode) &&
           unescape(fields[3], &header->key_check) && unescape(fields[4], &header->new_key_check) &&
           unescape(fields[5], &header->options);
}

// For raw names, where written_key is for names as the journal holds them; both give the same key
// for the same pair.
NameKey name_key(std::string_view first, std::string_view second) {
    NameHash h;
    h.mix_escaped(first);
    h.mix('\t');
    h.mix_escaped(second);
    return {h.a, h.b};
}

std::string journal_line(const JournalEntry& entry) {
    // The seven fields must stay in the order that parse_journal_line and journal_record read them
    // by position. The newline is left to the caller.
    std::string line = entry.done ? "done\t" : "failed\t";
    append_escaped(&line, entry.source);
    line += '\t';
    append_number(&line, entry.source_size);
    line += '\t';
    append_number(&line, entry.source_modified_ns);
    line += '\t';
    append_escaped(&line, entry.output);
    line += '\t';
    append_number(&line, entry.output_size);
    line += '\t';
    append_escaped(&line, entry.reason);
    return line;
}

std::string claim_line(std::string_view output) {
    std::string line = "claim\t";
    append_escaped(&line, output);
    return line;
}

LineKind parse_journal_line(std::string_view line, JournalEntry* entry) {
    std::string_view fields[7];
    const std::size_t count = split_fields(line, fields, std::size(fields));
    if (count == 2 && fields[0] == "claim")
        return unescape(fields[1], &entry->output) ? LineKind::claim : LineKind::unreadable;
    // An entry of either kind has exactly seven fields, even when its reason is empty, since the
    // tab before the reason is still written.
    if (count != 7 || (fields[0] != "done" && fields[0] != "failed")) return LineKind::unreadable;
    entry->done = fields[0] == "done";
    const bool ok = unescape(fields[1], &entry->source) && parse_number(fields[2], &entry->source_size) &&
                    parse_number(fields[3], &entry->source_modified_ns) && unescape(fields[4], &entry->output) &&
                    parse_number(fields[5], &entry->output_size) && unescape(fields[6], &entry->reason);
    return ok ? LineKind::entry : LineKind::unreadable;
}

// The names in the result are views into line, still escaped, and are good only while the line's
// bytes stay where they are.
JournalRecord journal_record(std::string_view line) {
    JournalRecord record;
    std::string_view f[7];
    bool escaped = true;
    const std::size_t count = split_fields(line, f, std::size(f), &escaped);
    // Without a backslash in the line there is no escape to check, so the fields are not scanned
    // again.
    const auto valid = [escaped](std::string_view field) { return !escaped || escapes_valid(field); };
    if (count == 2 && f[0] == "claim" && valid(f[1])) {
        record.kind = RecordKind::claim;
        record.output = f[1];
    } else if (count == 7 && f[0] == "done" && valid(f[1]) && valid(f[4]) && valid(f[6]) &&
               parse_number(f[2], &record.stamp.source_size) && parse_number(f[3], &record.stamp.source_modified_ns) &&
               parse_number(f[5], &record.stamp.output_size)) {
        // Set only once the three numbers have parsed, so a done line with a damaged stamp does
        // not count as done.
        record.kind = RecordKind::done;
    } else if (count == 7 && f[0] == "failed" && valid(f[1]) && valid(f[4])) {
        // The numbers and reason are not checked here: a failed line only takes back a pair, for
        // which its two names are enough.
        record.kind = RecordKind::failed;
    }
    if (record.kind == RecordKind::done || record.kind == RecordKind::failed) {
        record.source = f[1];
        record.output = f[4];
    }
    return record;
}

// Turns the names into a hash, so the result can outlive the line it was read from; merge_folder
// relies on this when it gathers records while its cursors move on. A claim is keyed by its output
// and an empty second name, as name_key(output, {}) does.
KeyedRecord keyed_record(const JournalRecord& record) {
    KeyedRecord keyed{record.kind, {}, record.stamp};
    if (record.kind != RecordKind::none)
        keyed.key = written_key(record.kind == RecordKind::claim ? record.output : record.source,
                                record.kind == RecordKind::claim ? std::string_view() : record.output);
    return keyed;
}

// Records must come in the journal's order. Done, failed, done for one pair ends as done with the
// last stamp; done, failed ends with the pair absent. A failed line leaves the claim on the output
// in place.
void take_record(const KeyedRecord& record, JournalState* state) {
    switch (record.kind) {
        case RecordKind::claim: put_key(&state->claimed, record.key); break;
        case RecordKind::done: put_key(&state->done, record.key).stamp = record.stamp; break;
        case RecordKind::failed: take_back_key(&state->done, record.key); break;
        case RecordKind::none: break;
    }
}

bool unescape_name(std::string_view written, std::string* name) { return unescape(written, name); }

// True also when use ends the reading early by returning false; only a failed read gives false.
// The text given to use is good for that call alone, since the buffer and *rest are used again.
// After a full reading, *rest holds what followed the last newline.
bool each_journal_line(FileHandle file, std::uint64_t size, const std::function<bool(std::string_view)>& use,
                       std::string* rest) {
    // Left as it comes (not zeroed): each read fills what it looks at, and a read of the
    // header alone would otherwise clear a MiB for one line.
    constexpr std::size_t BUFFER_BYTES = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER_BYTES);
    std::string& line = *rest;
    line.clear();
    for (std::uint64_t offset = 0; offset < size;) {
        const auto n = std::size_t(std::min<std::uint64_t>(BUFFER_BYTES, size - offset));
        if (!read_at(file, buffer.get(), n, offset)) return false;
        std::string_view left(buffer.get(), n);
        for (std::size_t newline; (newline = left.find('\n')) != std::string_view::npos;) {
            bool more = true;
            if (line.empty()) {
                more = use(left.substr(0, newline));
            } else {
                // The line began in an earlier buffer, so its kept start is joined to the rest
                // here. A newline that is the first byte of the new buffer adds nothing and simply
                // completes the line.
                line.append(left.substr(0, newline));
                more = use(std::string_view(line));
                line.clear();
            }
            if (!more) return true;
            left.remove_prefix(newline + 1);
        }
        line.append(left);
        offset += n;
    }
    return true;
}

// Adds to *state without clearing it, so the caller passes a fresh one.
JournalRead read_journal(const char* path, JournalState* state, bool header_only) {
    InputFile in;
    const InputOpen opened = open_input(path, &in);
    if (opened == InputOpen::cannot_open) return JournalRead::missing;
    if (opened != InputOpen::ok) return JournalRead::failed;
    // The lines as they stand, nothing copied: a journal of a million files is read in
    // a fraction of a second. A failed line after a done one means the output may no
    // longer be what the done line saw (a resume that redid it and failed): it is done
    // again.
    bool first = true;
    auto take = [&](std::string_view text) {
        if (first) {
            first = false;
            if (parse_header_line(text, &state->header)) {
                state->header_kind = HeaderKind::current;
                return !header_only;
            }
            JournalEntry entry;
            state->header_kind =
                parse_journal_line(text, &entry) != LineKind::unreadable ? HeaderKind::earlier : HeaderKind::foreign;
            if (header_only) return false;
        }
        // The first line of an earlier version's journal is itself a record, so it goes on to be
        // taken here too.
        take_record(keyed_record(journal_record(text)), state);
        return true;
    };
    std::string line;
    bool ok = true;
    // The lines counted first, so that the tables are made once at their size: grown
    // as they fill, each would hold its old array and its new one at once.
    if (!header_only) {
        std::size_t claims = 0, done = 0;
        ok = each_journal_line(
            in.handle, in.size,
            [&](std::string_view text) {
                // Counted by first word alone. Lines that turn out not to parse, or that repeat a
                // pair, make the count too high, which matters little as it only sizes the tables.
                claims += text.starts_with("claim\t");
                done += text.starts_with("done\t");
                return true;
            },
            &line);
        reserve_keys(&state->claimed, claims);
        reserve_keys(&state->done, done);
    }
    if (ok) ok = each_journal_line(in.handle, in.size, take, &line);
    // No whole line: empty, or a first line cut short; or no journal at all.
    const std::string_view word = std::string_view(HEADER_WORD);
    // Compares only as much of the word as the line could hold: "jour" matches and leaves the kind
    // at none, so the journal can be started again, while "hello" differs from "journ" and marks
    // the file foreign.
    if (first && !line.empty() && line.compare(0, word.size(), word.substr(0, std::min(line.size(), word.size()))) != 0)
        state->header_kind = HeaderKind::foreign;
    // What is left has no newline: a line cut short, ignored (journal_ends_in_newline
    // tells the run that appends to close it).
    close_quietly(in.handle);
    return ok ? JournalRead::ok : JournalRead::failed;
}

bool journal_ends_in_newline(const char* path) {
    InputFile in;
    // A journal that cannot be opened or read counts as ending well, so no closing newline is
    // added on its account.
    if (open_input(path, &in) != InputOpen::ok) return true;
    char last = '\n';
    const bool ok = in.size == 0 || read_at(in.handle, &last, 1, in.size - 1);
    close_quietly(in.handle);
    return !ok || last == '\n';
}

bool batch_finished(const std::string& destination) {
    std::string journal = destination;
    // An empty destination stands for the current folder: the journal's bare name is looked up,
    // and "." is listed below.
    if (!journal.empty() && !is_path_separator(journal.back())) journal += PATH_SEPARATOR;
    journal += JOURNAL_NAME;
    if (entry_info(journal.c_str(), false).kind != EntryKind::missing) return false;
    std::vector<FolderEntry> entries;
    // A folder that cannot be listed counts as not finished, the same as an empty one.
    return folder_entries(destination.empty() ? "." : destination.c_str(), &entries) && !entries.empty();
}

JournalHeader journal_header(const char* mode, const KeySetting& key, const KeySetting* new_key, std::string options) {
    // The "-" is no hexadecimal digit, so it never equals the check of a real second key.
    return {mode, key_check(key), new_key != nullptr ? key_check(*new_key) : "-", std::move(options)};
}

namespace {

// Whether the journal's batch is ours: ok, or why not.
JournalOpen compare_header(const JournalState& state, const JournalHeader& ours) {
    // An earlier version's journal has no first line, so there is no mode or key to compare.
    if (state.header_kind == HeaderKind::earlier) return JournalOpen::earlier;
    if (state.header_kind != HeaderKind::current) return JournalOpen::ok;
    const JournalHeader& theirs = state.header;
    // Tested before the keys, so a journal that differs in both is reported as other_options.
    if (theirs.mode != ours.mode || theirs.options != ours.options) return JournalOpen::other_options;
    if (theirs.key_check != ours.key_check || theirs.new_key_check != ours.new_key_check) return JournalOpen::other_key;
    return JournalOpen::ok;
}

// A file that is no journal is refused by every run; another batch's only by a resume.
JournalOpen refusal(JournalRead read, const JournalState& state, const JournalHeader& ours, bool resume) {
    // A missing journal passes, its kind being still none.
    if (read == JournalRead::failed || state.header_kind == HeaderKind::foreign) return JournalOpen::cannot_open;
    return resume ? compare_header(state, ours) : JournalOpen::ok;
}

}  // namespace

JournalOpen check_journal(const char* path, const JournalHeader& ours, bool resume) {
    JournalState state;
    return refusal(read_journal(path, &state, true), state, ours, resume);
}

JournalOpen open_journal(const char* path, const JournalHeader& ours, bool resume, Journal* journal, bool read_state) {
    JournalState& state = journal->state;
    // A run that does not resume needs only the first line, to tell whether the journal is its
    // own.
    const JournalRead read = read_journal(path, &state, !resume || !read_state);
    const JournalOpen refused = refusal(read, state, ours, resume);
    if (refused != JournalOpen::ok) return refused;
    // Compared again because refusal skips this for a run that does not resume, and here the
    // answer decides between continuing the journal and replacing it.
    const JournalOpen same = compare_header(state, ours);
    // Another batch's journal, or one without its first line, is started again: only
    // a resume reads what it holds.
    const bool fresh = same != JournalOpen::ok || state.header_kind == HeaderKind::none;
    // Removed first, because the file is opened for appending below and new lines would otherwise
    // follow the old batch's.
    if (read == JournalRead::ok && fresh && !remove_file(path)) return JournalOpen::cannot_open;
    // Comes after fresh is worked out from the state. From here on, a run that does not resume
    // sees nothing as done or claimed.
    if (!resume) state = {};
    const std::string folder = folder_part(path);
    if (!folder.empty() && !make_folders(folder.c_str())) return JournalOpen::cannot_open;
    // A line cut short by a stopped run is closed, so that the next one stands alone.
    const bool torn = !fresh && !journal_ends_in_newline(path);
    journal->file = open_append(path);
    if (journal->file == NO_FILE) return JournalOpen::cannot_open;
    journal->identity = stream_identity(journal->file);
    if (fresh && !append_journal(journal, header_line(ours) + '\n')) return JournalOpen::cannot_open;
    // The newline ends the cut line as a line of its own: "done", a name and half a size make
    // three fields, which later readings drop, instead of running into the next record.
    return !torn || append_journal(journal, "\n") ? JournalOpen::ok : JournalOpen::cannot_open;
}

bool append_journal(Journal* journal, const std::string& text) {
    if (journal->file == NO_FILE || text.empty()) return true;
    // Text counts as written only after the sync as well, so a failure of either one is reported.
    const bool ok = write_all(journal->file, text.data(), text.size()) && sync_file(journal->file);
    // Stays set even if later writes succeed, so that close_journal keeps the file.
    if (!ok) journal->failed = true;
    return ok;
}

void close_journal(Journal* journal, const char* remove_path) {
    // Makes a second call harmless; with no journal open, nothing is removed either.
    if (journal->file == NO_FILE) return;
    // Closed before the removal below, since some platforms refuse to delete a file that is still
    // open.
    close_quietly(journal->file);
    journal->file = NO_FILE;
    if (remove_path != nullptr && !journal->failed) remove_file(remove_path);
}

}  // namespace zel
