// The trace's number form: every value of a CSV trace, a model's
// description and the messages that show a number, in the shortest text that
// reads back as the same double (std::to_chars without a format), NaN of
// either sign as "nan".
//   291 -> "291", -0.0 -> "-0", 100000 -> "1e+05", 0.1 -> "0.1", 4294967295 -> "4294967295"
//
// Why it is not std::to_chars alone: most signals are whole numbers (status
// words, identifiers, bytes, channels), and a trace writes every logged
// element at every step. A whole number's shortest form is its own digits,
// unless trailing zeros make the scientific form shorter; this writes those
// from a digit table and leaves every other number to std::to_chars, with
// the same text byte for byte (tests/fuzz/trace_number_fuzz.cpp holds it to
// std::to_chars). What it saves: bench/, "measure/trace number" beside
// "plain/trace number", and "model/loopback, CSV trace written" beside
// "model/loopback".
#pragma once

#include <cstddef>

namespace tarn::sim {

// The most characters format_number writes.
inline constexpr std::size_t max_number_text = 24;

// Writes v in the trace's form from out on and answers the end.
char* format_number(char* out, double v);

}  // namespace tarn::sim
