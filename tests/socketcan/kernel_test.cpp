// The SocketCAN library on a real kernel: each case checks what its part of
// kernel_suite.sh left in the one boot of socketcan_kernel_boot, the
// models' traces against can-utils' logs of the same bus. The expected
// frames are worked out here from the logs and the model, independently of
// the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "text.h"
#include "tarn/can.h"

namespace fs = std::filesystem;

namespace {

const fs::path work = TARN_SOCKETCAN_KERNEL_WORK;

fs::path out(const std::string& name) { return work / "out" / name; }

// A file the suite left; fails the test when it is missing.
std::string file(const std::string& name) {
    if (!fs::exists(out(name))) {
        ADD_FAILURE() << "the kernel suite left no " << name
                      << " (the test socketcan_kernel_boot runs the suite; its output and "
                      << out("suite.log") << " say more)";
        return {};
    }
    return files::read(out(name));
}

// ---- Frames and traces ---------------------------------------------------------

struct Frame {
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    int length = 0;
    std::array<int, 8> data{};

    int type() const { return (extended ? CAN_TYPE_EXTENDED : 0) | (remote ? CAN_TYPE_REMOTE : 0); }
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Frame& f) {
    o << std::hex << f.id << (f.extended ? "x" : "") << (f.remote ? " R" : " #") << std::dec << f.length;
    if (!f.remote)
        for (int i = 0; i < f.length; ++i) o << " " << std::hex << f.data[static_cast<std::size_t>(i)] << std::dec;
    return o;
}

// A candump -L log's classic frames: "(seconds) interface ID#DATA" or
// "ID#R[length]". Its CAN FD frames ("ID##FLAGS DATA") are left out.
std::vector<Frame> candump_log(const std::string& name) {
    std::vector<Frame> frames;
    for (const std::string& line : text::split(file(name), '\n')) {
        if (line.empty() || line.find("##") != std::string::npos) continue;
        const auto fields = text::split(line, ' ');
        const std::string frame = fields.size() == 3 ? fields[2] : "";
        const auto hash = frame.find('#');
        if (hash == std::string::npos || (hash != 3 && hash != 8)) {
            ADD_FAILURE() << name << ": cannot read \"" << line << "\"";
            continue;
        }
        Frame f;
        f.id = static_cast<std::uint32_t>(std::stoul(frame.substr(0, hash), nullptr, 16));
        f.extended = hash == 8;
        const std::string rest = frame.substr(hash + 1);
        if (!rest.empty() && rest[0] == 'R') {
            f.remote = true;
            f.length = rest.size() > 1 ? std::stoi(rest.substr(1)) : 0;
        } else {
            f.length = static_cast<int>(rest.size() / 2);
            for (int i = 0; i < f.length; ++i)
                f.data[static_cast<std::size_t>(i)] = std::stoi(rest.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16);
        }
        frames.push_back(f);
    }
    return frames;
}

// The number of CAN FD frames in a candump -L log.
std::size_t candump_fd_frames(const std::string& name) {
    std::size_t count = 0;
    for (const std::string& line : text::split(file(name), '\n'))
        if (line.find("##") != std::string::npos) ++count;
    return count;
}

struct Trace {
    std::string name;
    std::map<std::string, std::size_t> columns;
    std::vector<std::vector<double>> rows;

    double at(std::size_t row, const std::string& column) const {
        const auto c = columns.find(column);
        if (c == columns.end()) {
            ADD_FAILURE() << name << " has no column " << column;
            return 0;
        }
        return rows[row][c->second];
    }
    std::int64_t word(std::size_t row, const std::string& column) const {
        return static_cast<std::int64_t>(at(row, column));
    }
    std::vector<std::int64_t> words(const std::string& column) const {
        std::vector<std::int64_t> out;
        for (std::size_t r = 0; r < rows.size(); ++r) out.push_back(word(r, column));
        return out;
    }
};

// How a run ended: by itself, or stopped by the suite (tarnsim ends the run
// after its step on SIGTERM and writes the trace so far).
enum class Ended { by_itself, stopped };

// The library's lines on standard error, in order: what it said of each
// channel that did not open, or lost its interface.
std::string said(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "libCanAdapter (SocketCAN): " + line + "\n";
    return out;
}

// Whether tarnsim prints the run's summary unasked: over a real bus, when
// a channel never opened.
enum class Summary { none, unasked };

// A model's trace, after checking that tarnsim ran it with no word on
// standard error but the library's `library_lines` (said()), the summary
// when a channel never opened and, for a run the suite stopped, tarnsim's
// one line, and that it ended as it should.
Trace trace(const std::string& case_name, const std::string& model, Ended ended = Ended::by_itself,
            const std::string& library_lines = "", Summary summary = Summary::none) {
    const std::string base = case_name + "/" + model;
    EXPECT_EQ(file(base + ".status"), ended == Ended::stopped ? "143\n" : "0\n") << model << ": " << file(base + ".stderr");
    std::string errors = file(base + ".stderr");
    EXPECT_EQ(errors.substr(0, library_lines.size()), library_lines) << model;
    errors.erase(0, std::min(errors.size(), library_lines.size()));
    if (summary == Summary::unasked) {
        EXPECT_EQ(errors.rfind("summary: ", 0), 0u) << model << ": the summary, unasked\n" << errors;
        // Its heading, then its lines, each indented.
        std::size_t end = errors.find('\n');
        while (end != std::string::npos && errors.compare(end + 1, 2, "  ") == 0) end = errors.find('\n', end + 1);
        errors.erase(0, end == std::string::npos ? errors.size() : end + 1);
    }
    if (ended == Ended::stopped) {
        EXPECT_EQ(errors.rfind("tarnsim: interrupted after ", 0), 0u) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    } else {
        EXPECT_EQ(errors, "");
    }
    Trace t;
    t.name = base + ".csv";
    const auto lines = text::split(file(t.name), '\n');
    if (lines.empty()) return t;
    const auto header = text::split(lines[0], ',');
    for (std::size_t i = 0; i < header.size(); ++i) t.columns[header[i]] = i;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        std::vector<double> row;
        for (const std::string& cell : text::split(lines[l], ',')) row.push_back(std::strtod(cell.c_str(), nullptr));
        if (row.size() == header.size()) t.rows.push_back(row);
    }
    return t;
}

bool received(std::int64_t word) { return word == CAN_OK || word == CAN_RX_PENDING; }

// What tarn_fetch `block` read, step by step: for each read its outputs,
// which hold the last data frame through a remote request.
struct Read {
    std::size_t row;
    Frame shown;
};

std::vector<Read> reads(const Trace& t, const std::string& block) {
    std::vector<Read> out;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (!received(t.word(r, block + ":0"))) continue;
        Frame f;
        f.id = static_cast<std::uint32_t>(t.at(r, block + ":1"));
        const int type = static_cast<int>(t.at(r, block + ":2"));
        f.extended = (type & CAN_TYPE_EXTENDED) != 0;
        f.remote = (type & CAN_TYPE_REMOTE) != 0;
        if (t.columns.count(block + ":3") != 0) {
            f.length = static_cast<int>(t.at(r, block + ":3"));
            for (std::size_t i = 0; i < 8; ++i)
                if (static_cast<int>(i) < f.length) f.data[i] = static_cast<int>(t.at(r, block + ":4[" + std::to_string(i) + "]"));
        }
        out.push_back({r, f});
    }
    return out;
}

// The reads show exactly `sent`, in order: a data frame in the outputs, a
// remote request as one more read with the outputs held.
void expect_reads(const std::vector<Read>& got, const std::vector<Frame>& sent, const std::string& what) {
    ASSERT_EQ(got.size(), sent.size()) << what << ": frames read against frames on the bus";
    Frame shown;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!sent[i].remote) shown = sent[i];
        EXPECT_EQ(got[i].shown, shown) << what << ": read " << i << " (trace row " << got[i].row << ") for " << sent[i];
    }
}

// A column's values with repeats dropped, as text: "0 1024 0".
std::string runs(const std::vector<std::int64_t>& values) {
    std::ostringstream s;
    std::optional<std::int64_t> last;
    for (const std::int64_t v : values) {
        if (last == v) continue;
        s << (last ? " " : "") << std::hex << "0x" << v;
        last = v;
    }
    return s.str();
}

std::map<std::string, std::string> params() {
    std::map<std::string, std::string> p;
    for (const std::string& line : text::split(files::read(work / "guest" / "params"), '\n')) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') p[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return p;
}

// ---- The cases --------------------------------------------------------------------

TEST(SocketCanKernel, FramesFromCanUtilsReachTheFetchOutputsInOrder) {
    const Trace t = trace("fetch", "fetch", Ended::stopped);
    const std::vector<Frame> sent = candump_log("fetch/candump.log");
    // 27 from cansend, 70 from cangen: 11- and 29-bit, remote, every length.
    ASSERT_EQ(sent.size(), 97u);
    for (const bool extended : {false, true}) {
        for (int length = 0; length <= 8; ++length) {
            bool found = false;
            for (const Frame& f : sent) found = found || (f.extended == extended && !f.remote && f.length == length);
            EXPECT_TRUE(found) << "no " << (extended ? "29" : "11") << "-bit data frame of length " << length;
        }
        bool remote = false;
        for (const Frame& f : sent) remote = remote || (f.extended == extended && f.remote);
        EXPECT_TRUE(remote) << "no " << (extended ? "29" : "11") << "-bit remote request";
    }
    expect_reads(reads(t, "fetch"), sent, "fetch");
    ASSERT_FALSE(t.rows.empty());
    EXPECT_EQ(t.word(t.rows.size() - 1, "fetch:0"), CAN_RX_EMPTY) << "frames were still queued at the end";
    EXPECT_EQ(runs(t.words("open:0")), "0x0 0x400");
}

TEST(SocketCanKernel, SentFramesAppearInCandumpExactlyOnePerStep) {
    const Trace t = trace("send", "send");
    std::vector<Frame> expected;
    std::vector<std::int64_t> refused;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const std::int64_t status = t.word(r, "send:0");
        if (status != CAN_OK) {
            refused.push_back(status);
            continue;
        }
        Frame f;
        f.id = static_cast<std::uint32_t>(t.at(r, "id:0"));
        const int type = static_cast<int>(t.at(r, "type:0"));
        f.extended = (type & CAN_TYPE_EXTENDED) != 0;
        f.remote = (type & CAN_TYPE_REMOTE) != 0;
        f.length = static_cast<int>(t.at(r, "length:0"));
        if (!f.remote)
            for (std::size_t i = 0; i < static_cast<std::size_t>(f.length); ++i)
                f.data[i] = static_cast<int>(t.at(r, "data:0[" + std::to_string(i) + "]")) & 0xFF;
        expected.push_back(f);
    }
    EXPECT_EQ(refused, (std::vector<std::int64_t>{CAN_BAD_ID, CAN_BAD_LENGTH, CAN_BAD_TYPE}));
    ASSERT_EQ(expected.size(), 21u);
    EXPECT_EQ(candump_log("send/candump.log"), expected);
    // Another channel of the same process on the interface reads them; the
    // sender reads none of its own.
    expect_reads(reads(t, "fetch82"), expected, "fetch82");
    EXPECT_EQ(runs(t.words("fetch81:0")), "0x1");
}

TEST(SocketCanKernel, TwoProcessesShareOneInterface) {
    const Trace sender = trace("processes", "counter_send");
    const Trace receiver = trace("processes", "counter_fetch", Ended::stopped);
    ASSERT_EQ(sender.rows.size(), 100u);
    EXPECT_EQ(runs(sender.words("send:0")), "0x0");
    const auto got = reads(receiver, "fetch");
    ASSERT_EQ(got.size(), 100u) << "frames the other process read of its 100";
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].shown.id, 0x100u);
        EXPECT_EQ(got[i].shown.data[0], static_cast<int>(i)) << "read " << i;
    }
}

TEST(SocketCanKernel, FiltersPassExactlyTheirRangeOfCangensRandomIdentifiers) {
    const auto p = params();
    ASSERT_TRUE(p.count("SEED")) << "no parameters of the suite";
    SCOPED_TRACE("seed " + p.at("SEED") + " (TARN_SOCKETCAN_SEED)");
    const Trace t = trace("filters", "filters", Ended::stopped);
    const std::vector<Frame> sent = candump_log("filters/candump.log");
    ASSERT_GE(sent.size(), 600u);
    for (int ch = 81; ch <= 86; ++ch) {
        const std::string n = std::to_string(ch);
        const std::uint32_t from = static_cast<std::uint32_t>(std::stoul(p.at("FROM_" + n)));
        const std::uint32_t to = static_cast<std::uint32_t>(std::stoul(p.at("TO_" + n)));
        const int mode = std::stoi(p.at("MODE_" + n));
        const bool extended_ids = ch <= 84;
        std::vector<Frame> expected;
        for (const Frame& f : sent) {
            if (f.extended && !extended_ids) continue;
            if (mode != 2 && (f.extended != (mode == 1) || f.id < from || f.id > to)) continue;
            expected.push_back(f);
        }
        // Four reads a step, in the model's order.
        std::vector<Frame> got;
        for (std::size_t r = 0; r < t.rows.size(); ++r)
            for (const char* part : {"a", "b", "c", "d"}) {
                const std::string block = "fetch" + n + part;
                if (!received(t.word(r, block + ":0"))) continue;
                Frame f;
                f.id = static_cast<std::uint32_t>(t.at(r, block + ":1"));
                f.extended = (static_cast<int>(t.at(r, block + ":2")) & CAN_TYPE_EXTENDED) != 0;
                got.push_back(f);
            }
        std::vector<Frame> wanted;
        for (const Frame& f : expected) {
            Frame w;
            w.id = f.id;
            w.extended = f.extended;
            wanted.push_back(w);
        }
        const std::string what = "channel " + n + ", mode " + std::to_string(mode) + ", " + std::to_string(from) +
                                 ".." + std::to_string(to);
        EXPECT_EQ(got, wanted) << what;
        for (const std::int64_t w : t.words("probe" + n + ":0"))
            ASSERT_EQ(w & CAN_OVERRUN, 0) << what << ": frames were lost, so the comparison cannot hold";
        EXPECT_EQ(runs(t.words("accept" + n + ":0")), "0x0") << what;
        if (ch <= 84) {
            EXPECT_GE(got.size(), 2u) << what << ": the frames at its bounds";
        } else if (ch == 85) {
            EXPECT_GE(got.size(), 300u) << "every 11-bit frame";
        } else {
            EXPECT_EQ(got.size(), 0u) << "no 29-bit frame in id mode 0";
        }
    }
}

TEST(SocketCanKernel, AFloodShowsTheOverrunThenItClears) {
    const Trace t = trace("overrun", "overrun");
    ASSERT_FALSE(file("overrun/flood.done").empty()) << "the flood did not end";
    ASSERT_EQ(t.rows.size(), 200u);

    // Channel 81: probed at every step.
    const auto probe = t.words("probe81:0");
    std::size_t first = probe.size();
    for (std::size_t r = 0; r < probe.size() && first == probe.size(); ++r)
        if ((probe[r] & CAN_OVERRUN) != 0) first = r;
    ASSERT_LT(first, probe.size()) << "no probe showed the overrun: " << runs(probe);
    EXPECT_EQ(probe.back() & CAN_OVERRUN, 0) << "the overrun did not clear: " << runs(probe);
    // What it read of the flood, one frame a step, is in the flood's order:
    // cangen counts up in the data bytes.
    std::uint64_t last = 0;
    std::size_t count = 0;
    for (const Read& r : reads(t, "fetch81")) {
        std::uint64_t counter = 0;
        for (int i = 7; i >= 0; --i) counter = counter << 8 | static_cast<std::uint64_t>(r.shown.data[static_cast<std::size_t>(i)]);
        if (count > 0) {
            EXPECT_GT(counter, last) << "trace row " << r.row;
        }
        last = counter;
        ++count;
    }
    EXPECT_GT(count, 100u);

    // Channel 82: never probed before its reset at step 150.
    const std::size_t reset = 150;
    for (std::size_t r = 0; r < reset; ++r) ASSERT_EQ(t.word(r, "probe82:0"), CAN_ILLEGAL_CHANNEL) << r;
    EXPECT_EQ(t.word(reset - 1, "fetch82:0"), CAN_RX_PENDING) << "frames were queued before the reset";
    EXPECT_EQ(t.word(reset, "clear82:0"), CAN_OK);
    EXPECT_EQ(t.word(reset, "fetch82:0"), CAN_RX_EMPTY) << "the reset emptied the queue";
    EXPECT_EQ(t.word(reset, "probe82:0"), CAN_OK) << "the reset cleared the overrun";
}

TEST(SocketCanKernel, MissingDownUnnamedAndNonCanInterfacesAnswerTheirWordsAndAreSaidOnce) {
    // 81 nosuch0 (missing), 82 vcan6 (up), 83 vcan5 (down), 84 not named,
    // 85 lo (no CAN interface): each that does not open is said once,
    // though it is opened at every step.
    const Trace t = trace("interfaces", "named", Ended::by_itself,
                          said({"channel 81: no interface nosuch0", "channel 83: vcan5 is down",
                                "channel 84: TARN_CAN_INTERFACES names no interface for it",
                                "channel 85: lo is not a CAN interface"}),
                          Summary::unasked);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(runs(t.words("open81:0")), "0x200000");
    EXPECT_EQ(runs(t.words("probe81:0")), "0x200");
    EXPECT_EQ(runs(t.words("open82:0")), "0x0 0x400");
    EXPECT_EQ(runs(t.words("probe82:0")), "0x0");
    EXPECT_EQ(runs(t.words("open83:0")), "0x400000");
    EXPECT_EQ(runs(t.words("probe83:0")), "0x200");
    EXPECT_EQ(runs(t.words("open84:0")), "0x200000");
    EXPECT_EQ(runs(t.words("probe84:0")), "0x200000");
    EXPECT_EQ(runs(t.words("open85:0")), "0x200000");
    EXPECT_EQ(runs(t.words("probe85:0")), "0x200");
}

TEST(SocketCanKernel, AMalformedVariableIsOneLineAndEveryChannelHasNoInterface) {
    const std::string said_once = "libCanAdapter (SocketCAN): TARN_CAN_INTERFACES: \"vcan6;82=vcan7\" is not an "
                                  "interface name; no channel has an interface\n";
    const std::string errors = file("interfaces/malformed.stderr");
    EXPECT_EQ(errors.substr(0, said_once.size()), said_once);
    EXPECT_EQ(errors.find("summary: "), said_once.size()) << "then the summary, as no channel opened\n" << errors;
    EXPECT_EQ(file("interfaces/malformed.status"), "0\n");
    Trace t;
    t.name = "interfaces/malformed.csv";
    const auto lines = text::split(file(t.name), '\n');
    ASSERT_EQ(lines.size(), 4u);
    const auto header = text::split(lines[0], ',');
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const auto cells = text::split(lines[l], ',');
        for (std::size_t c = 1; c < cells.size(); ++c)
            EXPECT_EQ(cells[c], std::to_string(CAN_NO_INTERFACE)) << header[c] << " at step " << l - 1;
    }
}

// Two columns' words in the order they ran, row by row: each step's a,
// then its b.
std::vector<std::int64_t> in_order(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    std::vector<std::int64_t> out;
    for (std::size_t r = 0; r < a.size() && r < b.size(); ++r) {
        out.push_back(a[r]);
        out.push_back(b[r]);
    }
    return out;
}

// Each word's CAN_INTERFACE_DOWN bit alone.
std::vector<std::int64_t> down_bits(std::vector<std::int64_t> words) {
    for (std::int64_t& w : words) w &= CAN_INTERFACE_DOWN;
    return words;
}

TEST(SocketCanKernel, AnInterfaceGoingDownAndComingBackIsSeenAndSurvived) {
    // Channel 82's interface, deleted, is said gone by the operation that
    // finds it, then missing, and down when a step falls between its making
    // and its coming up.
    const std::string gone = said({"channel 82: vcan9 is gone; the channel is closed", "channel 82: no interface vcan9"});
    const std::string gone_down = said({"channel 82: vcan9 is gone; the channel is closed",
                                        "channel 82: no interface vcan9", "channel 82: vcan9 is down"});
    const std::string errors = file("interfaces/updown.stderr");
    const Trace t = trace("interfaces", "updown", Ended::stopped, errors.rfind(gone_down, 0) == 0 ? gone_down : gone);
    // vcan8 down and up again under channel 81: in the order they ran, the
    // probe and the send find it down for one stretch, and neither after it
    // is up again.
    EXPECT_EQ(runs(in_order(t.words("probe81:0"), t.words("send81:0"))), "0x0 0x400000 0x0");
    EXPECT_EQ(runs(t.words("open81:0")), "0x0 0x400");
    // vcan9 deleted and made anew under channel 82: the operation that
    // finds it gone answers CAN_NO_INTERFACE and closes the channel, the
    // open of every step finds it missing (and down, when a step falls
    // between its making and its coming up), then opens it again.
    const std::string open = runs(t.words("open82:0"));
    EXPECT_TRUE(open == "0x0 0x400 0x200000 0x0 0x400" || open == "0x0 0x400 0x200000 0x400000 0x0 0x400") << open;
    // In the order they ran (each step's open, probe, then send): the first
    // to find the interface gone closes the channel, and the probes and
    // sends after it find the channel closed until an open opens it again.
    // Deleting an interface takes it down first, so a probe or send between
    // the two finds it down.
    const auto opens = t.words("open82:0");
    const auto probe = t.words("probe82:0");
    const auto send = t.words("send82:0");
    struct Call {
        std::size_t row;
        const char* name;
        std::int64_t word;
    };
    std::vector<Call> calls;
    for (std::size_t r = 0; r < opens.size(); ++r)
        for (const Call& c : {Call{r, "open", opens[r]}, Call{r, "probe", probe[r]}, Call{r, "send", send[r]}})
            calls.push_back(c);
    std::size_t found = 0;
    while (found < calls.size() && calls[found].word != CAN_NO_INTERFACE) ++found;
    ASSERT_LT(found, calls.size()) << "no operation found vcan9 gone";
    std::size_t reopened = found + 1;
    while (reopened < calls.size() && !(calls[reopened].name == std::string("open") && calls[reopened].word == CAN_OK))
        ++reopened;
    ASSERT_LT(reopened, calls.size()) << "the channel was not opened again";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const bool is_open = c.name == std::string("open");
        SCOPED_TRACE(std::string(c.name) + " at row " + std::to_string(c.row));
        if (i < found || i > reopened) {
            if (is_open)
                EXPECT_TRUE(c.word == CAN_ALREADY_INITIALISED || (c.row == 0 && c.word == CAN_OK)) << c.word;
            else
                EXPECT_TRUE(c.word == CAN_OK || (i < found && c.word == CAN_INTERFACE_DOWN)) << c.word;
        } else if (i > found && i < reopened) {
            if (is_open)
                EXPECT_TRUE(c.word == CAN_NO_INTERFACE || c.word == CAN_INTERFACE_DOWN) << c.word;
            else
                EXPECT_EQ(c.word, CAN_NOT_INITIALISED);
        }
    }
}

TEST(SocketCanKernel, RealControllersCheckTheBitRate) {
    const Trace t = trace("bitrate", "bitrate", Ended::by_itself,
                          said({"channel 82: can1 runs at 500000 bit/s, not 250000", "channel 83: no interface can2"}),
                          Summary::unasked);
    ASSERT_EQ(t.rows.size(), 40u);
    EXPECT_EQ(runs(t.words("open81:0")), "0x0 0x400");
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(t.word(r, "open82:0"), CAN_BITRATE_MISMATCH) << r;
    EXPECT_EQ(t.word(5, "open82:0"), CAN_OK);
    EXPECT_EQ(runs(t.words("open83:0")), "0x200000") << "can2 does not exist";
    EXPECT_EQ(runs(t.words("probe81:0")), "0x0");
    EXPECT_EQ(runs(t.words("send81:0")), "0x0");
    // can0's frames reach can1 over the emulated bus: candump there sees all
    // forty, channel 82 those from its opening on.
    const auto logged = candump_log("bitrate/candump.log");
    ASSERT_EQ(logged.size(), 40u);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].id, 0x200u);
        EXPECT_EQ(logged[i].data[0], static_cast<int>(i));
        EXPECT_EQ(logged[i].data[1], 0xAA);
    }
    const auto got = reads(t, "fetch82");
    ASSERT_GE(got.size(), 30u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].shown.data[0], got[0].shown.data[0] + static_cast<int>(i)) << "read " << i;
    EXPECT_GE(got[0].shown.data[0], 5);
}

TEST(SocketCanKernel, ErrorFramesBecomeTheBusStateWords) {
    const Trace t = trace("busstate", "busstate", Ended::stopped);
    // Warning, error passive, bus off, restarted, warning, active, then a
    // missing acknowledgement and the controller's receive buffer
    // overflowing, each shown once and cleared by the status that shows it.
    const auto probe = t.words("probe:0");
    EXPECT_EQ(runs(probe), "0x0 0x10000 0x20000 0x40000 0x0 0x10000 0x0 0x80000 0x0 0x2 0x0");
    EXPECT_EQ(std::count(probe.begin(), probe.end(), std::int64_t{CAN_TX_NO_ACK}), 1);
    EXPECT_EQ(std::count(probe.begin(), probe.end(), std::int64_t{CAN_OVERRUN}), 1);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const bool off = t.word(r, "probe:0") == CAN_BUS_OFF;
        // A restart that comes between the probe and the send of one step
        // lets the send through.
        const bool restarted = off && r + 1 < t.rows.size() && t.word(r + 1, "probe:0") != CAN_BUS_OFF &&
                               t.word(r, "send:0") == CAN_OK;
        EXPECT_EQ(t.word(r, "send:0"), off && !restarted ? CAN_BUS_OFF : CAN_OK) << "step " << r;
    }
    EXPECT_EQ(runs(t.words("fetch:0")), "0x1") << "an error frame is never read as a frame";
}

TEST(SocketCanKernel, AChannelStartsWithTheBusStateItsControllerHas) {
    // An slcan controller, error passive before the channel opens: no error
    // frame comes after, so only the state read at opening can tell.
    ASSERT_NE(file("opening/link").find("ERROR-PASSIVE"), std::string::npos)
        << "the controller was not made error passive: " << file("opening/link") << file("opening/peer.stderr");
    const Trace t = trace("opening", "opening");
    ASSERT_EQ(t.rows.size(), 5u);
    EXPECT_EQ(runs(t.words("open:0")), "0x0 0x400");
    EXPECT_EQ(runs(t.words("probe:0")), "0x20000");
}

TEST(SocketCanKernel, StatusAsksAfterTheChannelsOwnInterfaceWhateverItIsNamed) {
    // vcan11 renamed vcan12 (down, renamed, up), and a new vcan11, down.
    const Trace t = trace("rename", "rename", Ended::stopped);
    const auto probe = t.words("probe:0");
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(runs(in_order(down_bits(probe), t.words("send:0"))), "0x0 0x400000 0x0")
        << "probe " << runs(probe) << ", send " << runs(t.words("send:0"));
    EXPECT_EQ(probe.back() & CAN_INTERFACE_DOWN, 0) << "the status asked after the old name: " << runs(probe);
    // The frames sent on the renamed interface reach the channel.
    std::vector<Frame> sent;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        Frame f;
        f.id = 0x5A0 + i;
        f.length = 1;
        f.data[0] = static_cast<int>(i);
        sent.push_back(f);
    }
    expect_reads(reads(t, "fetch"), sent, "fetch");
}

TEST(SocketCanKernel, AnInterfaceDownAndUpWhileNoOperationRanLeavesNoStaleDownAndNoFalseEmpty) {
    const Trace t = trace("pause", "pause_down", Ended::stopped);
    ASSERT_GT(t.rows.size(), 30u);
    // Channel 81: the status and the write never find the interface down:
    // it was up again before either ran.
    const auto probe81 = t.words("probe81:0");
    const auto send81 = t.words("send81:0");
    for (std::size_t r = 1; r < t.rows.size(); ++r) {
        EXPECT_EQ(probe81[r] & CAN_INTERFACE_DOWN, 0) << "probe81, row " << r << ": " << runs(probe81);
        EXPECT_EQ(send81[r], CAN_OK) << "send81, row " << r << ": " << runs(send81);
    }
    // Channel 82: the two frames sent during the pause are queued before
    // any operation runs after it, so from the first step after the pause
    // until the read of the second, every status has frames queued and
    // every read reads one.
    std::optional<std::size_t> first, last;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (received(t.word(r, "fetch83a:0")) && t.word(r, "fetch83a:1") == 0xAA) first = r;
        if (received(t.word(r, "fetch83b:0")) && t.word(r, "fetch83b:1") == 0xAA) last = r;
    }
    ASSERT_TRUE(first.has_value() != last.has_value()) << "the marker frame, read once";
    // Within a step, the first whole step after it.
    const std::size_t after = first ? *first : *last + 1;
    std::optional<std::size_t> second;
    for (std::size_t r = after; r < t.rows.size() && !second; ++r)
        if (received(t.word(r, "fetch82:0")) && t.word(r, "fetch82:1") == 0x5A5 && t.word(r, "fetch82:4[0]") == 2)
            second = r;
    ASSERT_TRUE(second.has_value()) << "channel 82 never read the frames sent during the pause";
    const auto probe82 = t.words("probe82:0");
    const auto fetch82 = t.words("fetch82:0");
    for (std::size_t r = after; r <= *second; ++r) {
        EXPECT_NE(probe82[r] & CAN_RX_PENDING, 0) << "row " << r << ": status " << probe82[r];
        EXPECT_TRUE(received(fetch82[r])) << "row " << r << ": read " << fetch82[r];
    }
}

TEST(SocketCanKernel, EveryOperationFindsAnInterfaceDeletedAndMadeAnewWhileNoOperationRan) {
    // Each of channels 83 to 87 runs one operation, then its open; 81 only
    // opens. The first operation after the pause finds the interface gone,
    // answers CAN_NO_INTERFACE and closes the channel, and the open after it
    // opens the new interface.
    const char* const operations[] = {"probe83", "send84", "fetch85", "accept86", "clear87"};
    const std::string errors = file("pause/pause_gone.stderr");
    std::vector<std::string> lines = text::split(errors, '\n');
    std::vector<std::string> library;
    for (const std::string& l : lines)
        if (l.rfind("libCanAdapter", 0) == 0) library.push_back(l);
    std::sort(library.begin(), library.end());
    std::vector<std::string> expected;
    for (const char* ch : {"81", "83", "84", "85", "86", "87"})
        expected.push_back("libCanAdapter (SocketCAN): channel " + std::string(ch) + ": vcan14 is gone; the channel is closed");
    EXPECT_EQ(library, expected) << errors;
    std::string in_order_said;
    for (const std::string& l : lines)
        if (l.rfind("libCanAdapter", 0) == 0) in_order_said += l + "\n";
    const Trace t = trace("pause", "pause_gone", Ended::stopped, in_order_said);

    // The marker: the pause fell between steps when the step's first block
    // read the frame sent during it, within a step when its last block did.
    std::optional<std::size_t> first, last;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (received(t.word(r, "fetch88a:0")) && t.word(r, "fetch88a:1") == 0xAA) first = r;
        if (received(t.word(r, "fetch88b:0")) && t.word(r, "fetch88b:1") == 0xAA) last = r;
    }
    ASSERT_TRUE(first.has_value() != last.has_value()) << "the marker frame, read once";
    const std::size_t pause = first ? *first : *last;
    ASSERT_GT(pause, 10u) << "the channels had been open for a while";
    ASSERT_LT(pause + 5, t.rows.size()) << "the run went on after the pause";

    auto rows_with = [&](const std::string& column, std::int64_t word) {
        std::vector<std::size_t> out;
        for (std::size_t r = 0; r < t.rows.size(); ++r)
            if (t.word(r, column) == word) out.push_back(r);
        return out;
    };
    for (int i = 0; i < 5; ++i) {
        const std::string op = operations[i];
        const std::string open = "open" + op.substr(op.size() - 2);
        SCOPED_TRACE(op);
        const auto found = rows_with(op + ":0", CAN_NO_INTERFACE);
        const auto found_by_open = rows_with(open + ":0", CAN_NO_INTERFACE);
        if (first) {
            // Between steps: the operation, first in the step, finds it, and
            // the open after it in the same step opens the channel again.
            EXPECT_EQ(found, std::vector<std::size_t>{pause}) << runs(t.words(op + ":0"));
            EXPECT_TRUE(found_by_open.empty()) << runs(t.words(open + ":0"));
            EXPECT_EQ(t.word(pause, open + ":0"), CAN_OK);
        } else {
            // Within a step: the operation or the open finds it, once.
            EXPECT_EQ(found.size() + found_by_open.size(), 1u) << runs(t.words(op + ":0")) << " / " << runs(t.words(open + ":0"));
        }
        EXPECT_EQ(rows_with(op + ":0", CAN_NOT_INITIALISED).size(), found_by_open.size() + 1)
            << "closed only at step 0 and after an open found it: " << runs(t.words(op + ":0"));
        EXPECT_EQ(t.word(t.rows.size() - 1, open + ":0"), CAN_ALREADY_INITIALISED);
    }
    // The open alone finds it and the next opens the new interface.
    const auto found = rows_with("open81:0", CAN_NO_INTERFACE);
    ASSERT_EQ(found.size(), 1u) << runs(t.words("open81:0"));
    EXPECT_GE(found[0], pause);
    EXPECT_LE(found[0], pause + 1);
    EXPECT_EQ(t.word(found[0] + 1, "open81:0"), CAN_OK);
}

TEST(SocketCanKernel, CanFdFramesAreCountedAsLostAndTheClassicOnesAroundThemRead) {
    // The record carries classic frames only: an FD frame the filter passes
    // is taken from the socket and shows as CAN_OVERRUN at the next status.
    const Trace t = trace("fd", "fd", Ended::stopped);
    ASSERT_EQ(candump_fd_frames("fd/candump.log"), 4u) << "the interface did not carry the FD frames";
    const std::vector<Frame> classic = candump_log("fd/candump.log");
    ASSERT_EQ(classic.size(), 4u);
    expect_reads(reads(t, "fetch"), classic, "fetch");
    const auto probe = t.words("probe:0");
    const auto lost = static_cast<std::size_t>(std::count_if(probe.begin(), probe.end(), [](std::int64_t w) {
        return (w & CAN_OVERRUN) != 0;
    }));
    EXPECT_GE(lost, 1u) << "no status counted the FD frames: " << runs(probe);
    EXPECT_LE(lost, 4u) << runs(probe);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.back(), CAN_OK) << runs(probe);
}

// strace's log of operations_probe: for each operation between its markers
// the system calls it made, by name, and the lines that made them.
struct Traced {
    std::string name;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

std::vector<Traced> traced_operations(const std::string& log) {
    std::vector<Traced> out;
    bool inside = false;
    for (const std::string& line : text::split(log, '\n')) {
        const auto paren = line.find('(');
        if (paren == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;
        const std::string call = line.substr(0, paren);
        if (call == "write" && line.find("\"tarn-op ") != std::string::npos) {
            const auto from = line.find("tarn-op ") + 8;
            const std::string name = line.substr(from, line.find('"', from) - from);
            inside = name != "end";
            if (inside) out.push_back({name, {}, {}});
        } else if (inside) {
            out.back().calls.push_back(call);
            out.back().lines.push_back(line);
        }
    }
    return out;
}

TEST(SocketCanKernel, EachOperationMakesItsFewestSystemCallsNoneBlocksNoneAllocates) {
    EXPECT_EQ(file("operations/status"), "0\n") << file("operations/stderr");
    struct Expected {
        const char* name;
        const char* word;
        std::vector<std::string> calls;
    };
    // The link by netlink, on the library's socket, which the first
    // initialise opens; the frames' socket (FD frames taken, and the 11-bit
    // filter in id mode 0); the error frames' socket.
    auto initialise = [&](bool first, bool filtered) {
        std::vector<std::string> calls;
        if (first) calls.push_back("socket");
        for (const char* c : {"sendto", "recvfrom", "socket", "setsockopt", "setsockopt"}) calls.push_back(c);
        if (filtered) calls.push_back("setsockopt");
        for (const char* c : {"bind", "socket", "setsockopt", "setsockopt", "bind"}) calls.push_back(c);
        return calls;
    };
    // The error frames, the socket's drop count and queue, the interface's
    // flags by its index.
    const std::vector<std::string> status = {"recvmmsg", "getsockopt", "sendto", "recvfrom"};
    // An operation that makes no call which would find the interface gone
    // asks the socket what it is bound to.
    const std::string bound = "getsockname";
    const std::vector<Expected> expected = {
        {"initialise 81", "0", initialise(true, false)},
        {"initialise 82", "0", initialise(false, true)},
        {"initialise again", "0x400", {bound}},
        {"filter to 0", "0", {bound, "setsockopt"}},
        {"write", "0", {"sendto"}},
        {"read", "0", {"recvmmsg"}},
        {"read empty", "0x1", {"recvmmsg"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"read five", "0x20", {"recvmmsg"}},  // takes all five from the socket
        {"read queued", "0x20", {bound}},
        {"read queued", "0x20", {bound}},
        {"read queued", "0x20", {bound}},
        {"read last", "0", {"recvmmsg"}},  // whether more came
        {"filter", "0", {bound, "setsockopt"}},
        {"filter again", "0", {bound}},
        {"filter other mode", "0", {bound, "setsockopt"}},  // the same range, 29-bit
        {"status", "0", status},
        {"reset", "0", {"recvmmsg", "recvmmsg", "getsockopt"}},
        {"status bus off", "0x40000", status},
        // Off the bus, a write first takes the error frames that came since,
        // so a restart ends the refusals also where no status is read.
        {"write bus off", "0x40000", {"recvmmsg"}},
        {"write restarted", "0", {"recvmmsg", "sendto"}},
        {"write", "0", {"sendto"}},
    };
    const std::vector<Traced> got = traced_operations(file("operations/strace.log"));
    const auto answers = text::split(file("operations/answers"), '\n');
    ASSERT_EQ(got.size(), expected.size()) << file("operations/strace.log");
    ASSERT_GE(answers.size(), expected.size() + 2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(got[i].name, e.name);
        EXPECT_EQ(answers[i], std::string(e.name) + " " + e.word);
        std::string lines;
        for (const std::string& l : got[i].lines) lines += "\n  " + l;
        EXPECT_EQ(got[i].calls, e.calls) << i << " " << e.name << ":" << lines;
        for (const std::string& l : got[i].lines) {
            if (l.rfind("socket(AF_CAN", 0) == 0) {
                EXPECT_NE(l.find("SOCK_NONBLOCK"), std::string::npos) << l;
            }
            if (l.rfind("recv", 0) == 0) {
                EXPECT_NE(l.find("MSG_DONTWAIT"), std::string::npos) << l;
            }
        }
    }
    EXPECT_EQ(answers[expected.size()], "timestamp 1") << "the read's timestamp is the kernel's time of receipt";
    EXPECT_EQ(answers[expected.size() + 1], "allocations 0");
}

TEST(SocketCanKernel, TheExamplesGiveTheirGoldenTracesOnVcan) {
    // Every example but the replay, whose frames come from the stand-in's
    // extras: on one vcan, frames reach the other sockets within the write,
    // so each step goes as on the virtual bus.
    const auto p = params();
    ASSERT_TRUE(p.count("EXAMPLES")) << "no parameters of the suite";
    std::string list = p.at("EXAMPLES");
    list.erase(std::remove(list.begin(), list.end(), '\''), list.end());
    const auto names = text::split(list, ' ');
    EXPECT_GE(names.size(), 6u);
    for (const std::string& name : names) {
        EXPECT_EQ(file("examples/" + name + ".status"), "0\n") << name << ": " << file("examples/" + name + ".stderr");
        EXPECT_EQ(file("examples/" + name + ".stderr"), "") << name;
        EXPECT_EQ(file("examples/" + name + ".csv"), files::read(fs::path(TARN_EXAMPLES_DIR) / (name + ".csv"))) << name;
    }
}

}  // namespace
