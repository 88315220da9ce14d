#pragma once
// A journal read back folder by folder, for a resume that walks its trees: what the
// resume needs of a folder (the done stamps of the files in it, the claims of the
// outputs in it) when the walk enters the folder, rather than the whole journal's
// state before the first job, so that the memory a resume takes is bounded by the
// folders under way and not by the files the journal names.
//
// The journal is read once, at the open, up to the size it has then (what the
// running batch appends later is its own): its records are gathered into runs of a
// bounded number of lines, each sorted by folder in walk order (batch/walk_order.h),
// keeping line order within a folder, and all runs but the first are written as
// journal lines to one scratch file (platform/scratch_file.h), which no name leads
// to. Asking for a folder merges the runs up to it. A journal that fits in one run
// makes no file; where the system can make no scratch file, the runs stay in memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/journal.h"
#include "batch/journal_record.h"
#include "platform/file_io.h"

namespace zel {

// One run is held whole in memory (and another while it is gathered and sorted), and
// each of the others has a read buffer while they are merged: 16,384 lines keep a run
// to 0.7-2 MiB at the 40-120 bytes a line of a tree's journal takes, and a journal of a
// million files (two million lines) to 123 runs, whose buffers take 2 MiB in all.
inline constexpr std::size_t JOURNAL_RUN_LINES = 16384;
// A run of long names is closed sooner, at this many bytes of lines.
inline constexpr std::size_t JOURNAL_RUN_BYTES = 4 << 20;
// A merge reads its runs all at once, each through a buffer of 16 KiB: more spilled
// runs than this (a journal of more than a million files) are first merged in groups
// of as many into longer runs, so that the buffers stay within 2 MiB whatever the
// journal's size.
inline constexpr std::size_t JOURNAL_MERGED_RUNS = 128;

// The reader's own parts.
struct JournalReadAhead;
struct JournalRun {
    std::string lines;  // held in memory: the sorted lines, each with its newline
    bool spilled = false;
    std::uint64_t at = 0, size = 0;  // spilled: where its lines are in the scratch file
};
struct JournalRunCursor {
    std::uint64_t next = 0;  // the run's next byte not yet read into buffer (or, held, not yet met)
    std::vector<char> buffer;
    std::size_t begin = 0, end = 0;  // what of buffer is still to be met
    bool ended = true;
    std::string_view line;    // the record met last, not yet taken
    JournalRecord record;     // its fields
    std::string_view folder;  // its folder (in line, or in spare)
    std::string spare;
};

struct JournalFolders {
    std::vector<JournalRun> runs;
    std::vector<JournalRunCursor> cursors;
    FileHandle scratch = NO_FILE;
    std::uint64_t scratch_end = 0;  // what has been written to it
    // Reading the scratch file back failed: a folder's records may lack some (its files
    // are done again, and outputs the batch made count as others').
    std::atomic<bool> failed{false};
    bool asked = false;
    std::string last_folder;
    std::shared_ptr<const JournalState> last, empty;
    std::vector<KeyedRecord> gathered;        // a folder's records, before its state is made
    std::unique_ptr<JournalReadAhead> ahead;  // the merge's own thread; null: the walk's

    JournalFolders();
    JournalFolders(const JournalFolders&) = delete;
    JournalFolders& operator=(const JournalFolders&) = delete;
    ~JournalFolders();
};

// Reads the journal at path into *reader (a reader not yet opened): missing when there
// is none, failed when it cannot be read. run_lines bounds a run, max_runs the spilled
// runs a merge reads at once (tests lower both).
JournalRead open_journal_folders(const char* path, JournalFolders* reader, std::size_t run_lines = JOURNAL_RUN_LINES,
                                 std::size_t max_runs = JOURNAL_MERGED_RUNS);

// The records of one folder below the walk's root ("" for the root itself): the done
// stamps of the files whose source is directly in it (below SRC) and the claims of the
// outputs directly in it (below DST), the last word about each pair counting; an empty
// state where the journal holds nothing for it. Folders are asked in walk order; one
// asked before the last one (the next root of a command line) starts the merge over,
// and the last one asked again is given again. One thread at a time.
std::shared_ptr<const JournalState> folder_records(JournalFolders* reader, std::string_view folder);

void close_journal_folders(JournalFolders* reader);

}  // namespace zel
