// The flat tables a resume keeps its journal in, against an ordered map doing the same:
// keys that pick the same slot, chains that run past the end of the array, keys taken
// back and put again, and growth that must keep every key held and none taken back.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>

#include "batch/key_table.h"

namespace zel {
namespace {

struct ValueSlot {
    NameKey key;
    std::uint64_t value;
};

using Model = std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>;

void expect_same(const KeyTable<ValueSlot>& table, const Model& model, const std::vector<NameKey>& keys) {
    for (const NameKey& key : keys) {
        const ValueSlot* slot = find_key(table, key);
        const auto found = model.find({key.a, key.b});
        ASSERT_EQ(slot != nullptr, found != model.end()) << key.a << ' ' << key.b;
        if (slot != nullptr) {
            EXPECT_EQ(slot->value, found->second) << key.a << ' ' << key.b;
        }
    }
}

TEST(KeyTable, MatchesAnOrderedMapWhateverTheKeys) {
    struct Case {
        const char* name;
        std::size_t reserved;    // keys reserved before the first
        std::uint64_t a_values;  // first halves drawn from this many: fewer, more keys on one slot
        std::uint64_t a_offset;  // the first halves start here (near 2^64: wrap-around of the modulus)
    };
    const Case cases[] = {
        {"every key its own first half, no reserve", 0, UINT64_MAX, 0},
        {"keys that differ only in their second half", 0, 1, 0},
        {"a few first halves, many keys each, reserved", 300, 3, 0},
        {"first halves near the top of the range", 40, 50, UINT64_MAX - 60},
        {"reserved for fewer than come", 10, 1000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(42);
        std::vector<NameKey> keys;
        for (std::uint64_t i = 0; i < 400; ++i) {
            const std::uint64_t a = c.a_offset + (c.a_values == UINT64_MAX ? random() : random() % c.a_values);
            keys.push_back({a, i % 2 == 0 ? i : random()});
        }
        KeyTable<ValueSlot> table;
        Model model;
        if (c.reserved != 0) reserve_keys(&table, c.reserved);
        EXPECT_EQ(find_key(table, keys[0]), nullptr);
        for (int step = 0; step < 4000; ++step) {
            const NameKey& key = keys[random() % keys.size()];
            if (random() % 3 == 0) {
                take_back_key(&table, key);
                model.erase({key.a, key.b});
            } else {
                put_key(&table, key).value = std::uint64_t(step);
                model[{key.a, key.b}] = std::uint64_t(step);
            }
            if (step % 500 == 0) expect_same(table, model, keys);
        }
        expect_same(table, model, keys);
        // However the keys fell, the array keeps room for a probe to end.
        EXPECT_LT(table.used, table.slots.size());
    }
}

TEST(KeyTable, KeyPutAgainKeepsItsSlotAndGrowingDropsTakenBack) {
    KeyTable<ValueSlot> table;
    reserve_keys(&table, 4);
    const std::size_t capacity = table.slots.size();
    const NameKey a{5, 1}, b{5, 2}, c{5 + capacity, 3};  // all three on one slot
    put_key(&table, a).value = 1;
    put_key(&table, b).value = 2;
    put_key(&table, c).value = 3;
    take_back_key(&table, b);
    EXPECT_EQ(find_key(table, b), nullptr);
    // Past the taken-back slot the chain still reaches c.
    ASSERT_NE(find_key(table, c), nullptr);
    EXPECT_EQ(find_key(table, c)->value, 3u);
    put_key(&table, b).value = 4;
    EXPECT_EQ(table.used, 3u);
    EXPECT_EQ(find_key(table, b)->value, 4u);
    take_back_key(&table, a);
    reserve_keys(&table, 10 * capacity);
    EXPECT_EQ(table.used, 2u);
    EXPECT_EQ(find_key(table, a), nullptr);
    EXPECT_EQ(find_key(table, b)->value, 4u);
    EXPECT_EQ(find_key(table, c)->value, 3u);
}

}  // namespace
}  // namespace zel
