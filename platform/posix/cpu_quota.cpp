/*
 * Works out how many CPUs the process's cgroup quota allows, with 0 meaning that no limit was
 * found. The mount table tells where the v2 and the v1 cpu hierarchies are mounted, and the
 * process's own group list tells which group it is in under each. The two together give a chain of
 * folders from that group up to the mount point. Each folder's quota is turned into a CPU count,
 * and the smallest one wins. Text that cannot be read or parsed counts as no limit, not as an
 * error.
 */
#include "platform/cpu_quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zel {

namespace {

struct Mount {
    std::string root;   // the group the mount shows at its top
    std::string point;  // where it is mounted
};

// Empty parts between separators are kept, so fields hold their positions, but an empty part at
// the end is dropped: "a::b" gives "a", "", "b", and "a:" gives just "a".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

// mountinfo writes blanks and the like in paths as \ooo.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // All three digits must be there: "\040" becomes a blank, while a shorter or non-octal
        // sequence is copied as it stands.
        const bool escape = text[i] == '\\' && i + 3 < text.size() &&
                            text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
        if (escape) {
            out += char(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The files read are small; anything past this is not what they should hold.
constexpr std::size_t MAX_TEXT_BYTES = 1 << 20;

bool read_text(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    text->clear();
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0 && text->size() < MAX_TEXT_BYTES) text->append(buf, std::size_t(got));
    close(fd);
    // Only a loop that ended at the end of the file succeeds. A read error leaves got negative,
    // and a file past the size limit leaves it positive.
    return got == 0;
}

// A whole decimal number and nothing else but blanks around it.
bool parse_count(const std::string& text, std::uint64_t* value) {
    const std::size_t start = text.find_first_not_of(" \t\n");
    // The first character must be a digit because strtoull accepts a sign and would turn "-1" into
    // a huge number.
    if (start == std::string::npos || text[start] < '0' || text[start] > '9') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str() + start, &end, 10);
    if (std::string(end).find_first_not_of(" \t\n") != std::string::npos) return false;
    *value = v;
    return true;
}

unsigned cpus_of(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    // Rounded up, so part of a CPU counts as a whole one: 150000 over 100000 gives 1 + 1 = 2. The
    // cap below keeps the result within unsigned.
    const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return unsigned(std::min<std::uint64_t>(cpus, 1u << 16));
}

// cgroup v2: "max PERIOD" or "QUOTA PERIOD".
unsigned cpus_of_cpu_max(const std::string& text) {
    const std::vector<std::string> words = split(text.substr(0, text.find('\n')), ' ');
    std::uint64_t quota = 0, period = 0;
    // "max 100000" gives 0, no limit; "250000 100000" gives 3.
    if (words.size() != 2 || words[0] == "max" || !parse_count(words[0], &quota) || !parse_count(words[1], &period))
        return 0;
    return cpus_of(quota, period);
}

// cgroup v1: a quota of -1 is none.
unsigned cpus_of_cfs(const std::string& quota_text, const std::string& period_text) {
    std::uint64_t quota = 0, period = 0;
    if (!parse_count(quota_text, &quota) || !parse_count(period_text, &period)) return 0;
    return cpus_of(quota, period);
}

// 0 stands for no limit here, so it gives way to the other value instead of winning as the smaller
// one.
unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The folder of the group at group_path under the mount, and every folder above it up
// to the mount point.
std::vector<std::string> group_folders(const std::string& root, const Mount& mount, const std::string& group_path) {
    // With mount root "/a", group "/a/b/c" becomes "/b/c", and the folders are those of /b/c, /b
    // and the mount point. The check for a slash after the prefix keeps "/ab" from passing as part
    // of "/a".
    std::string relative = group_path;
    if (mount.root != "/") {
        // A group outside what the mount shows (a cgroup namespace) is read at the top.
        if (relative.compare(0, mount.root.size(), mount.root) == 0 &&
            (relative.size() == mount.root.size() || relative[mount.root.size()] == '/'))
            relative = relative.substr(mount.root.size());
        else
            relative.clear();
    }
    std::vector<std::string> folders;
    std::string folder = root + mount.point + relative;
    const std::string top = root + mount.point;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (;;) {
        folders.push_back(folder);
        // Ends at the mount point, or after 65 folders however deep the path is.
        if (folder.size() <= top.size() || folders.size() > 64) break;
        const std::size_t slash = folder.rfind('/');
        // Happens when the mount point itself ends in a slash: with top "/" and folder "/b",
        // cutting at the slash would leave an empty path.
        if (slash == std::string::npos || slash < top.size()) {
            folder = top;
        } else {
            folder.resize(slash);
        }
    }
    return folders;
}

}  // namespace

// A quota on a parent group also binds the groups below it, so every level is read and not just
// the process's own. root is put before each path that is opened; "" reads the running system.
unsigned cgroup_cpu_limit(const std::string& root) {
    std::string mountinfo, groups;
    if (!read_text(root + "/proc/self/mountinfo", &mountinfo) || !read_text(root + "/proc/self/cgroup", &groups))
        return 0;
    bool have_v2 = false, have_v1 = false;
    Mount v2, v1;
    for (const std::string& line : split(mountinfo, '\n')) {
        // id parent dev root point options [optional...] - type source super-options
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> head = split(line.substr(0, dash), ' ');
        const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        const Mount mount{unescape(head[3]), unescape(head[4])};
        // The first mount of each kind is used and later ones are passed over.
        if (tail[0] == "cgroup2" && !have_v2) {
            v2 = mount;
            have_v2 = true;
        }
        if (tail[0] == "cgroup" && !have_v1) {
            const std::vector<std::string> options = split(tail[2], ',');
            // Compared as a whole option, so "cpuset" or "cpuacct" alone does not pass for "cpu".
            if (std::find(options.begin(), options.end(), "cpu") != options.end()) {
                v1 = mount;
                have_v1 = true;
            }
        }
    }
    unsigned limit = 0;
    for (const std::string& line : split(groups, '\n')) {
        // hierarchy:controllers:path
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/') continue;
        // The v2 entry has hierarchy 0 and no controllers, as in "0::/user.slice".
        if (have_v2 && line.compare(0, first, "0") == 0 && controllers.empty()) {
            for (const std::string& folder : group_folders(root, v2, path)) {
                std::string text;
                // A folder without cpu.max leaves the limit as it was.
                if (read_text(folder + "/cpu.max", &text)) limit = tighter(limit, cpus_of_cpu_max(text));
            }
        }
        const std::vector<std::string> names = split(controllers, ',');
        // A v1 entry can name several controllers, as in "4:cpu,cpuacct:/jobs". Where both
        // versions are mounted, both can lower the same limit.
        if (have_v1 && std::find(names.begin(), names.end(), "cpu") != names.end()) {
            for (const std::string& folder : group_folders(root, v1, path)) {
                std::string quota, period;
                if (read_text(folder + "/cpu.cfs_quota_us", &quota) &&
                    read_text(folder + "/cpu.cfs_period_us", &period))
                    limit = tighter(limit, cpus_of_cfs(quota, period));
            }
        }
    }
    return limit;
}

}  // namespace zel
