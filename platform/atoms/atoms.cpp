// Stand-in global atom table: string atoms with reference counts, numbered
// from 0xC000 like the system's string atoms. The host calls from one thread,
// but other code in the process may too, so the table is locked.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/atoms.h"

namespace {

constexpr ATOM first_atom = 0xC000;
constexpr std::size_t capacity = 0x10000 - first_atom;
constexpr std::size_t max_name = 255;

struct Entry {
    std::string name;
    UINT references = 0;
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

bool same_name(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Entry* find(Table& t, const char* name) {
    for (auto& e : t.entries)
        if (e.references != 0 && same_name(e.name, name)) return &e;
    return nullptr;
}

ATOM atom_of(const Table& t, const Entry* e) { return static_cast<ATOM>(first_atom + (e - t.entries.data())); }

bool valid_name(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strlen(name) <= max_name;
}

}  // namespace

extern "C" ATOM GlobalFindAtomA(LPCSTR name) {
    if (!valid_name(name)) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Entry* e = find(t, name);
    return e != nullptr ? atom_of(t, e) : 0;
}

extern "C" ATOM GlobalDeleteAtom(ATOM atom) {
    if (atom < first_atom) return atom;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const std::size_t slot = atom - first_atom;
    if (slot >= t.entries.size() || t.entries[slot].references == 0) return atom;
    Entry& e = t.entries[slot];
    if (--e.references == 0) e.name.clear();
    return 0;
}

extern "C" ATOM GlobalAddAtomA(LPCSTR name) {
    if (!valid_name(name)) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (Entry* e = find(t, name)) {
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
    return atom_of(t, &*free);
}

extern "C" UINT tarn_atom_references(LPCSTR name) {
    if (!valid_name(name)) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Entry* e = find(t, name);
    return e != nullptr ? e->references : 0;
}
