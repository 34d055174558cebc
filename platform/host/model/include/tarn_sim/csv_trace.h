// The CSV trace, written by a run and read back by its report: a header,
// "time" and then one name a logged output element, and one row a step: the
// step's time as an exact decimal (tarn/step_time.h), then each element's
// value in the trace's number form (tarn_sim/trace_number.h), nan, inf and
// -inf included. An element of a port of width 1 is named "block:port", one
// of a wider port "block:port[i]".
//   time,open:0,fetch:4[0],fetch:4[1]
//   0,0,0,0
//   0.02,1024,1,2
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/system.h"
#include "tarn_sim/error.h"

namespace tarn::sim {

// ---- Column names ------------------------------------------------------------

// The name of element `element` of a port `width` elements wide.
std::string column_name(std::string_view block, int port, std::size_t element, std::size_t width);

// A column's block and port, read back; a name without a colon is a block
// of its own, its port -1.
struct ColumnName {
    std::string_view block;
    int port = -1;
};
ColumnName parse_column_name(std::string_view name);

// ---- Writing -------------------------------------------------------------------

// Rows are formatted into one buffer made before the first step and written
// out when it fills, so a row allocates nothing. Two measures keep a row
// cheap, as a trace writes every logged element at every step: a value the
// same to the bit as the one before in its column is copied as the text made
// then, not formatted again (most signals hold from step to step), and the
// time's seconds are made once every second, the part after them taken from
// a table. What they save: bench/, "model/loopback, CSV trace written" beside
// "model/loopback".
class CsvTrace {
public:
    struct Column {
        std::string name;
        const double* value;  // read at every row
    };

    // No descriptor writes nothing; copy, when there is one, gets the same
    // bytes (for a report made after the run). With every_row, each row goes
    // out as soon as it is made (for runs paced to the wall clock). Writes go
    // through the operating-system seam (os::write_all).
    CsvTrace(os::Descriptor out, std::vector<Column> columns, bool every_row,
             os::Descriptor copy = os::no_descriptor);

    // False once a write has failed; nothing more is written then.
    bool header();
    bool row(std::int64_t k);
    bool flush();
    // The reason of the first failed write, and its error number (0 for an
    // output given up as stalled).
    const std::string& error() const { return error_; }
    int error_number() const { return error_number_; }

private:
    bool write_out();

    os::Descriptor out_;
    os::Descriptor copy_;
    std::vector<Column> columns_;
    // A column's value as a row reads it, and the text of the value it
    // last wrote.
    struct Cell {
        const double* value;
        std::uint64_t bits;
        char text[32];  // the separator and the number: room for the longest
        std::uint32_t size;
    };
    std::vector<Cell> cells_;
    // The time column's whole seconds, and their text, as last written.
    std::int64_t time_seconds_ = -1;
    char time_text_[24] = {};
    std::uint32_t time_size_ = 0;
    bool every_row_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::size_t row_room_ = 0;  // the longest row
    std::string error_;
    int error_number_ = 0;
};

// ---- Reading -------------------------------------------------------------------

// A trace that cannot be read: one line, "file:line: message" ("file:
// message" when no line applies).
class CsvTraceError : public Error {
public:
    using Error::Error;
};

// A trace as read: the columns after time, and the values by column.
struct CsvTable {
    std::vector<std::string> columns;         // after time
    std::vector<double> time;                 // seconds, one per row
    std::vector<std::vector<double>> values;  // per column, one per row
    // Said when the reader left something out: a last line cut short, as a
    // run killed in the middle of a write leaves it.
    std::vector<std::string> notes;
};

// The largest trace the reader takes from a file.
inline constexpr std::size_t max_trace_bytes = std::size_t{1} << 30;

// Strict: the header must start with time and every row hold a time later
// than the one before and a number for every column; only a last line cut
// short is left out, with a note. Throws CsvTraceError for anything else.
//   "time,a:0\n0,1\n0.02,2\n" -> columns {"a:0"}, time {0, 0.02}, values {{1, 2}}
//   "t,a:0\n"                 -> "x.csv:1: the header must start with time, not 't'"
//   "time,a:0\n0,x\n"         -> "x.csv:2: column 'a:0': 'x' is not a number"
CsvTable read_csv_trace(std::istream& in, const std::string& name);
CsvTable read_csv_trace(const std::filesystem::path& file);

// Seconds as the reader's messages and the report show a time from a trace:
// fixed notation, as few digits as read back the same ("0.02", "1.98").
std::string seconds_text(double seconds);

}  // namespace tarn::sim
