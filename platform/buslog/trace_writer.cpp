// Trace files written frame by frame while a model runs.
#include <chrono>
#include <cstring>

#include "tarn/buslog.h"
#include "tarn/can.h"
#include "tarn/system.h"

namespace tarn::buslog {

namespace {

// One line assembled in place: no allocation, no format strings.
class Line {
public:
    void text(const char* s) {
        while (*s != 0 && n_ < sizeof buf_) buf_[n_++] = *s++;
    }
    void character(char c) {
        if (n_ < sizeof buf_) buf_[n_++] = c;
    }
    // Decimal, right-aligned in at least width characters (by spaces or
    // zeros).
    void decimal(std::uint64_t v, int width = 0, char pad = ' ') {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = k; i < width; ++i) character(pad);
        while (k > 0) character(digits[--k]);
    }
    // Upper-case hex in at least width digits, zero-padded.
    void hex(std::uint32_t v, int width) {
        static constexpr char digit[] = "0123456789ABCDEF";
        char digits[8];
        int k = 0;
        do {
            digits[k++] = digit[v & 0xF];
            v >>= 4;
        } while (v != 0);
        for (int i = k; i < width; ++i) character('0');
        while (k > 0) character(digits[--k]);
    }
    void pad_to(std::size_t column) {
        while (n_ < column) character(' ');
    }
    std::size_t size() const { return n_; }
    const char* data() const { return buf_; }

private:
    char buf_[160];
    std::size_t n_ = 0;
};

bool error_frame(const CanMessage& m) { return (m.type & CAN_TYPE_STATUS) != 0; }
bool extended(const CanMessage& m) { return (m.type & CAN_TYPE_EXTENDED) != 0; }
bool remote(const CanMessage& m) { return (m.type & CAN_TYPE_REMOTE) != 0; }
std::uint8_t data_bytes(const CanMessage& m) { return m.length < 8 ? m.length : 8; }

// (1000000000.020000) ch81 123#DEADBEEF T
// (1000000000.040000) ch81 20000040#0000000000000000      an error frame, no direction
void candump_line(Line& line, std::int32_t channel, const CanMessage& m, std::uint64_t stamp_us) {
    line.character('(');
    line.decimal(stamp_us / 1'000'000);
    line.character('.');
    line.decimal(stamp_us % 1'000'000, 6, '0');
    line.text(") ch");
    line.decimal(static_cast<std::uint32_t>(channel));
    line.character(' ');
    if (error_frame(m)) {
        line.hex(can_error::flag | (m.id & can_error::class_mask), 8);
        line.character('#');
        for (int i = 0; i < data_bytes(m); ++i) line.hex(m.data[i], 2);
        line.character('\n');
        return;
    }
    line.hex(m.id, extended(m) ? 8 : 3);
    line.character('#');
    if (remote(m)) {
        line.character('R');
        if (m.length != 0) line.decimal(m.length);
    } else {
        for (int i = 0; i < data_bytes(m); ++i) line.hex(m.data[i], 2);
    }
    line.text(" T\n");
}

//    0.020000 1  123             Tx   d 4 DE AD BE EF
//    0.040000 1  ErrorFrame
void asc_line(Line& line, std::int32_t channel, const CanMessage& m, std::uint64_t time_us) {
    line.decimal(time_us / 1'000'000, 4);
    line.character('.');
    line.decimal(time_us % 1'000'000, 6, '0');
    line.character(' ');
    const std::size_t channel_column = line.size();
    line.decimal(static_cast<std::uint32_t>(channel - CAN_FIRST_CHANNEL + 1));
    line.pad_to(channel_column + 2);
    line.character(' ');
    if (error_frame(m)) {
        line.text("ErrorFrame\n");  // ASC keeps no class or data of it
        return;
    }
    const std::size_t id_column = line.size();
    line.hex(m.id, 1);
    if (extended(m)) line.character('x');
    line.pad_to(id_column + 15);
    line.text(" Tx   ");
    line.character(remote(m) ? 'r' : 'd');
    line.character(' ');
    line.decimal(m.length);
    if (!remote(m))
        for (int i = 0; i < data_bytes(m); ++i) {
            line.character(' ');
            line.hex(m.data[i], 2);
        }
    line.character('\n');
}

// "date Sun Sep  9 01:46:40 2001": the base in UTC, in the C library's
// asctime layout and English names whatever the locale.
void asc_header(Line& line, std::uint64_t base_us) {
    using namespace std::chrono;
    static constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds t{seconds{static_cast<seconds::rep>(base_us / 1'000'000)}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{t - day};
    line.text("date ");
    line.text(day_names[weekday{day}.c_encoding()]);
    line.character(' ');
    line.text(month_names[static_cast<unsigned>(date.month()) - 1]);
    line.character(' ');
    line.decimal(static_cast<unsigned>(date.day()), 2);
    line.character(' ');
    line.decimal(static_cast<std::uint64_t>(clock.hours().count()), 2, '0');
    line.character(':');
    line.decimal(static_cast<std::uint64_t>(clock.minutes().count()), 2, '0');
    line.character(':');
    line.decimal(static_cast<std::uint64_t>(clock.seconds().count()), 2, '0');
    line.character(' ');
    line.decimal(static_cast<std::uint64_t>(static_cast<int>(date.year())));
    line.text("\nbase hex  timestamps absolute\nno internal events logged\n");
}

}  // namespace

std::uint64_t wall_clock_us() { return os::current().wall_clock_us(); }

BusLogWriter::BusLogWriter(const std::filesystem::path& file, Format format, std::uint64_t base_us)
    : name_(file.string()), format_(format), base_us_(base_us) {
    const os::Result opened = os::current().open_for_writing(file);
    if (!opened) throw TraceError("cannot create " + name_ + ": " + os::error_text(opened.error));
    file_ = static_cast<os::Descriptor>(opened.value);
    start();
}

BusLogWriter::BusLogWriter(os::Descriptor descriptor, std::string name, Format format, std::uint64_t base_us)
    : file_(descriptor), owned_(false), name_(std::move(name)), format_(format), base_us_(base_us) {
    start();
}

void BusLogWriter::start() {
    // The buffer is made here, not at the first frame, so a run allocates nothing.
    buffer_ = std::make_unique<char[]>(buffer_size);
    if (format_ == Format::asc) {
        Line header;
        asc_header(header, base_us_);
        put(header.data(), header.size());
    }
}

BusLogWriter::~BusLogWriter() {
    if (file_ == os::no_descriptor) return;
    flush();
    if (owned_) os::current().close(file_);
}

// Only whole lines go into the buffer, and the buffer goes out whole, so the
// file ends on a complete line whenever the run ends.
void BusLogWriter::put(const char* line, std::size_t size) noexcept {
    if (buffer_size - used_ < size) flush();
    std::memcpy(buffer_.get() + used_, line, size);
    used_ += size;
}

void BusLogWriter::flush() noexcept {
    if (used_ == 0) return;
    const std::size_t size = used_;
    used_ = 0;
    if (failed_) return;
    const os::Written written = os::write_all(file_, {buffer_.get(), size});
    if (!written) {
        failed_ = true;
        failure_ = written;
        failed_size_ = size;
    }
}

void BusLogWriter::write(std::int32_t channel, const CanMessage& frame, std::uint64_t time_us) noexcept {
    if (file_ == os::no_descriptor) return;
    Line line;
    if (format_ == Format::candump) candump_line(line, channel, frame, base_us_ + time_us);
    else asc_line(line, channel, frame, time_us);
    put(line.data(), line.size());
}

void BusLogWriter::observe(void* writer, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us) {
    static_cast<BusLogWriter*>(writer)->write(channel, *frame, time_us);
}

void BusLogWriter::close() {
    if (file_ == os::no_descriptor) return;
    flush();
    const int error = owned_ ? os::current().close(file_) : 0;
    file_ = os::no_descriptor;
    if (failed_) throw TraceError("cannot write " + name_ + ": " + os::describe(failure_, failed_size_));
    if (error != 0) throw TraceError("cannot write " + name_ + ": " + os::error_text(error));
}

}  // namespace tarn::buslog
