// The candump and ASC readers on any bytes, since they read files other
// tools wrote: each input is read as both formats, and either gives frames
// the bus can carry (error frames as status records) or is refused with the
// reader's own error, one line that names the file and the line; read again
// from the start, it gives the same. Anything else, an exception of another
// kind, a crash or a sanitizer report, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/buslog.h"
#include "tarn/can.h"
#include "tarn/can_rules.h"

namespace {

using tarn::buslog::Format;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "trace reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check(const tarn::buslog::TraceFrame& f, std::size_t previous_line) {
    const CanMessage& m = f.message;
    const bool error = m.type == CAN_TYPE_STATUS;
    if (!error && (m.type & ~(CAN_TYPE_REMOTE | CAN_TYPE_EXTENDED)) != 0)
        finding("a type the bus does not carry", std::to_string(m.type));
    const std::uint32_t max_id = error ? tarn::can_error::class_mask : tarn::can_max_id((m.type & CAN_TYPE_EXTENDED) != 0);
    if (m.id > max_id) finding("an identifier above its type's", std::to_string(m.id));
    if (m.length > 8) finding("a length above 8", std::to_string(m.length));
    for (std::size_t i = (m.type & CAN_TYPE_REMOTE) != 0 ? 0 : m.length; i < 8; ++i)
        if (m.data[i] != 0) finding("data beyond the frame's length", std::to_string(i));
    if (f.line <= previous_line) finding("lines out of order", std::to_string(f.line));
    if (f.interface.empty()) finding("a frame without an interface", std::to_string(f.line));
    if (f.direction != 0 && f.direction != 'T' && f.direction != 'R') finding("a direction neither T nor R", f.interface);
}

void check_error(const tarn::buslog::TraceError& e, const std::string& name) {
    const std::string_view what = e.what();
    if (!what.starts_with(name + ":")) finding("error without the file name", e.what());
    if (what.find_first_of("\n\r") != std::string_view::npos) finding("error of more than one line", e.what());
    if (what.size() > 1024) finding("error longer than a line", std::string(what.substr(0, 200)));
}

// Read twice, as a replay reads its file: whole, frame by frame, then again
// from the start through the reader that allocates nothing, which must give
// the same frames and end the same way.
void read(std::string_view bytes, Format format, const std::string& name) {
    std::istringstream in{std::string(bytes)};
    tarn::buslog::TraceReader reader(in, name, format);
    std::vector<tarn::buslog::TraceFrame> frames;
    std::string error;
    try {
        std::size_t line = 0;
        for (tarn::buslog::TraceFrame f; reader.next(f);) {
            check(f, line);
            line = f.line;
            frames.push_back(f);
        }
    } catch (const tarn::buslog::TraceError& e) {
        check_error(e, name);
        error = e.what();
    }
    reader.rewind();
    std::size_t i = 0;
    try {
        std::uint64_t time = 0;
        CanMessage m{};
        for (std::size_t line = 0; reader.next(time, m, line); ++i) {
            if (i == frames.size()) finding("a frame the second reading has more", std::to_string(line));
            const auto& f = frames[i];
            if (time != f.time_us || line != f.line || std::memcmp(&m, &f.message, sizeof m) != 0)
                finding("the second reading differs", std::to_string(line));
        }
        if (!error.empty()) finding("the second reading took what the first refused", error);
    } catch (const tarn::buslog::TraceError& e) {
        if (e.what() != error) finding("the second reading ends otherwise", e.what());
    }
    if (i != frames.size()) finding("the second reading has fewer frames", std::to_string(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read(bytes, Format::candump, "fuzz.log");
    read(bytes, Format::asc, "fuzz.asc");
    return 0;
}
