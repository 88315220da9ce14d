#pragma once
// The command line: zelfs's own options, taken out, and the rest left for FUSE.
#include <string>
#include <vector>

namespace zel {

struct FsOptions {
    bool reverse = false;
    bool writable = false;  // -o rw
    std::string suffix = ".zel";
    std::string spool;  // "": beside each file, in its own folder
    std::string source;
    std::string mount_point;
    std::vector<std::string> fuse_args;  // FUSE's own, in their order (-f, -d, -s, -o ...)
    bool help = false;
};

enum class ParseStatus { ok, usage };

// The words after the program's name; *why says what was not understood.
ParseStatus parse_fs_options(const std::vector<std::string>& words, FsOptions* options, std::string* why);

inline constexpr char FS_USAGE_TEXT[] =
    "usage: zelfs [--reverse] [--suffix S] [--spool DIR] [-f] [-o ro|rw,OPTIONS] SRC MNT\n"
    "       (unmount: fusermount3 -u MNT, or SIGTERM/SIGINT to zelfs)\n";

}  // namespace zel
