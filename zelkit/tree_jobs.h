#pragma once
// The jobs of a batch from the command line: files and folders (walked, the tree
// mirrored under the destination) or a list of paths, each with its output's name.
// Symbolic links met in a walk are not followed unless asked; devices, FIFOs and
// sockets are left out; both are reported.
#include <string>
#include <vector>

#include "batch/engine.h"
#include "batch/journal.h"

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

// A file source goes to DST/its name; a folder's files to DST/their paths below it.
void add_source(const JobPlan& plan, const std::string& source, JobList* list);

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
