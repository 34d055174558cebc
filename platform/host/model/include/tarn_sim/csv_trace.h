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

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/step_time.h"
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
// out when it fills, so a row allocates nothing; the buffer holds complete
// rows and after them at most what is being made (the row, or the rows of
// a second made ahead, below). Four measures keep a row cheap, as a trace
// writes every logged element at every step:
// - The row after the time is kept as the text of the row before: a value
//   the same to the bit as the one before in its column (most signals hold
//   from step to step) costs a compare, and the kept text is copied whole; a
//   value that changed is formatted once and written over its old text when
//   its text is as long, the kept row made again when it is not.
// - The time is a counter: its seconds' text made once a second, the part
//   after them (".02" to ".98") taken from a table.
// - A trace of the time alone (a model that logs nothing) makes the rows of
//   the rest of a second at once, ahead of the steps, and a row only takes
//   its place among the complete ones.
// - The buffer is 1 MiB, so a run's writes are few and large.
// What they save: bench/, "model/loopback, CSV trace written" beside
// "model/loopback" (the steady cost of a logged row).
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
    // Step k's row. Rows mostly come one step after another; a k that is
    // not the step after the last row's sets the time's counter again.
    bool row(std::int64_t k) { return out_ == os::no_descriptor || write_row(k); }
    bool flush();
    // The reason of the first failed write, and its error number (0 for an
    // output given up as stalled).
    const std::string& error() const { return error_; }
    int error_number() const { return error_number_; }
    // The rows made and not yet written, all of them complete, where a
    // handler of a fault writes them out before the program ends: the
    // descriptor, the buffer and its bytes in use (buffer[0, *used)), as
    // they stand whenever a row is not being made or written.
    struct Pending {
        os::Descriptor out;
        const char* buffer;
        const std::size_t* used;
    };
    Pending pending() const { return {out_, buffer_.data(), &used_}; }

private:
    bool write_out();
    bool write_row(std::int64_t k);
    bool make_room();
    bool make_ahead(std::int64_t k);
    void compare();
    void start_time(std::int64_t k);
    void changed(std::size_t column, std::uint64_t bits);
    void make_kept_row();

    os::Descriptor out_;
    os::Descriptor copy_;
    std::vector<Column> columns_;
    // Each column's value as a row reads it, and the bits of the value it
    // last wrote, apart from the rest so that the compares walk two arrays.
    std::vector<const double*> values_;
    std::vector<std::uint64_t> bits_;
    // A column's last text: the separator and the number, and where the
    // number lies in the kept row.
    struct Cell {
        char text[32];  // room for the longest
        std::uint32_t size;
        std::uint32_t at;
    };
    std::vector<Cell> cells_;
    std::vector<char> kept_;  // the last row after its time, its newline included
    std::size_t kept_size_ = 0;
    bool remake_ = false;     // a cell's text changed its length
    // The time column: the step the next row is expected for, its whole
    // seconds' text and the step within the second.
    std::int64_t next_step_ = -1;
    char time_text_[24] = {};
    std::uint32_t time_size_ = 0;
    std::uint32_t fraction_ = 0;
    bool every_row_;
    // A trace of the time alone, not written at every row: where each row
    // made ahead ends in the buffer, how many there are and the next.
    bool ahead_ = false;
    std::array<std::size_t, steps_per_second> ahead_ends_{};
    std::size_t ahead_rows_ = 0;
    std::size_t next_ahead_ = 0;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::size_t row_room_ = 0;   // the longest row
    std::size_t rows_left_ = 0;  // rows that surely fit before the buffer is looked at again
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
