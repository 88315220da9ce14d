#pragma once
// One line of a journal as a resume takes it, its fields where they stand in the line
// (nothing copied): the one reading of a line that both readers of a resume share, the
// whole state's (read_journal) and the folder by folder one (journal_folders.h).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "batch/journal.h"
#include "platform/file_io.h"

namespace zel {

enum class RecordKind { none, claim, done, failed };

struct JournalRecord {
    RecordKind kind = RecordKind::none;  // none: a line a resume has no use for
    std::string_view source;             // done, failed: as written (escaped)
    std::string_view output;             // as written (escaped)
    DoneStamp stamp{};                   // done
};

JournalRecord journal_record(std::string_view line);

// A record as a resume keeps it: the key of its pair (of its output alone for a
// claim; name_key's, from the names as written) and the stamps.
struct KeyedRecord {
    RecordKind kind = RecordKind::none;
    NameKey key{};
    DoneStamp stamp{};
};
KeyedRecord keyed_record(const JournalRecord& record);

// What the record says, into state: the last word about a pair counts (a failed line
// after a done one takes it back).
void take_record(const KeyedRecord& record, JournalState* state);

// A name as the journal writes it, unescaped; false for an escape it never writes.
bool unescape_name(std::string_view written, std::string* name);

// Each whole line of the first size bytes of file, without its newline, until use
// returns false; *rest is left holding what follows the last newline read (a line
// cut short). False when a read failed.
bool each_journal_line(FileHandle file, std::uint64_t size, const std::function<bool(std::string_view)>& use,
                       std::string* rest);

}  // namespace zel
