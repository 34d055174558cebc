// The operating-system calls of the stand-in host, behind one seam: a POSIX
// and a Windows branch of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tarn::sim::os {

// The directory of the running program (/proc/self/exe on Linux,
// GetModuleFileNameW on Windows); empty when it cannot be found.
std::filesystem::path executable_directory();

// Whether the stream is a terminal.
bool is_terminal(std::FILE* stream);

// Writes to the stream as bytes: no newline translation on Windows.
void set_binary(std::FILE* stream);

// Opens the file for writing as bytes, replacing it; null on failure, with
// errno set.
std::FILE* open_for_writing(const std::filesystem::path& file);

// From this call on the first interrupt (Ctrl-C; SIGTERM too on POSIX) no
// longer ends the process: it sets the flag to the signal's number (SIGINT
// for Ctrl-C on Windows) and returns. A second Ctrl-C ends the process as
// usual, for a step that never returns; SIGTERM never does.
void catch_interrupts();
const std::atomic<int>& interrupt_flag();

// Adds one reference to the global atom of that name; false when the table
// refuses it.
bool add_atom(const std::string& name);

// Sleeps until the time has come.
void sleep_until(std::chrono::steady_clock::time_point when);

}  // namespace tarn::sim::os
