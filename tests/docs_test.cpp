// The man page shows the progress text as it is, at every width: filled text must not
// widen the blanks in front of the numbers.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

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

}  // namespace
}  // namespace zel
