#pragma once
// Tables on 128-bit name keys, held flat: one array of slots (a key and what goes with
// it) and a byte a slot, probed in line from the slot the key's first half picks. A
// resume holds an entry for every file a batch has done; in nodes of their own they
// cost half as much again as the entries themselves, and a node each. The keys are
// hashes already, so their bits pick the slot as they stand, and two keys are the
// same only when all 128 bits are.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zel {

struct NameKey {
    std::uint64_t a, b;
    friend bool operator==(const NameKey&, const NameKey&) = default;
};

enum class SlotState : std::uint8_t { empty, held, taken_back };

// Slot is a plain record with a NameKey member `key`.
template <class Slot>
struct KeyTable {
    std::vector<Slot> slots;
    std::vector<SlotState> state;
    std::size_t used = 0;  // slots not empty: held or taken back
};

// Slots are used to at most 7 in 8, so that a probe stays short.
inline std::size_t key_table_capacity(std::size_t keys) {
    const std::size_t wanted = keys + keys / 7 + 1;
    return wanted < 16 ? 16 : wanted;
}

// The slot that holds key, or the empty one where it would go; the table has an empty
// slot (key_table_capacity leaves some).
template <class Slot>
std::size_t key_slot(const KeyTable<Slot>& table, const NameKey& key) {
    const std::size_t capacity = table.slots.size();
    for (std::size_t i = std::size_t(key.a % capacity);; i = i + 1 == capacity ? 0 : i + 1)
        if (table.state[i] == SlotState::empty || table.slots[i].key == key) return i;
}

// Room for keys in all without a new array: a caller that knows how many are coming
// spares the copies of growing.
template <class Slot>
void reserve_keys(KeyTable<Slot>* table, std::size_t keys) {
    const std::size_t capacity = key_table_capacity(keys);
    if (capacity <= table->slots.size()) return;
    KeyTable<Slot> grown;
    grown.slots.resize(capacity);
    grown.state.assign(capacity, SlotState::empty);
    for (std::size_t i = 0; i < table->slots.size(); ++i) {
        if (table->state[i] != SlotState::held) continue;
        const std::size_t at = key_slot(grown, table->slots[i].key);
        grown.slots[at] = table->slots[i];
        grown.state[at] = SlotState::held;
        ++grown.used;
    }
    *table = std::move(grown);
}

// What the table holds for key; null when it holds nothing or took it back.
template <class Slot>
const Slot* find_key(const KeyTable<Slot>& table, const NameKey& key) {
    if (table.slots.empty()) return nullptr;
    const std::size_t at = key_slot(table, key);
    return table.state[at] == SlotState::held ? &table.slots[at] : nullptr;
}

// The slot for key, held from now on (its other members as they were, or
// value-initialised for a new key).
template <class Slot>
Slot& put_key(KeyTable<Slot>* table, const NameKey& key) {
    if (key_table_capacity(table->used + 1) > table->slots.size()) reserve_keys(table, 2 * (table->used + 1));
    std::size_t at = key_slot(*table, key);
    if (table->state[at] == SlotState::empty) {
        table->slots[at] = Slot{};
        table->slots[at].key = key;
        ++table->used;
    }
    table->state[at] = SlotState::held;
    return table->slots[at];
}

// The key no longer held; its slot stays in use, so that the probes that pass it still
// reach the keys beyond, and the key put again takes it back.
template <class Slot>
void take_back_key(KeyTable<Slot>* table, const NameKey& key) {
    if (table->slots.empty()) return;
    const std::size_t at = key_slot(*table, key);
    if (table->state[at] == SlotState::held) table->state[at] = SlotState::taken_back;
}

}  // namespace zel
