#pragma once
// The key register: one step for every block, and jumps of many steps at once so that
// a file can be cut into pieces that start at any block.
#include <array>
#include <bit>
#include <cstdint>

#include "cipher/block_cipher.h"
#include "cipher/reference.h"

namespace zel {

// Once bits 61-63 are clear, which holds for every value advance_key returns, the 64
// steps of advance_key are linear over GF(2) on the low 61 bits; a jump is such a
// map, column i being the image of bit i.
inline constexpr int LINEAR_KEY_BITS = 61;
inline constexpr std::uint64_t LINEAR_KEY_MASK = (1ull << LINEAR_KEY_BITS) - 1;
using KeyMatrix = std::array<std::uint64_t, LINEAR_KEY_BITS>;

// The map of `steps` calls of advance_key, and its application to a register value
// with bits 61-63 clear.
KeyMatrix jump_matrix(std::uint64_t steps);
KeyRegister apply_jump(const KeyMatrix& jump, KeyRegister k);

// Once bits 61-63 are clear, the OR that feeds bit 60 acts on a zero bit, so the 64
// steps are linear over GF(2) on the low 61 bits: this is their matrix, built from
// the reference step.
inline constexpr KeyMatrix ADVANCE_MATRIX = [] {
    KeyMatrix m{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) m[i] = reference::advance_key(1ull << i);
    return m;
}();

// The matrix applied a byte at a time: entry [b][v] is the image of v placed at byte b.
using KeyByteTables = std::array<std::array<std::uint64_t, 256>, 8>;

// Each entry is the one without v's lowest bit plus that bit's column, so a table
// costs one XOR per entry: cheap enough to build while a run starts.
constexpr void fill_byte_tables(const KeyMatrix& m, KeyByteTables* t) {
    for (int b = 0; b < 8; ++b) {
        std::array<std::uint64_t, 256>& row = (*t)[b];
        row[0] = 0;
        for (unsigned v = 1; v < 256; ++v) {
            const unsigned low = v & (0u - v);
            const int bit = 8 * b + std::countr_zero(low);
            row[v] = row[v ^ low] ^ (bit < LINEAR_KEY_BITS ? m[bit] : 0);
        }
    }
}

constexpr KeyByteTables byte_tables_of(const KeyMatrix& m) {
    KeyByteTables t{};
    fill_byte_tables(m, &t);
    return t;
}

inline constexpr KeyByteTables ADVANCE_TABLES = byte_tables_of(ADVANCE_MATRIX);

// A linear map given by its byte tables; bits 61-63 of k must be clear.
constexpr KeyRegister apply_byte_tables(const KeyByteTables& t, KeyRegister k) {
    // One byte each; size_t is 32 bits wide on 32-bit targets.
    const auto byte = [k](int i) { return std::size_t(k >> (8 * i) & 255); };
    return t[0][byte(0)] ^ t[1][byte(1)] ^ t[2][byte(2)] ^ t[3][byte(3)] ^ t[4][byte(4)] ^ t[5][byte(5)] ^
           t[6][byte(6)] ^ t[7][byte(7)];
}

// The register over 2^p steps for p < KEY_POWER_COUNT is stored, built at compile
// time: any jump of fewer than 2^32 steps, which takes in every block index of the
// format, is one table application per set bit of its length, so that a reader
// reaches any block of a file in a few dozen lookups. Longer jumps square matrices
// beyond the last table.
inline constexpr int KEY_POWER_COUNT = 32;

// Precondition: bits 61-63 of k are clear.
inline KeyRegister advance_key_linear(KeyRegister k) { return apply_byte_tables(ADVANCE_TABLES, k); }

// Any value: the first call of a run may see bits 61-63 set by the key setting, and
// there the step is not linear, so it goes the reference way.
inline KeyRegister advance_key(KeyRegister k) {
    return (k & ~LINEAR_KEY_MASK) != 0 ? reference::advance_key(k) : advance_key_linear(k);
}

}  // namespace zel
