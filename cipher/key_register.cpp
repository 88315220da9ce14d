#include "cipher/key_register.h"

#include <algorithm>

namespace zel {

namespace {

// 512 KiB of read-only data; a jump touches one line per byte of the register in
// each table it uses.
constexpr std::array<KeyByteTables, KEY_POWER_COUNT> KEY_POWERS = [] {
    std::array<KeyByteTables, KEY_POWER_COUNT> powers{};
    powers[0] = ADVANCE_TABLES;
    for (int p = 1; p < KEY_POWER_COUNT; ++p) {
        KeyMatrix square{};
        for (int i = 0; i < LINEAR_KEY_BITS; ++i)
            square[i] = apply_byte_tables(powers[p - 1], apply_byte_tables(powers[p - 1], 1ull << i));
        fill_byte_tables(square, &powers[p]);
    }
    return powers;
}();

// a after b: column i of the product is a applied to column i of b.
KeyMatrix compose(const KeyMatrix& a, const KeyMatrix& b) {
    KeyMatrix out{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) out[i] = apply_jump(a, b[i]);
    return out;
}

// The map of 2^p steps for any p: from the tables, or by squaring beyond them.
KeyMatrix power_matrix(int p) {
    const int top = std::min(p, KEY_POWER_COUNT - 1);
    KeyMatrix m{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) m[i] = apply_byte_tables(KEY_POWERS[top], 1ull << i);
    for (int i = top; i < p; ++i) m = compose(m, m);
    return m;
}

}  // namespace

KeyRegister first_block_key(const KeySetting& key) { return advance_key(load_key(key)); }

KeyRegister apply_jump(const KeyMatrix& jump, KeyRegister k) {
    KeyRegister out = 0;
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) out ^= jump[i] & (0 - ((k >> i) & 1));
    return out;
}

KeyRegister advance_key_by(KeyRegister k, std::uint64_t steps) {
    for (int p = 0; steps != 0; ++p, steps >>= 1) {
        if ((steps & 1) == 0) continue;
        k = p < KEY_POWER_COUNT ? apply_byte_tables(KEY_POWERS[p], k) : apply_jump(power_matrix(p), k);
    }
    return k;
}

KeyMatrix jump_matrix(std::uint64_t steps) {
    KeyMatrix result{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) result[i] = advance_key_by(1ull << i, steps);
    return result;
}

}  // namespace zel
