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

// A candump -L log: "(seconds) interface ID#DATA" or "ID#R[length]".
std::vector<Frame> candump_log(const std::string& name) {
    std::vector<Frame> frames;
    for (const std::string& line : text::split(file(name), '\n')) {
        if (line.empty()) continue;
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

// A model's trace, after checking that tarnsim ran it without a word on
// standard error and that it ended as it should.
Trace trace(const std::string& case_name, const std::string& model, Ended ended = Ended::by_itself) {
    const std::string base = case_name + "/" + model;
    EXPECT_EQ(file(base + ".status"), ended == Ended::stopped ? "143\n" : "0\n") << model << ": " << file(base + ".stderr");
    const std::string errors = file(base + ".stderr");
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

TEST(SocketCanKernel, MissingDownAndUnnamedInterfacesAnswerTheirWords) {
    // 81 nosuch0 (missing), 82 vcan6 (up), 83 vcan5 (down), 84 not named.
    const Trace t = trace("interfaces", "named");
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(runs(t.words("open81:0")), "0x200000");
    EXPECT_EQ(runs(t.words("probe81:0")), "0x200");
    EXPECT_EQ(runs(t.words("open82:0")), "0x0 0x400");
    EXPECT_EQ(runs(t.words("probe82:0")), "0x0");
    EXPECT_EQ(runs(t.words("open83:0")), "0x400000");
    EXPECT_EQ(runs(t.words("probe83:0")), "0x200");
    EXPECT_EQ(runs(t.words("open84:0")), "0x200000");
    EXPECT_EQ(runs(t.words("probe84:0")), "0x200000");
}

TEST(SocketCanKernel, AMalformedVariableIsOneLineAndEveryChannelHasNoInterface) {
    EXPECT_EQ(file("interfaces/malformed.stderr"),
              "libCanAdapter (SocketCAN): TARN_CAN_INTERFACES: \"vcan6;82=vcan7\" is not an interface name; "
              "no channel has an interface\n");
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

TEST(SocketCanKernel, AnInterfaceGoingDownAndComingBackIsSeenAndSurvived) {
    const Trace t = trace("interfaces", "updown", Ended::stopped);
    // vcan8 down and up again under channel 81.
    EXPECT_EQ(runs(t.words("probe81:0")), "0x0 0x400000 0x0");
    EXPECT_EQ(runs(t.words("send81:0")), "0x0 0x400000 0x0");
    EXPECT_EQ(runs(t.words("open81:0")), "0x0 0x400");
    // vcan9 deleted and made anew under channel 82: the operation that
    // finds it gone answers CAN_NO_INTERFACE and closes the channel, the
    // open of every step finds it missing (and down, when a step falls
    // between its making and its coming up), then opens it again.
    const std::string open = runs(t.words("open82:0"));
    EXPECT_TRUE(open == "0x0 0x400 0x200000 0x0 0x400" || open == "0x0 0x400 0x200000 0x400000 0x0 0x400") << open;
    // In the order they run (each step's probe, then its send): the first
    // operation to find the interface gone closes the channel, and those
    // after it find the channel closed until the next open. Deleting an
    // interface takes it down first, so an operation that comes between the
    // two finds it down.
    const auto probe = t.words("probe82:0");
    const auto send = t.words("send82:0");
    std::vector<std::int64_t> in_order;
    for (std::size_t r = 0; r < probe.size(); ++r) {
        in_order.push_back(probe[r]);
        in_order.push_back(send[r]);
    }
    const std::string seen = runs(in_order);
    EXPECT_TRUE(seen == "0x0 0x200000 0x200 0x0" || seen == "0x0 0x400000 0x200000 0x200 0x0")
        << seen << " (probe " << runs(probe) << ", send " << runs(send) << ")";
}

TEST(SocketCanKernel, RealControllersCheckTheBitRate) {
    const Trace t = trace("bitrate", "bitrate");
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
    // missing acknowledgement, which the next status clears.
    EXPECT_EQ(runs(t.words("probe:0")), "0x0 0x10000 0x20000 0x40000 0x0 0x10000 0x0 0x80000 0x0");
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
    const std::vector<std::string> netlink = {"socket", "sendto", "recvfrom", "close"};
    auto initialise = [&](bool filtered) {
        // The link by netlink; the frames' socket (with the 11-bit filter in
        // id mode 0); the error frames' socket.
        std::vector<std::string> calls = netlink;
        for (const char* c : {"socket", "setsockopt"}) calls.push_back(c);
        if (filtered) calls.push_back("setsockopt");
        for (const char* c : {"bind", "socket", "setsockopt", "setsockopt", "bind"}) calls.push_back(c);
        return calls;
    };
    const std::vector<std::string> status = {"recvmmsg", "getsockopt", "ioctl"};
    const std::vector<Expected> expected = {
        {"initialise 81", "0", initialise(false)},
        {"initialise 82", "0", initialise(true)},
        {"initialise again", "0x400", {}},
        {"write", "0", {"sendto"}},
        {"read", "0", {"recvmmsg"}},
        {"read empty", "0x1", {"recvmmsg"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"write", "0", {"sendto"}},
        {"read five", "0x20", {"recvmmsg"}},  // takes all five from the socket
        {"read queued", "0x20", {}},
        {"read queued", "0x20", {}},
        {"read queued", "0x20", {}},
        {"read last", "0", {"recvmmsg"}},  // whether more came
        {"filter", "0", {"setsockopt"}},
        {"filter again", "0", {}},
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
