#pragma once
// The one order in which a walk meets the folders of a tree: pre-order, a folder's
// files before its subfolders, and those by the bytes of their names. Laid out as paths
// below the walk's root ("" for the root itself), that is the paths compared part by
// part, each part byte by byte, a part that is a prefix of another first: the same as
// comparing the whole paths byte by byte with a separator below every other byte (so
// "a/x", inside "a", comes before "a b" and "a.c", which byte order puts first).
// What reads a journal back folder by folder keeps to it, so that it meets the
// folders as the walk asks for them.
#include <cstddef>
#include <string_view>

#include "platform/tree.h"

namespace zel {

constexpr unsigned walk_order_rank(char c) { return is_path_separator(c) ? 0u : 1u + static_cast<unsigned char>(c); }

constexpr bool walk_order_less(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        if (walk_order_rank(a[i]) != walk_order_rank(b[i])) return walk_order_rank(a[i]) < walk_order_rank(b[i]);
    return a.size() < b.size();
}

// Neither before the other: the same folder (on Windows, by either separator).
constexpr bool walk_order_same(std::string_view a, std::string_view b) {
    return !walk_order_less(a, b) && !walk_order_less(b, a);
}

}  // namespace zel
