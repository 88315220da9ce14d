// The pending file on its own, as a caller other than the program uses it: the name
// appears only at the commit, a taken name is never overwritten unless it still leads
// to the file the caller said it may replace, and an abandoned file leaves nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/file_io.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(PendingFile, NamedOnlyAtTheCommitAndNeverOverATakenName) {
    enum class Before { nothing, other_file, replaceable, replaced_meanwhile, removed_meanwhile };
    const struct {
        const char* name;
        Before before;
        bool abandon;
        PendingCommit commit;
        const char* left;  // the content under "out" at the end; nullptr for none
    } cases[] = {
        {"free name", Before::nothing, false, PendingCommit::ok, "new data"},
        {"name taken meanwhile", Before::other_file, false, PendingCommit::name_taken, "other"},
        {"replacing the file named", Before::replaceable, false, PendingCommit::ok, "new data"},
        {"that file replaced by another meanwhile", Before::replaced_meanwhile, false, PendingCommit::name_taken,
         "other"},
        {"that file removed meanwhile", Before::removed_meanwhile, false, PendingCommit::ok, "new data"},
        {"abandoned, free name", Before::nothing, true, PendingCommit::ok, nullptr},
        {"abandoned, a file to replace", Before::replaceable, true, PendingCommit::ok, "earlier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string out = dir / "out";
        FileIdentity replaces;
        int held = -1;  // the file to replace, held open so that its identity stays its own
        if (c.before != Before::nothing && c.before != Before::other_file) {
            test::write_file(out, "earlier");
            replaces = file_identity(out.c_str());
            held = open(out.c_str(), O_RDONLY);
        }
        PendingFile file;
        ASSERT_EQ(create_pending_file(out.c_str(), &file), PendingCreate::ok);
        ASSERT_TRUE(write_all(file.handle, "new data", 8));
        // Nothing new under any name yet, whichever way the file was made.
        std::set<std::string> expected_during;
        if (c.before != Before::nothing && c.before != Before::other_file) expected_during.insert("out");
        if (file.hidden_name[0] != '\0') expected_during.insert(file.hidden_name);
        EXPECT_EQ(names_in(dir.path()), expected_during);
        if (c.before == Before::other_file) test::write_file(out, "other");
        if (c.before == Before::replaced_meanwhile) {
            std::filesystem::remove(out);
            test::write_file(out, "other");
        }
        if (c.before == Before::removed_meanwhile) std::filesystem::remove(out);
        ASSERT_TRUE(sync_pending_file(file));
        ASSERT_TRUE(seal_pending_file(&file));
        const bool may_replace = c.before != Before::nothing && c.before != Before::other_file;
        if (c.abandon) {
            abandon_pending_file(file);
        } else {
            const PendingCommit committed = commit_pending_file(&file, out.c_str(), may_replace ? &replaces : nullptr);
            EXPECT_EQ(committed, c.commit);
            if (committed != PendingCommit::ok) abandon_pending_file(file);
        }
        close_pending_file(&file);
        if (held >= 0) close(held);
        EXPECT_EQ(test::read_file(out), c.left ? std::optional<std::string>(c.left) : std::nullopt);
        // Only the final name, if any: no hidden name stays behind.
        EXPECT_EQ(names_in(dir.path()), c.left ? std::set<std::string>{"out"} : std::set<std::string>{});
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Many files of one folder, as a batch makes them: the folder opened once by the
// caller, each file one descriptor where it has no name, created with its mode, named
// through that descriptor and sealed after; abandoned once named and closed, it loses
// the name again.
TEST(PendingFile, InAFolderHeldOpenAFileTakesOneDescriptorAndItsModeFromTheStart) {
    test::TempDir dir;
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const mode_t mask = umask(0);
    umask(mask);
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned once named" : "kept");
        const std::string out = dir / (abandon ? "dropped" : "kept");
        const std::size_t before = open_descriptors();
        PendingFile file;
        ASSERT_EQ(create_pending_file_in(folder, out.c_str(), 0440, &file), PendingCreate::ok);
        if (!file.unnamed) {
            close_pending_file(&file);
            close(folder);
            GTEST_SKIP() << "this file system has no unnamed files: a hidden name takes their place";
        }
        EXPECT_EQ(open_descriptors(), before + 1);
        struct stat st {};
        ASSERT_EQ(fstat(int(file.handle), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0440u & ~mask);
        ASSERT_TRUE(write_all(file.handle, "new data", 8));
        ASSERT_TRUE(sync_pending_file(file));
        ASSERT_TRUE(seal_pending_file(&file));  // unnamed: still open, to be named through
        EXPECT_EQ(names_in(dir.path()), abandon ? std::set<std::string>{"kept"} : std::set<std::string>{});
        ASSERT_EQ(commit_pending_file(&file, out.c_str(), nullptr, false), PendingCommit::ok);
        ASSERT_TRUE(seal_pending_file(&file));
        EXPECT_EQ(file.handle, NO_FILE);
        EXPECT_EQ(open_descriptors(), before);
        if (abandon) abandon_pending_file(file);
        close_pending_file(&file);
        EXPECT_EQ(test::read_file(out), abandon ? std::nullopt : std::optional<std::string>("new data"));
        // The folder is the caller's: still open.
        EXPECT_EQ(fcntl(folder, F_GETFD), FD_CLOEXEC);
    }
    close(folder);
}

// The clean-up of what stopped runs left (remove_stale_pending_file) must never take a
// running writer's hidden name: neither the one a file system without unnamed files
// gives from the start, nor the one an unnamed file takes for the instant before a
// replacing rename (kept here by a rename that fails: the name is a folder's).
// A name past HIDDEN_BASE_BYTES keeps its first bytes alone, which zelfs's clean-up
// counts on.
TEST(PendingFile, AHiddenNameIsItsWritersUntilTheFileIsClosed) {
    for (const std::string& name : {std::string("out"), std::string(240, 'n') + ".zel"}) {
        SCOPED_TRACE(name.size());
        test::TempDir dir;
        const std::string out = dir / name;
        ASSERT_TRUE(std::filesystem::create_directory(out));
        test::write_file(out + "/inside", "x");
        const FileIdentity replaces = file_identity(out.c_str());
        ASSERT_TRUE(replaces.known);
        PendingFile file;
        ASSERT_EQ(create_pending_file(out.c_str(), &file), PendingCreate::ok);
        ASSERT_TRUE(write_all(file.handle, "new data", 8));
        ASSERT_TRUE(sync_pending_file(file) && seal_pending_file(&file));
        ASSERT_EQ(commit_pending_file(&file, out.c_str(), &replaces), PendingCommit::failed);
        const std::string hidden = file.hidden_name;
        ASSERT_TRUE(is_pending_hidden_name(hidden, name)) << hidden;
        EXPECT_EQ(hidden.substr(0, hidden.size() - 6),
                  std::string(".").append(name, 0, HIDDEN_BASE_BYTES).append(".zel-"));
        EXPECT_FALSE(remove_stale_pending_file((dir / hidden).c_str()));
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{name, hidden}));
        abandon_pending_file(file);
        close_pending_file(&file);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
        // The same name with no writer holding it: a stopped run's, removed.
        test::write_file(dir / hidden, "left");
        EXPECT_TRUE(remove_stale_pending_file((dir / hidden).c_str()));
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
    }
}

TEST(PendingFile, NewFilesTakeTheUmask) {
    test::TempDir dir;
    const mode_t before = umask(027);
    PendingFile file;
    const std::string out = dir / "out";
    ASSERT_EQ(create_pending_file(out.c_str(), &file), PendingCreate::ok);
    umask(before);
    ASSERT_TRUE(sync_pending_file(file) && seal_pending_file(&file));
    EXPECT_EQ(commit_pending_file(&file, out.c_str(), nullptr), PendingCommit::ok);
    close_pending_file(&file);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A folder that does not exist, or a path that names a folder, makes nothing.
    EXPECT_EQ(create_pending_file((dir / "missing/out").c_str(), &file), PendingCreate::cannot_create);
    EXPECT_EQ(create_pending_file((dir / "").c_str(), &file), PendingCreate::cannot_create);
}

}  // namespace
}  // namespace zel
