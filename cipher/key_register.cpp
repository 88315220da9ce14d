#include "cipher/key_register.h"

namespace zel {

KeyRegister first_block_key(const KeySetting& key) { return advance_key(load_key(key)); }

KeyRegister apply_jump(const KeyMatrix& jump, KeyRegister k) {
    KeyRegister out = 0;
    for (int i = 0; i < LINEAR_KEY_BITS; ++i)
        out ^= jump[i] & (0 - ((k >> i) & 1));
    return out;
}

namespace {

// a after b: column i of the product is a applied to column i of b.
KeyMatrix compose(const KeyMatrix& a, const KeyMatrix& b) {
    KeyMatrix out{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) out[i] = apply_jump(a, b[i]);
    return out;
}

}  // namespace

KeyMatrix key_jump(std::uint64_t steps) {
    KeyMatrix result{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) result[i] = 1ull << i;
    KeyMatrix power = ADVANCE_MATRIX;
    for (; steps != 0; steps >>= 1) {
        if (steps & 1) result = compose(power, result);
        power = compose(power, power);
    }
    return result;
}

}  // namespace zel
