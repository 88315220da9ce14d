#pragma once
// The batch journal: an append-only text file, one line a file, written only once the
// file's output is durable and has its name, so that a batch stopped at any moment can
// tell what is done. Fields are separated by tabs; a tab, a newline or a backslash in
// a path is written as \t, \n or \\. A last line without its newline (a run stopped
// while writing it) and any line that does not parse are ignored.
//
//   journal 2 <mode> <key check> <new key check> <options>   the first line
//   claim <output>                      the output is about to get its name
//   done  <source> <size> <mtime-ns> <output> <size> <reason>
//   failed <source> <size> <mtime-ns> <output> <size> <reason>
//
// A claim comes before the names of a group are given, so that a later resume knows
// an output it finds without its done line is the batch's own. The first line says
// what made the outputs: the mode, an encoding of a fixed block under the key (and
// under the new key of a rekey, "-" otherwise), never the key itself, and the caller's
// options (zelkit's suffix), so that a resume by other means is refused before it
// writes anything. Journals of earlier versions have no first line.
#include <cstdint>
#include <string>
#include <string_view>

#include "batch/key_table.h"
#include "cipher/block_cipher.h"
#include "platform/file_io.h"

namespace zel {

struct JournalEntry {
    bool done = false;  // else failed
    std::string source;
    std::uint64_t source_size = 0;
    std::int64_t source_modified_ns = 0;
    std::string output;
    std::uint64_t output_size = 0;
    std::string reason;
};

struct JournalHeader {
    std::string mode;           // encode, decode, rekey
    std::string key_check;      // 16 hexadecimal digits
    std::string new_key_check;  // rekey's; "-" for the others
    std::string options;
    friend bool operator==(const JournalHeader&, const JournalHeader&) = default;
};

// The first block of an encoding under key of the fixed block KEY_CHECK_BLOCK, in
// hexadecimal: it tells two keys apart without showing either.
inline constexpr char KEY_CHECK_BLOCK[] = "zeljrnl2";
std::string key_check(const KeySetting& key);

std::string header_line(const JournalHeader& header);
// False for a line that is not a first line of this version.
bool parse_header_line(std::string_view line, JournalHeader* header);

std::string journal_line(const JournalEntry& entry);
std::string claim_line(std::string_view output);

enum class LineKind { claim, entry, unreadable };

// One line without its newline; for a claim only entry->output is set.
LineKind parse_journal_line(std::string_view line, JournalEntry* entry);

// What a resume needs of a journal, small per file: for each (source, output) pair
// done, the stamps the journal saw; and every output the batch claimed. Keys are
// 128-bit hashes of the names (of an output alone: name_key(output, {})).
NameKey name_key(std::string_view first, std::string_view second);

struct DoneStamp {
    std::uint64_t source_size;
    std::int64_t source_modified_ns;
    std::uint64_t output_size;
};

struct DoneSlot {
    NameKey key;
    DoneStamp stamp;
};
struct ClaimSlot {
    NameKey key;
};

// What the first whole line of a journal is: none (an empty journal, or one cut short
// in its first line), this version's first line, a line of an earlier version's, or
// no journal's line at all (a file that is not a journal, which is never written to).
enum class HeaderKind { none, current, earlier, foreign };

struct JournalState {
    HeaderKind header_kind = HeaderKind::none;
    JournalHeader header;
    // The last word about a pair counts: a failed line after a done one takes it back.
    KeyTable<DoneSlot> done;
    KeyTable<ClaimSlot> claimed;
};

inline const DoneStamp* done_stamp(const JournalState& state, const NameKey& key) {
    const DoneSlot* slot = find_key(state.done, key);
    return slot != nullptr ? &slot->stamp : nullptr;
}
inline bool was_claimed(const JournalState& state, const NameKey& key) {
    return find_key(state.claimed, key) != nullptr;
}

enum class JournalRead { ok, missing, failed };

// With header_only, the first line alone is read.
JournalRead read_journal(const char* path, JournalState* state, bool header_only = false);

// Whether the journal is empty or its last byte is a newline.
bool journal_ends_in_newline(const char* path);

// The journal's name in DST, where a caller names no other.
inline constexpr char JOURNAL_NAME[] = ".zelkit-journal";

// Whether the batch into destination is finished: a finished batch takes away the
// journal it kept there, so a DST that holds files but no journal has nothing to
// resume (a new or empty one is a first run, resumed or not).
bool batch_finished(const std::string& destination);

// The first line of a batch of mode (encode, decode, rekey) under key, and new_key for
// a rekey (null otherwise), with the caller's options.
JournalHeader journal_header(const char* mode, const KeySetting& key, const KeySetting* new_key, std::string options);

// An open journal: what a resume reads of it, and where lines go.
struct Journal {
    JournalState state;
    FileHandle file = NO_FILE;
    FileIdentity identity;  // no job reads or writes the journal itself
    bool failed = false;    // a write failed: something is left to resume
};

enum class JournalOpen { ok, cannot_open, other_key, other_options, earlier };

// What open_journal would refuse the journal at path for (ok when nothing), from its
// first line alone and with nothing written or made, so that a caller can refuse
// before it makes the batch's folders.
JournalOpen check_journal(const char* path, const JournalHeader& ours, bool resume);

// The journal at path for the batch ours names. With resume it is read (its first line
// alone without read_state: the jobs bring their folders' records), and another
// batch's journal refused; without, one whose first line is ours is continued and any
// other started again. A file that is no journal is never written to (cannot_open).
// Missing folders on the way are made.
JournalOpen open_journal(const char* path, const JournalHeader& ours, bool resume, Journal* journal,
                         bool read_state = true);

// Whole lines written and made durable; true for none, and with no journal open.
bool append_journal(Journal* journal, const std::string& text);

// Closes the journal; with a path, removes it too, unless a write failed (then it
// still holds what a resume needs).
void close_journal(Journal* journal, const char* remove_path);

}  // namespace zel
