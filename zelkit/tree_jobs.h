#pragma once
// The jobs of a batch from the command line: files and folders (walked, the tree
// mirrored under the destination) or a list of paths, each with its output's name.
// Symbolic links met in a walk are not followed unless asked; devices, FIFOs and
// sockets are left out; both are reported.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch/engine.h"
#include "batch/journal.h"
#include "batch/journal_folders.h"
#include "platform/tree.h"

namespace zel {

enum class SuffixRule { none, add, remove };

struct JobPlan {
    std::string destination;  // empty: no outputs (check)
    std::string suffix;
    SuffixRule rule = SuffixRule::none;
    bool follow = false;
};

struct Passed {
    std::string path;
    const char* reason;
    bool failure;  // else only skipped
};

struct JobList {
    std::vector<BatchJob> jobs;
    std::vector<Passed> passed;  // what was left out, and why
};

// The journal's name in DST (JOURNAL_NAME, batch/journal.h) unless --journal names
// another; a source of that name is a file like any other (the batch leaves out only
// the journal it writes).

// What a batch's jobs come from, in this order: the sources named (a file source goes
// to DST/its name; a folder's files to DST/their paths below it), the paths of a list
// (add_listed), then jobs given whole.
struct BatchSources {
    JobPlan plan;
    std::vector<std::string> paths, listed;
    JobList given;  // its left-out entries are the caller's to report
    // Resuming: the journal read back folder by folder. The jobs of each walked folder
    // (and a file source's, as the root's) bring its records (JobFolders::journal),
    // asked as the walk enters the folder. Null: none.
    JournalFolders* journal = nullptr;
};

// Whether no two of the sources' jobs can have one output: one source alone.
bool sources_distinct(const BatchSources& sources);

using PassedFn = void (*)(void* context, const Passed& passed);

struct WalkFolder {
    std::string path, relative;  // relative: below the walked source
};

// The sources' jobs a job at a time, as a batch asks for them: a folder is read
// (its entries sorted, so that the jobs come in the same order every time) when the
// walk comes to it, and the walk holds the folder being read and the names of the
// folders still to read, never the tree. Left-out entries go to on_passed as they
// are met.
struct TreeWalk {
    const BatchSources* sources = nullptr;
    PassedFn on_passed = nullptr;
    void* context = nullptr;
    std::size_t next_path = 0, next_listed = 0, next_given = 0;
    std::vector<WalkFolder> pending;  // to read, the next at the back
    // With links followed, the folders already seen, so that a loop is walked once.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    // With links followed, DST, which a link may lead back to: never walked.
    FileIdentity destination;
    // The folder being read: its entries left, and its subfolders met so far.
    WalkFolder folder;
    std::vector<FolderEntry> entries;
    std::size_t next_entry = 0;
    std::vector<WalkFolder> subfolders;
    // The folder's paths, shared by its jobs once the first has made them, and where
    // their journal names begin.
    std::shared_ptr<const JobFolders> shared;
    std::uint32_t source_name_at = 0, destination_name_at = 0;
    JobList made;                       // what one step made
    JournalFolders* journal = nullptr;  // the sources', unless the walk only counts
};

void start_walk(const BatchSources& sources, PassedFn on_passed, void* context, TreeWalk* walk);

// The next job; false when the sources have no more.
bool next_walk_job(TreeWalk* walk, BatchJob* job);

// The jobs and left-out entries of one source, all at once; with journal, the
// jobs bring its records.
void add_source(const JobPlan& plan, const std::string& source, JobList* list, JournalFolders* journal = nullptr);

// A path from a list goes to DST/path, with any leading separators and "./" left off;
// a path that climbs out with ".." is refused.
void add_listed(const JobPlan& plan, const std::string& path, JobList* list);

// Reads a list of paths, one a line (or NUL-separated); false when it cannot be read.
bool read_path_list(const char* path, bool nul_separated, std::vector<std::string>* paths);

// A list (of paths, of keys) opened to be read as a stream, so that a pipe, a FIFO or a
// process substitution serves as well as a file: "-" is standard input. close_list
// leaves standard input open.
FileHandle open_list(const std::string& path);
void close_list(const std::string& path, FileHandle file);

// Whether inner is outer or lies below it, links resolved.
bool path_within(const std::string& inner, const std::string& outer);

std::string join_path(const std::string& folder, const std::string& name);

}  // namespace zel
