// The global atom table as the blocks call it. On Windows this is the
// system's own table; elsewhere it is tarn's stand-in (libtarnatoms), one table
// per process, shared by the host and every deliverable loaded into it.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdint>

#if defined(TARN_ATOMS_BUILDING)
#define TARN_ATOMS_API __attribute__((visibility("default")))
#else
#define TARN_ATOMS_API
#endif

using ATOM = std::uint16_t;
using UINT = unsigned int;
using LPCSTR = const char*;

extern "C" {
// The atom of that name (case-insensitive, as on Windows); 0 when absent.
//   after GlobalAddAtomA("x") == 0xC000: GlobalFindAtomA("X") == 0xC000
TARN_ATOMS_API ATOM GlobalFindAtomA(LPCSTR name);
// Drops one reference of the atom; the atom leaves the table with its last.
// Answers 0 on success and the atom itself when there was no such atom.
TARN_ATOMS_API ATOM GlobalDeleteAtom(ATOM atom);
// Adds a reference to the atom of that name, creating it when absent.
// Answers the atom (0xC000 to 0xFFFF), or 0 when the name is empty, longer
// than 255 characters, or the table is full.
TARN_ATOMS_API ATOM GlobalAddAtomA(LPCSTR name);
// The number of references the named atom holds; 0 when absent. Not a
// Windows call: for the host's and the tests' inspection.
TARN_ATOMS_API UINT tarn_atom_references(LPCSTR name);
}
#endif
