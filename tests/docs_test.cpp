// The man page shows the progress text as it is, at every width: filled text must not
// widen the blanks in front of the numbers. The README and docs/ name only files that
// exist, so that a file moved or renamed takes its tour along.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zel {
namespace {

std::string render_man_page(int width) {
    const std::string command =
        "groff -man -Tascii -P-bcu -rLL=" + std::to_string(width) + "n '" ZEL_SOURCE_DIR "/man/zel.1' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    pclose(pipe);
    return text;
}

// A quoted field broken over two lines counts as its words joined by one blank.
std::string joined_lines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            out += text[i];
            continue;
        }
        out += ' ';
        while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    return out;
}

// The blanks between a quote and the number in front of "%\"", for the first such field.
int blanks_before(const std::string& text, const std::string& number) {
    for (std::size_t at = text.find(number + "%\""); at != std::string::npos; at = text.find(number + "%\"", at + 1)) {
        std::size_t start = at;
        while (start > 0 && text[start - 1] == ' ') --start;
        if (start > 0 && text[start - 1] == '"') return int(at - start);
    }
    return -1;
}

TEST(ManPage, ProgressTextKeepsItsBlanksAtEveryWidth) {
    if (render_man_page(80).empty()) GTEST_SKIP() << "groff is not installed";
    for (int width = 40; width <= 120; width += 5) {
        SCOPED_TRACE("width " + std::to_string(width));
        const std::string text = joined_lines(render_man_page(width));
        EXPECT_EQ(blanks_before(text, "0"), 3);
        EXPECT_EQ(blanks_before(text, "100"), 1);
    }
}

// A backslash shown in the text is written \e: a doubled one in a macro's argument
// turns into \c there, which swallows the rest of the paragraph.
TEST(ManPage, ABackslashInTheTextKeepsTheRestOfItsParagraph) {
    if (render_man_page(80).empty()) GTEST_SKIP() << "groff is not installed";
    const std::string text = joined_lines(render_man_page(200));
    EXPECT_NE(text.find("aux.txt, dir\\com1)."), std::string::npos) << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The paths a page names: `quoted` words with a slash whose first part is an entry of
// the source tree (not a build folder), and the targets of its links.
std::vector<std::string> named_paths(const std::string& text) {
    const std::filesystem::path root = ZEL_SOURCE_DIR;
    std::vector<std::string> paths;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        const std::string word = text.substr(open + 1, close - open - 1);
        const std::size_t slash = word.find('/');
        const std::string first = word.substr(0, slash);
        if (slash != std::string::npos && slash > 0 && word.find_first_of(" *$=") == std::string::npos &&
            first.rfind("build", 0) != 0 && std::filesystem::exists(root / first))
            paths.push_back(word);
        open = text.find('`', close + 1);
    }
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
        const std::size_t end = text.find(')', at);
        if (end != std::string::npos) paths.push_back(text.substr(at + 2, end - at - 2));
    }
    return paths;
}

TEST(Docs, NameOnlyFilesThatExist) {
    const std::filesystem::path root = ZEL_SOURCE_DIR;
    std::vector<std::filesystem::path> pages = {root / "README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    for (const auto& page : pages) {
        SCOPED_TRACE(page.string());
        const std::string text = read_text(page);
        ASSERT_FALSE(text.empty());
        // The README names from the top of the tree, the pages of docs/ links from theirs.
        const std::filesystem::path base = page.parent_path();
        for (const std::string& path : named_paths(text))
            EXPECT_TRUE(std::filesystem::exists(root / path) || std::filesystem::exists(base / path)) << path;
    }
}

}  // namespace
}  // namespace zel
