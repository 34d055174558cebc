// The CSV trace's writer.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "tarn/step_time.h"
#include "tarn_sim/csv_trace.h"
#include "tarn_sim/trace_number.h"

namespace tarn::sim {

namespace {

constexpr std::size_t number_room = 32;  // a number and its separator, with margin
static_assert(max_number_text + 1 <= number_room);

// The time column's part after the seconds, by k % steps_per_second: "",
// ".02", ..., ".1", ..., ".98", as format_step_time writes it.
struct Fraction {
    char text[8];
    std::uint8_t size;
};

constexpr std::array<Fraction, steps_per_second> make_fractions() {
    std::array<Fraction, steps_per_second> table{};
    for (std::int64_t r = 0; r < steps_per_second; ++r) {
        char text[24] = {};
        const std::size_t size = format_step_time(r, text);  // "0", "0.02", ...
        Fraction& f = table[static_cast<std::size_t>(r)];
        for (std::size_t i = 1; i < size; ++i) f.text[f.size++] = text[i];  // without the "0"
    }
    return table;
}

constexpr std::array<Fraction, steps_per_second> fractions = make_fractions();

}  // namespace

std::string column_name(std::string_view block, int port, std::size_t element, std::size_t width) {
    std::string name = std::string(block) + ":" + std::to_string(port);
    return width == 1 ? name : name + "[" + std::to_string(element) + "]";
}

CsvTrace::CsvTrace(os::Descriptor out, std::vector<Column> columns, bool every_row, os::Descriptor copy)
    : out_(out != os::no_descriptor ? out : copy),
      copy_(out != os::no_descriptor ? copy : os::no_descriptor),
      columns_(std::move(columns)),
      every_row_(every_row) {
    for (const auto& c : columns_) {
        Cell& cell = cells_.emplace_back(Cell{c.value, std::bit_cast<std::uint64_t>(*c.value), {','}, 0});
        cell.size = static_cast<std::uint32_t>(format_number(cell.text + 1, *c.value) - cell.text);
    }
    row_room_ = number_room * (columns_.size() + 1) + 1;
    std::size_t header_room = 8;
    for (const auto& c : columns_) header_room += c.name.size() + 1;
    buffer_.resize(std::max({std::size_t{1} << 16, 4 * row_room_, header_room}));
}

bool CsvTrace::write_out() {
    if (!error_.empty()) return false;
    if (used_ == 0) return true;
    // The copy first: a report made from it holds what the run wrote, also
    // when the trace's own output fails (a full device).
    for (const os::Descriptor d : {copy_, out_}) {
        if (d == os::no_descriptor) continue;
        const os::Written written = os::write_all(d, {buffer_.data(), used_});
        if (!written) {
            error_ = os::describe(written, used_);
            error_number_ = written.error;
            return false;
        }
    }
    used_ = 0;
    return true;
}

bool CsvTrace::header() {
    if (out_ == os::no_descriptor) return true;
    std::string line = "time";
    for (const auto& c : columns_) line += "," + c.name;
    line += '\n';
    std::memcpy(buffer_.data() + used_, line.data(), line.size());
    used_ += line.size();
    return write_out();
}

bool CsvTrace::row(std::int64_t k) {
    if (out_ == os::no_descriptor) return true;
    if (buffer_.size() - used_ < row_room_ && !write_out()) return false;
    char* p = buffer_.data() + used_;
    if (const std::int64_t seconds = k / steps_per_second; seconds != time_seconds_) {
        time_seconds_ = seconds;
        time_size_ = static_cast<std::uint32_t>(format_step_time(seconds * steps_per_second, time_text_));
    }
    std::memcpy(p, time_text_, sizeof time_text_);
    p += time_size_;
    const Fraction& f = fractions[static_cast<std::size_t>(k % steps_per_second)];
    std::memcpy(p, f.text, sizeof f.text);
    p += f.size;
    for (Cell& cell : cells_) {
        const double v = *cell.value;
        if (const auto bits = std::bit_cast<std::uint64_t>(v); bits != cell.bits) {
            cell.bits = bits;
            cell.size = static_cast<std::uint32_t>(format_number(cell.text + 1, v) - cell.text);
        }
        // The whole text's room at once, of which the separator and the
        // number count: a row has room for the longest number in every
        // column and this copy's room after the last.
        std::memcpy(p, cell.text, sizeof cell.text);
        p += cell.size;
    }
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_.data());
    return every_row_ ? write_out() : error_.empty();
}

bool CsvTrace::flush() { return out_ == os::no_descriptor || write_out(); }

}  // namespace tarn::sim
