// Stand-in global atom table: string atoms with reference counts, numbered
// from 0xC000 like the system's string atoms. The host calls from one thread,
// but other code in the process may too, so the table is locked. A lookup of
// a name that is not in the table takes no lock: a word with one bit per live
// name's hash, set and cleared under the lock, tells it at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/atoms.h"

namespace {

constexpr ATOM first_atom = 0xC000;
constexpr std::size_t capacity = 0x10000 - first_atom;
constexpr std::size_t max_name = 255;

// Names compare without case, in ASCII whatever the locale, so a name's hash
// and its comparison always agree.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name's bit in the live word (from an FNV-1a hash of the folded name)
// and its length, counted only up to max_name + 1.
struct NameKey {
    std::uint64_t bit = 0;
    std::size_t length = 0;
};

NameKey key_of(const char* name) {
    std::uint64_t hash = 0xCBF29CE484222325u;
    std::size_t n = 0;
    for (; n <= max_name && name[n] != '\0'; ++n) {
        hash ^= static_cast<unsigned char>(fold(name[n]));
        hash *= 0x100000001B3u;
    }
    return {std::uint64_t{1} << (hash >> 58), n};
}

bool valid(const NameKey& key) { return key.length != 0 && key.length <= max_name; }

struct Entry {
    std::string name;
    UINT references = 0;
    std::uint64_t bit = 0;
};

// Slot i holds atom first_atom + i; a slot with no references is free. The
// vector only grows to the most atoms ever live at once, so lookups stay short.
struct Table {
    std::mutex lock;
    std::vector<Entry> entries;
};

Table& table() {
    static Table t;
    return t;
}

// The bits of every live name. Written only under the table's lock, after
// the entries it describes; a lookup that finds its bit clear answers "absent"
// as a locked lookup at that moment would.
std::atomic<std::uint64_t> live_names{0};

bool same_name(const std::string& a, const char* b, std::size_t n) {
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

Entry* find(Table& t, const char* name, const NameKey& key) {
    for (auto& e : t.entries)
        if (e.references != 0 && e.bit == key.bit && same_name(e.name, name, key.length)) return &e;
    return nullptr;
}

ATOM atom_of(const Table& t, const Entry* e) { return static_cast<ATOM>(first_atom + (e - t.entries.data())); }

// Whether the name may be in the table; false means it is not. For lookups.
bool may_be_live(const char* name, NameKey& key) {
    if (name == nullptr) return false;
    const std::uint64_t live = live_names.load(std::memory_order_acquire);
    if (live == 0) return false;
    key = key_of(name);
    return valid(key) && (live & key.bit) != 0;
}

}  // namespace

extern "C" ATOM GlobalFindAtomA(LPCSTR name) {
    NameKey key;
    if (!may_be_live(name, key)) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Entry* e = find(t, name, key);
    return e != nullptr ? atom_of(t, e) : 0;
}

extern "C" ATOM GlobalDeleteAtom(ATOM atom) {
    if (atom < first_atom) return atom;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const std::size_t slot = atom - first_atom;
    if (slot >= t.entries.size() || t.entries[slot].references == 0) return atom;
    Entry& e = t.entries[slot];
    if (--e.references == 0) {
        e.name.clear();
        std::uint64_t live = 0;
        for (const auto& other : t.entries)
            if (other.references != 0) live |= other.bit;
        live_names.store(live, std::memory_order_release);
    }
    return 0;
}

extern "C" ATOM GlobalAddAtomA(LPCSTR name) {
    if (name == nullptr) return 0;
    const NameKey key = key_of(name);
    if (!valid(key)) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (Entry* e = find(t, name, key)) {
        ++e->references;
        return atom_of(t, e);
    }
    auto free = std::find_if(t.entries.begin(), t.entries.end(), [](const Entry& e) { return e.references == 0; });
    if (free == t.entries.end()) {
        if (t.entries.size() == capacity) return 0;
        free = t.entries.insert(t.entries.end(), Entry{});
    }
    free->name = name;
    free->references = 1;
    free->bit = key.bit;
    live_names.fetch_or(key.bit, std::memory_order_release);
    return atom_of(t, &*free);
}

extern "C" UINT tarn_atom_references(LPCSTR name) {
    NameKey key;
    if (!may_be_live(name, key)) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Entry* e = find(t, name, key);
    return e != nullptr ? e->references : 0;
}
