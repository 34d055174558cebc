/*
 * Carries out tarnsim's check, report and status verbs and turns each outcome into an exit status.
 * Checking builds a whole simulation, describes it and terminates it without taking a step;
 * reporting works from files alone and leaves the page to make_page; status only parses and prints
 * a word. Warnings keeps a cursor into the simulation's warning list, so what was said before the
 * first step is not said again at the end.
 */
#include "verbs.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>

#include "messages.h"
#include "outputs.h"
#include "tarn/can.h"
#include "tarn/system.h"

namespace tarnsim {

namespace fs = std::filesystem;
namespace os = tarn::os;
namespace sim = tarn::sim;

void Warnings::finish() {
    // Only warnings are tracked by the cursor: a second call to finish would repeat every note.
    say_new();
    for (const auto& n : simulation_.notes()) say(n);
}

void Warnings::say_new() {
    const auto& warnings = simulation_.warnings();
    // said_ outlives the call: with two warnings at step 0 and three at the end, the second call
    // says only the third. This relies on the list growing at its end.
    for (; said_ < warnings.size(); ++said_) say("tarnsim: warning: " + warnings[said_]);
}

fs::path block_directory(const Command& c) {
    fs::path dir = c.blocks ? fs::path(*c.blocks) : os::current().executable_directory();
    if (dir.empty()) {
        say("tarnsim: cannot find the directory of tarnsim; give --blocks DIR");
        return {};
    }
    // With an error code, is_directory answers false instead of throwing, so an unreadable path
    // gets the same message as a missing one.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        say("tarnsim: block directory '" + shown_path(dir.string()) + "' is not a directory");
        return {};
    }
    return dir;
}

int check_model(const Command& c) {
    const fs::path block_dir = block_directory(c);
    if (block_dir.empty()) return 1;
    sim::catch_block_faults();
    sim::Simulation simulation(sim::load_model(c.model), block_dir);
    std::ostringstream description;
    simulation.describe(description);
    // Terminating before finish lets warnings and notes added by the termination still be said.
    simulation.terminate();
    Warnings(simulation).finish();
    return print(description.str(), "the description") ? 0 : 1;
}

int report_trace(const Command& c) {
    const std::string out = page_file(c);
    check_outputs_off_libraries(c);
    // A stop ends the page after the piece being written, and a second
    // Ctrl-C at once: either way a page this command created is removed.
    os::current().catch_stop_signals();
    sim::ReportInputs in;
    in.model_file = c.report_model;
    in.trace = c.trace;
    if (c.bus_log)
        in.bus_log = sim::ReportInputs::BusLog{*c.bus_log, tarn::buslog::format_of(*c.bus_log), c.bus_log_base_us};
    switch (make_page(out, in, true)) {
        case PageEnd::written: return 0;
        case PageEnd::reader_gone: return reader_gone_status;
        case PageEnd::failed:
        case PageEnd::stopped: break;
    }
    return error_status();
}

namespace {

// A status word as a trace shows it (decimal, negative for words with bit 31
// set, since the blocks output them as signed 32-bit numbers) or in hex.
std::optional<CanStatus> parse_status_word(std::string_view text) {
    // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and is
    // refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool negative = !hex && !text.empty() && text[0] == '-';
    if (hex) text.remove_prefix(2);
    else if (negative) text.remove_prefix(1);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, hex ? 16 : 10);
    // The end test refuses trailing characters, as in "12a"; ec reports a number too large for 64
    // bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > 0x80000000u) return std::nullopt;
        // Two's complement: "-1" gives 0xFFFFFFFF and "-2147483648" gives 0x80000000. The mask
        // brings "-0" back to 0.
        return static_cast<CanStatus>((0x100000000u - magnitude) & 0xFFFFFFFFu);
    }
    if (magnitude > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<CanStatus>(magnitude);
}

}  // namespace

// From the one table of status words.
int describe_status(std::string_view text) {
    const auto word = parse_status_word(text);
    if (!word) {
        say("tarnsim: status takes a status word, a whole number from -2147483648 to 4294967295 or hex from 0x0 "
            "to 0xFFFFFFFF, not '" + shown(text) + "' (see tarnsim --help)");
        return 2;
    }
    std::string said;
    char line[160];
    // snprintf returns the length it wanted, which can exceed the buffer, or a negative number on
    // failure; the clamp keeps append within the characters written.
    const auto add = [&](int n) { said.append(line, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof line) - 1))); };
    add(std::snprintf(line, sizeof line, "0x%08X = %u", static_cast<unsigned>(*word), static_cast<unsigned>(*word)));
    if (*word & 0x80000000u)
        add(std::snprintf(line, sizeof line, " = %lld as a signed word", static_cast<long long>(*word) - 0x100000000ll));
    said += '\n';
    int width = 0;  // of the longest name, so the meanings line up
    for (const auto& w : tarn::can_status_words) width = std::max(width, static_cast<int>(w.name.size()));
    // Zero has no bit for the loop below to find, so it gets its row here.
    if (*word == CAN_OK) add(std::snprintf(line, sizeof line, "  0x00000000  %-*s  done, no bit set\n", width, "CAN_OK"));
    for (unsigned bit = 0; bit < 32; ++bit) {
        const CanStatus mask = CanStatus{1} << bit;
        if ((*word & mask) == 0) continue;
        // Matches one bit at a time: 0x5 gives a row for 0x1, then one for 0x4.
        const auto* known = std::find_if(std::begin(tarn::can_status_words), std::end(tarn::can_status_words),
                                         [&](const tarn::CanStatusWord& w) { return w.bit == mask; });
        if (known != std::end(tarn::can_status_words))
            add(std::snprintf(line, sizeof line, "  0x%08X  %-*s  %s\n", static_cast<unsigned>(mask), width,
                              std::string(known->name).c_str(), std::string(known->meaning).c_str()));
        else
            add(std::snprintf(line, sizeof line, "  0x%08X  bit %u: no status word of tarn's\n",
                              static_cast<unsigned>(mask), bit));
    }
    return print(said, "the status word") ? 0 : 1;
}

}  // namespace tarnsim
