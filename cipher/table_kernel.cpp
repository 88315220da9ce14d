#include "cipher/table_kernel.h"

#include "cipher/key_register.h"

namespace zel::table {

namespace {

// Four blocks side by side: the rounds of one block form a long dependency chain, so
// working on several at once keeps the table lookups of the others in flight.
constexpr std::size_t LANES = 4;

template <bool DECODE>
void transform_interleaved(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    KeyRegister key = *k;
    std::size_t i = 0;
    if ((key & ~LINEAR_KEY_MASK) != 0 && count > 0) {
        // Only the very first step of a run may leave the linear range.
        transform_run<feistel_table<DECODE>, advance_key>(data, 1, &key);
        i = 1;
    }
    for (; i + LANES <= count; i += LANES) {
        std::uint8_t* p = data + i * BLOCK_BYTES;
        KeyRegister keys[LANES];
        std::uint32_t l[LANES], r[LANES];
        for (std::size_t j = 0; j < LANES; ++j) {
            keys[j] = key;
            key = advance_key_linear(key);
            l[j] = load32_le(p + 8 * j);
            r[j] = load32_le(p + 8 * j + 4);
        }
        for (int step = 0; step < ROUNDS; ++step) {
            const int round = DECODE ? ROUNDS - 1 - step : step;
            for (std::size_t j = 0; j < LANES; ++j) {
                const std::uint32_t t = l[j] ^ round_function(r[j], keys[j] >> (4 * round));
                l[j] = r[j];
                r[j] = t;
            }
        }
        for (std::size_t j = 0; j < LANES; ++j) {
            store32_le(p + 8 * j, r[j]);
            store32_le(p + 8 * j + 4, l[j]);
        }
    }
    transform_run<feistel_table<DECODE>, advance_key_linear>(data + i * BLOCK_BYTES, count - i, &key);
    *k = key;
}

}  // namespace

void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_interleaved<false>(data, count, k);
}

void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_interleaved<true>(data, count, k);
}

}  // namespace zel::table
