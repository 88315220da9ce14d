/*
 * Keeps the byte tables of two jumps per thread, so no lock is needed; the second later miss on
 * that thread overwrites a returned reference's tables.
 */
#include "cipher/bitsliced_kernels.h"

namespace zel {

const KeyByteTables& stretch_jump_tables(std::uint64_t stretch) {
    struct Entry {
        std::uint64_t stretch = 0;
        KeyByteTables jump{};
    };
    thread_local Entry cache[2];
    thread_local unsigned next = 0;
    for (const Entry& e : cache)
        if (e.stretch == stretch) return e.jump;
    Entry& e = cache[next];
    next = (next + 1) % 2;
    e.stretch = stretch;
    e.jump = byte_tables_of(jump_matrix(stretch));
    return e.jump;
}

}  // namespace zel
