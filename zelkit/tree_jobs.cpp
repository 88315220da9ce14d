#include "zelkit/tree_jobs.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/file_io.h"
#include "platform/tree.h"

namespace zel {

namespace {

// Trailing separators are passed over first, so "a/b//" gives "b". A path of one separator gives
// an empty name.
std::string base_name(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && is_path_separator(path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !is_path_separator(path[start - 1])) --start;
    return path.substr(start, end - start);
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The output's name for a source name; false when the suffix rule leaves it out.
bool output_name(const JobPlan& plan, const std::string& relative, std::string* name) {
    *name = relative;
    // With an empty suffix or no rule, the name stays equal to the relative path.
    if (plan.suffix.empty() || plan.rule == SuffixRule::none) return true;
    if (plan.rule == SuffixRule::add) {
        *name += plan.suffix;
        return true;
    }
    // The second test refuses a name that would be left empty: with suffix ".gz", "d/x.gz" becomes
    // "d/x", but "d/.gz" is left out.
    if (!ends_with(relative, plan.suffix) || base_name(relative) == plan.suffix) return false;
    name->resize(name->size() - plan.suffix.size());
    return true;
}

// The job's paths as its folder's (shared with the other files of the walked folder,
// made from the first, with the folder's journal records when resuming) and its own
// names, where both paths begin with the folder's. relative: the source's path below
// the walked source.
void share_folders(const std::string& relative, JournalFolders* journal, BatchJob* job,
                   std::shared_ptr<const JobFolders>* folders) {
    if (*folders == nullptr) {
        const std::size_t name_at = last_name_start(relative);
        *folders = std::make_shared<const JobFolders>(JobFolders{
            job->source.substr(0, last_name_start(job->source)),
            job->destination.substr(0, last_name_start(job->destination)),
            journal != nullptr
                ? folder_records(journal, std::string_view(relative).substr(0, name_at > 0 ? name_at - 1 : 0))
                : nullptr});
    }
    const JobFolders& f = **folders;
    if (job->source.compare(0, f.source.size(), f.source) != 0 ||
        job->destination.compare(0, f.destination.size(), f.destination) != 0)
        return;
    // Made anew and swapped in, not cut in place nor assigned (both keep the whole
    // path's allocation): a short name then holds none of its own.
    std::string source = job->source.substr(f.source.size()),
                destination = job->destination.substr(f.destination.size());
    job->source.swap(source);
    job->destination.swap(destination);
    job->folders = *folders;
}

// folders: where the files of one walked folder share theirs; null for none. journal:
// where they have their records from, when resuming.
void add_file(const JobPlan& plan, const std::string& source, const std::string& relative, JobList* list,
              std::shared_ptr<const JobFolders>* folders = nullptr, JournalFolders* journal = nullptr) {
    if (plan.destination.empty()) {
        list->jobs.push_back({source, {}});
        return;
    }
    std::string name;
    if (!output_name(plan, relative, &name)) {
        list->passed.push_back({source, "does not end in the suffix", false});
        return;
    }
    BatchJob job{source, join_path(plan.destination, name)};
    // The journal's names: the paths below SRC and DST.
    if (ends_with(job.source, relative)) job.source_name_at = std::uint32_t(job.source.size() - relative.size());
    job.destination_name_at = std::uint32_t(job.destination.size() - name.size());
    if (folders != nullptr) share_folders(relative, journal, &job, folders);
    list->jobs.push_back(std::move(job));
}

constexpr char DANGLING_LINK_REASON[] = "a symbolic link to nothing";
constexpr char DESTINATION_REASON[] = "the destination, not walked";

const char* left_out_reason(EntryKind kind) {
    return kind == EntryKind::link ? "a symbolic link, not followed" : "not a regular file";
}

// The folder at the back of pending read into the walk (or reported, unread).
void read_folder(TreeWalk* walk) {
    const JobPlan& plan = walk->sources->plan;
    WalkFolder next = std::move(walk->pending.back());
    walk->pending.pop_back();
    walk->entries.clear();
    walk->next_entry = 0;
    walk->shared = nullptr;
    if (plan.follow) {
        const EntryInfo info = entry_info(next.path.c_str(), true);
        if (!walk->seen.insert({info.identity.volume, info.identity.index}).second) return;
        // The batch's own outputs are no sources.
        if (same_file(info.identity, walk->destination)) {
            walk->made.passed.push_back({next.path, DESTINATION_REASON, false});
            return;
        }
    }
    if (path_fit(next.path) == PathFit::path_too_long) {
        walk->made.passed.push_back({next.path, "the path is too long", true});
        return;
    }
    if (!folder_entries(next.path.c_str(), &walk->entries)) {
        walk->entries.clear();
        walk->made.passed.push_back({next.path, "cannot read the folder", true});
        return;
    }
    // Sorted, so that a batch takes its files in the same order every time; folders
    // are read after the files beside them, in order too.
    std::sort(walk->entries.begin(), walk->entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    walk->folder = std::move(next);
}

// The next entry of the folder being read: a job, a left-out entry or a subfolder.
void take_entry(TreeWalk* walk) {
    const JobPlan& plan = walk->sources->plan;
    const FolderEntry& entry = walk->entries[walk->next_entry++];
    const std::string& name = entry.name;
    const std::string& folder = walk->folder.path;
    const std::string& relative = walk->folder.relative;
    // After a folder's first job the others are made from their names alone: their
    // folders' paths are the first's, and so are the places of their journal names.
    if (entry.kind == EntryKind::file && walk->shared != nullptr && !plan.destination.empty()) {
        BatchJob job;
        if (!output_name(plan, name, &job.destination)) {
            walk->made.passed.push_back({join_path(folder, name), "does not end in the suffix", false});
            return;
        }
        job.source = name;
        job.source_name_at = walk->source_name_at;
        job.destination_name_at = walk->destination_name_at;
        job.folders = walk->shared;
        walk->made.jobs.push_back(std::move(job));
        return;
    }
    std::string path = join_path(folder, name), below = relative.empty() ? name : join_path(relative, name);
    // The listing's kind spares a look at each name, unless a link is to be followed.
    EntryKind kind = entry.kind;
    const bool link = kind == EntryKind::link;
    if (kind == EntryKind::missing || (plan.follow && link)) kind = entry_info(path.c_str(), plan.follow).kind;
    if (kind == EntryKind::missing && link) {
        walk->made.passed.push_back({path, DANGLING_LINK_REASON, true});
        return;
    }
    switch (kind) {
        case EntryKind::file:
            add_file(plan, path, below, &walk->made, &walk->shared, walk->journal);
            if (!walk->made.jobs.empty() && walk->made.jobs.back().folders == walk->shared) {
                walk->source_name_at = walk->made.jobs.back().source_name_at;
                walk->destination_name_at = walk->made.jobs.back().destination_name_at;
            } else {
                walk->shared = nullptr;
            }
            break;
        case EntryKind::folder:
            // A link into DST below its top, which the walk would not know by its identity.
            if (link && walk->destination.known && path_within(path, plan.destination)) {
                walk->made.passed.push_back({path, DESTINATION_REASON, false});
                break;
            }
            walk->subfolders.push_back({std::move(path), std::move(below)});
            break;
        case EntryKind::missing: walk->made.passed.push_back({path, "vanished", true}); break;
        case EntryKind::link:
        case EntryKind::special: walk->made.passed.push_back({path, left_out_reason(kind), false}); break;
    }
}

// A source named on the command line, taken for what it leads to.
void take_source(TreeWalk* walk, const std::string& source) {
    const JobPlan& plan = walk->sources->plan;
    const EntryInfo info = entry_info(source.c_str(), true);
    switch (info.kind) {
        case EntryKind::file: {
            // Resuming, it brings the journal's records of the root's folder.
            std::shared_ptr<const JobFolders> shared;
            add_file(plan, source, base_name(source), &walk->made, walk->journal != nullptr ? &shared : nullptr,
                     walk->journal);
            break;
        }
        case EntryKind::folder: walk->pending.push_back({source, {}}); break;
        case EntryKind::missing:
            walk->made.passed.push_back(
                {source,
                 entry_info(source.c_str(), false).kind == EntryKind::link ? DANGLING_LINK_REASON : "cannot open",
                 true});
            break;
        case EntryKind::link:
        case EntryKind::special: walk->made.passed.push_back({source, "not a regular file", false}); break;
    }
}

// One step of the walk; false when there is nothing left to take.
bool walk_step(TreeWalk* walk) {
    const BatchSources& sources = *walk->sources;
    if (walk->next_entry < walk->entries.size()) {
        take_entry(walk);
        return true;
    }
    if (!walk->subfolders.empty()) {
        walk->pending.insert(walk->pending.end(), std::make_move_iterator(walk->subfolders.rbegin()),
                             std::make_move_iterator(walk->subfolders.rend()));
        walk->subfolders.clear();
    }
    if (!walk->pending.empty()) {
        read_folder(walk);
        return true;
    }
    if (walk->next_path < sources.paths.size()) {
        take_source(walk, sources.paths[walk->next_path++]);
        return true;
    }
    if (walk->next_listed < sources.listed.size()) {
        add_listed(sources.plan, sources.listed[walk->next_listed++], &walk->made);
        return true;
    }
    if (walk->next_given < sources.given.jobs.size()) {
        walk->made.jobs.push_back(sources.given.jobs[walk->next_given++]);
        return true;
    }
    return false;
}

}  // namespace

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    // Avoids a doubled separator: "out/" and "a" give "out/a".
    if (is_path_separator(folder.back())) return folder + name;
    return folder + PATH_SEPARATOR + name;
}

bool sources_distinct(const BatchSources& sources) {
    return sources.paths.size() + sources.listed.size() + sources.given.jobs.size() <= 1;
}

void start_walk(const BatchSources& sources, PassedFn on_passed, void* context, TreeWalk* walk) {
    *walk = TreeWalk{};
    walk->sources = &sources;
    walk->on_passed = on_passed;
    walk->context = context;
    walk->journal = sources.journal;
    if (sources.plan.follow && !sources.plan.destination.empty())
        walk->destination = entry_info(sources.plan.destination.c_str(), true).identity;
}

bool next_walk_job(TreeWalk* walk, BatchJob* job) {
    for (;;) {
        const bool more = walk_step(walk);
        for (const Passed& p : walk->made.passed)
            if (walk->on_passed != nullptr) walk->on_passed(walk->context, p);
        walk->made.passed.clear();
        if (!walk->made.jobs.empty()) {
            *job = std::move(walk->made.jobs.back());
            walk->made.jobs.clear();
            return true;
        }
        if (!more) return false;
    }
}

namespace {

void keep_passed(void* context, const Passed& passed) { static_cast<JobList*>(context)->passed.push_back(passed); }

}  // namespace

void add_source(const JobPlan& plan, const std::string& source, JobList* list, JournalFolders* journal) {
    BatchSources sources;
    sources.plan = plan;
    sources.paths.push_back(source);
    sources.journal = journal;
    TreeWalk walk;
    start_walk(sources, keep_passed, list, &walk);
    BatchJob job;
    while (next_walk_job(&walk, &job)) list->jobs.push_back(std::move(job));
}

void add_listed(const JobPlan& plan, const std::string& path, JobList* list) {
    std::size_t start = 0;
    // Repeats because separators and "./" can alternate: "/.//./x" is cut down to "x".
    for (;;) {
        while (start < path.size() && is_path_separator(path[start])) ++start;
        if (path.compare(start, 2, "./") == 0 || (PATH_SEPARATOR != '/' && path.compare(start, 2, ".\\") == 0))
            start += 2;
        else
            break;
    }
    std::string relative = path.substr(start);
#ifdef _WIN32
    // A drive letter does not go into the output's path.
    if (relative.size() >= 2 && relative[1] == ':')
        relative.erase(0, relative[2] == '\\' || relative[2] == '/' ? 3 : 2);
#endif
    // No part of it may climb above the destination.
    for (std::size_t i = 0; i <= relative.size();) {
        std::size_t end = i;
        while (end < relative.size() && !is_path_separator(relative[end])) ++end;
        // Only a whole part equal to ".." is refused, so "a/../b" is turned away while "a..b"
        // passes. This is judged on the text alone, before the file system is asked.
        if (relative.compare(i, end - i, "..") == 0 && end - i == 2) {
            list->passed.push_back({path, "climbs out of the destination with ..", true});
            return;
        }
        i = end + 1;
    }
    // Unless links are followed, the link itself is examined here, so it is reported and not taken
    // for its target.
    const EntryInfo info = entry_info(path.c_str(), plan.follow);
    if (info.kind == EntryKind::link || info.kind == EntryKind::special) {
        list->passed.push_back({path, left_out_reason(info.kind), false});
        return;
    }
    if (info.kind == EntryKind::folder) {
        list->passed.push_back({path, "a folder in a list of files", true});
        return;
    }
    add_file(plan, path, relative, list);
}

FileHandle open_list(const std::string& path) {
    return path == "-" ? standard_input() : open_for_reading(path.c_str());
}

void close_list(const std::string& path, FileHandle file) {
    if (path != "-") close_quietly(file);
}

bool read_path_list(const char* path, bool nul_separated, std::vector<std::string>* paths) {
    const FileHandle file = open_list(path);
    if (file == NO_FILE) return false;
    const char separator = nul_separated ? '\0' : '\n';
    std::string pending;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const long long got = read_some(file, buffer, sizeof buffer);
        if (got < 0) ok = false;
        if (got <= 0) break;
        for (long long i = 0; i < got; ++i) {
            if (buffer[i] != separator) {
                pending += buffer[i];
                continue;
            }
            if (!nul_separated && !pending.empty() && pending.back() == '\r') pending.pop_back();
            if (!pending.empty()) paths->push_back(std::move(pending));
            pending.clear();
        }
    }
    if (!pending.empty()) paths->push_back(std::move(pending));
    close_list(path, file);
    return ok;
}

bool path_within(const std::string& inner, const std::string& outer) {
    std::string a, b;
    // When either path cannot be resolved the answer is false, the same as for a path outside.
    if (!resolved_path(inner.c_str(), &a) || !resolved_path(outer.c_str(), &b)) return false;
#ifdef _WIN32
    for (std::string* s : {&a, &b})
        for (char& c : *s)
            if (c == '/')
                c = '\\';
            else if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
#endif
    // Leaves b without its trailing separator, so the test below finds one at a[b.size()]; a root
    // of "/" becomes empty and still matches the paths under it.
    if (!b.empty() && is_path_separator(b.back())) b.pop_back();
    // The separator check keeps siblings with a common prefix apart: "/database" starts with
    // "/data", but its next character is "b", so it is not within.
    return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && is_path_separator(a[b.size()]));
}

}  // namespace zel
