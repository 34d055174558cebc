#include "csv_trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tarn_sim/model.h"

namespace tarn::sim {

namespace {

constexpr std::size_t number_room = 32;  // a number and its separator, with margin

}  // namespace

char* format_number(char* out, double v) {
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    return std::to_chars(out, out + number_room, v).ptr;
}

std::size_t format_step_time(std::int64_t k, char* out) {
    // k * 0.02 s is 2k hundredths of a second.
    const std::int64_t hundredths = 2 * k;
    char* end = std::to_chars(out, out + 20, hundredths / 100).ptr;
    const auto fraction = static_cast<int>(hundredths % 100);
    if (fraction != 0) {
        *end++ = '.';
        *end++ = static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) *end++ = static_cast<char>('0' + fraction % 10);
    }
    return static_cast<std::size_t>(end - out);
}

CsvTrace::CsvTrace(std::FILE* out, std::vector<Column> columns, bool every_row)
    : out_(out), columns_(std::move(columns)), every_row_(every_row) {
    row_room_ = number_room * (columns_.size() + 1) + 1;
    std::size_t header_room = 8;
    for (const auto& c : columns_) header_room += c.name.size() + 1;
    buffer_.resize(std::max({std::size_t{1} << 16, 4 * row_room_, header_room}));
}

bool CsvTrace::write_out() {
    if (!error_.empty()) return false;
    if (used_ != 0 && std::fwrite(buffer_.data(), 1, used_, out_) != used_) {
        error_ = std::strerror(errno);
        return false;
    }
    used_ = 0;
    return true;
}

bool CsvTrace::header() {
    if (out_ == nullptr) return true;
    std::string line = "time";
    for (const auto& c : columns_) line += "," + c.name;
    line += '\n';
    std::memcpy(buffer_.data() + used_, line.data(), line.size());
    used_ += line.size();
    // Out at once, so the stream makes its own buffer now and not at a step.
    return every_row_ ? flush() : write_out();
}

bool CsvTrace::row(std::int64_t k) {
    if (out_ == nullptr) return true;
    if (buffer_.size() - used_ < row_room_ && !write_out()) return false;
    char* p = buffer_.data() + used_;
    p += format_step_time(k, p);
    for (const auto& c : columns_) {
        *p++ = ',';
        p = format_number(p, *c.value);
    }
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_.data());
    return every_row_ ? flush() : error_.empty();
}

bool CsvTrace::flush() {
    if (out_ == nullptr) return true;
    if (!write_out()) return false;
    if (std::fflush(out_) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tarn::sim
