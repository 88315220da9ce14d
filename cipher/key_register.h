#pragma once
// The key register: one step for every block, and jumps of many steps at once so that
// a file can be cut into pieces that start at any block.
#include <cstdint>

#include "cipher/fast_tables.h"
#include "cipher/register_ops.h"
#include "cipher/reference.h"

namespace zel {

// A linear map given by its byte tables; bits 61-63 of k must be clear.
inline KeyRegister apply_byte_tables(const KeyByteTables& t, KeyRegister k) {
    return t[0][k & 255] ^ t[1][(k >> 8) & 255] ^ t[2][(k >> 16) & 255] ^ t[3][(k >> 24) & 255] ^
           t[4][(k >> 32) & 255] ^ t[5][(k >> 40) & 255] ^ t[6][(k >> 48) & 255] ^
           t[7][(k >> 56) & 255];
}

// Precondition: bits 61-63 of k are clear.
inline KeyRegister advance_key_linear(KeyRegister k) { return apply_byte_tables(ADVANCE_TABLES, k); }

// Any value: the first call of a run may see bits 61-63 set by the key setting, and
// there the step is not linear, so it goes the literal way.
inline KeyRegister advance_key(KeyRegister k) {
    return (k & ~LINEAR_KEY_MASK) != 0 ? reference::advance_key(k) : advance_key_linear(k);
}

// The matrix of `steps` calls of advance_key, for values with bits 61-63 clear.
KeyMatrix key_jump(std::uint64_t steps);

KeyRegister apply_jump(const KeyMatrix& jump, KeyRegister k);

}  // namespace zel
