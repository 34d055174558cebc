// The CSV trace: a header, then one row per step, `time` first. Rows are
// formatted into one buffer made before the first step and written out when
// it fills, so a row allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/system.h"

namespace tarn::sim {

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
    // last wrote: most signals hold their value from step to step, and a
    // value the same to the bit as the last is copied, not formatted again.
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

}  // namespace tarn::sim
