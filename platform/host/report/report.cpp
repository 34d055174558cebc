#include "tarn_sim/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string_view>

#include "page.h"
#include "tarn/can_rules.h"
#include "tarn/digits.h"
#include "tarn/quote.h"
#include "tarn/step_time.h"
#include "tarn/system.h"
#include "tarn_sim/builtin.h"
#include "tarn_sim/model.h"
#include "tarn_sim/ports.h"

namespace tarn::sim {

namespace {

[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& message) {
    throw ReportError(text::at_line(name, line, message));
}

// A column of the trace as the page shows it: its kind, for how its values
// read (a status word with its names, an identifier or a data byte in hex
// too, a message type with its bits named), and its label, the port's name
// from the table of port meanings with the element's number ("data 3"); a
// column of a block the model does not name keeps the trace's name.
struct ColumnView {
    const char* kind = "plain";
    std::string label;
};

ColumnView column_view(const BlockInfo* block, std::string_view column) {
    const ColumnName n = parse_column_name(column);
    if (block == nullptr) return {"plain", std::string(column)};
    const Port port = port_meaning(block->type, block->deliverable, PortSide::output, n.port, block->output_names);
    // "fetch:4[3]": element 3 of a wider port.
    std::size_t element = 0, width = 1;
    if (const auto open = column.rfind('['); open != std::string_view::npos && column.back() == ']') {
        std::from_chars(column.data() + open + 1, column.data() + column.size() - 1, element);
        width = 2;
    }
    std::string label = element_name(port.name, element, width);
    if (label.empty()) label = std::string(column);
    switch (port.meaning) {
        case PortMeaning::status_word: return {"status", label};
        case PortMeaning::identifier: return {"id", label};
        case PortMeaning::message_type: return {"type", label};
        case PortMeaning::length: return {"length", label};
        case PortMeaning::data_bytes: return {"byte", label};
        default: return {"plain", label};
    }
}

// ---- JSON ------------------------------------------------------------------

// Where the page goes, a piece at a time; throws ReportError when it cannot.
using Sink = std::function<void(std::string_view)>;

// Writes JSON into a buffer that goes out to the stream as it fills. Strings
// are escaped for a <script> element too: no "<", ">" or "&" appear as such.
class Json {
public:
    explicit Json(const Sink& out) : out_(out) { buffer_.reserve(capacity + 64); }

    Json& raw(std::string_view s) {
        buffer_ += s;
        if (buffer_.size() >= capacity) flush();
        return *this;
    }
    Json& string(std::string_view s) {
        buffer_ += '"';
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                buffer_ += '\\';
                buffer_ += c;
            } else if (u < 0x20 || c == '<' || c == '>' || c == '&' || u == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                buffer_ += escaped;
            } else {
                buffer_ += c;
            }
        }
        buffer_ += '"';
        return raw("");
    }
    Json& number(double v) {
        if (std::isnan(v)) return raw("\"nan\"");
        if (std::isinf(v)) return raw(v > 0 ? "\"inf\"" : "\"-inf\"");
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, v).ptr;
        return raw(std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    Json& integer(std::uint64_t v) { return raw(std::to_string(v)); }
    Json& optional(const std::optional<std::uint64_t>& v) { return v ? integer(*v) : raw("null"); }
    Json& key(std::string_view k) { return string(k).raw(":"); }
    Json& strings(const std::vector<std::string>& list) {
        raw("[");
        for (std::size_t i = 0; i < list.size(); ++i) (i ? raw(",") : *this).string(list[i]);
        return raw("]");
    }
    void flush() {
        out_(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t capacity = 1 << 16;
    const Sink& out_;
    std::string buffer_;
};

std::string run_line(const ReportData& d) {
    const RunSummary& s = d.summary;
    std::string line = std::to_string(s.steps) + (s.steps == 1 ? " step" : " steps");
    if (!d.trace.time.empty())
        line += ", t = " + seconds_text(d.trace.time.front()) + " to " + seconds_text(d.trace.time.back()) + " s";
    if (s.stopped) line += "; the run was interrupted, and this is what it wrote";
    return line;
}

void write_summary_json(Json& j, const ReportData& d) {
    const RunSummary& s = d.summary;
    j.raw("{").key("run").string(run_line(d));
    j.raw(",").key("notes").strings(d.trace.notes);
    j.raw(",").key("fault_notes").strings(d.fault_notes);
    j.raw(",").key("blocks").raw("[");
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
        const BlockSummary& b = s.blocks[i];
        j.raw(i ? ",{" : "{").key("name").string(b.name).raw(",").key("type").string(b.type);
        j.raw(",").key("note").string(b.note).raw(",").key("words").raw("[");
        for (std::size_t w = 0; w < b.words.size(); ++w)
            j.raw(w ? ",{" : "{")
                .key("word").integer(b.words[w].word)
                .raw(",").key("name").string(status_word_names(b.words[w].word))
                .raw(",").key("steps").integer(static_cast<std::uint64_t>(b.words[w].steps))
                .raw("}");
        j.raw("]}");
    }
    j.raw("]");
    j.raw(",").key("blocks_note").string(d.blocks.empty()
        ? "The trace alone does not say which blocks are adapter blocks: give tarnsim report --model MODEL."
        : "The model has no adapter block.");
    j.raw(",").key("channels").raw("[");
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        const ChannelSummary& c = s.channels[i];
        j.raw(i ? ",{" : "{").key("channel").string(c.name);
        j.raw(",").key("bitrate").integer(static_cast<std::uint64_t>(std::max(0, c.bitrate_kbit)));
        j.raw(",").key("sent").optional(c.sent).raw(",").key("received").optional(c.received);
        j.raw(",").key("refused").optional(c.refused).raw(",").key("lost").optional(c.lost).raw("}");
    }
    j.raw("]").raw(",").key("channels_note").string(s.channels_note).raw("}");
}

void write_frames_json(Json& j, const std::vector<BusFrame>& frames) {
    const auto column = [&](const char* name, auto&& value) {
        j.key(name).raw("[");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i) j.raw(",");
            value(frames[i]);
        }
        j.raw("]");
    };
    j.raw("{");
    column("time", [&](const BusFrame& f) { j.number(static_cast<double>(f.time_us) / 1e6); });
    j.raw(",");
    column("channel", [&](const BusFrame& f) { j.string(f.channel); });
    j.raw(",");
    column("direction", [&](const BusFrame& f) { j.string(f.direction ? std::string_view(&f.direction, 1) : ""); });
    j.raw(",");
    column("id", [&](const BusFrame& f) { j.integer(f.message.id); });
    j.raw(",");
    column("type", [&](const BusFrame& f) { j.integer(f.message.type); });
    j.raw(",");
    column("length", [&](const BusFrame& f) { j.integer(f.message.length); });
    j.raw(",");
    column("data", [&](const BusFrame& f) {
        char hex[16];
        char* end = hex;
        const int n = (f.message.type & CAN_TYPE_REMOTE) ? 0 : std::min<int>(f.message.length, 8);
        for (int b = 0; b < n; ++b) end = text::hex_byte(end, f.message.data[b]);
        j.string(std::string_view(hex, static_cast<std::size_t>(end - hex)));
    });
    // What each error frame says, by the frame's index: few frames are.
    j.raw(",").key("errors").raw("[");
    bool first = true;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].message.type & CAN_TYPE_STATUS) {
            j.raw(first ? "[" : ",[").integer(i).raw(",").string(error_frame_meaning(frames[i].message)).raw("]");
            first = false;
        }
    j.raw("]}");
}

}  // namespace

// ---- What the page shows ---------------------------------------------------

std::map<std::string, BlockInfo> block_infos(const Model& model) {
    std::map<std::string, BlockInfo> infos;
    for (std::size_t i = 0; i < model.blocks.size(); ++i)
        infos[model.blocks[i].name] = BlockInfo{model.blocks[i].type, model.blocks[i].builtin == nullptr, i,
                                                model.blocks[i].builtin ? model.blocks[i].builtin->output_names()
                                                                        : std::vector<std::string>{}};
    return infos;
}

std::vector<BusFrame> bus_frames(const std::vector<buslog::TraceFrame>& frames, buslog::Format format,
                                 std::uint64_t base_us, const std::string& name,
                                 std::optional<std::uint64_t> last_step_us) {
    std::vector<BusFrame> out;
    out.reserve(frames.size());
    for (const buslog::TraceFrame& f : frames) {
        BusFrame b;
        b.message = f.message;
        b.direction = f.direction;
        b.channel = f.interface;
        if (format == buslog::Format::candump) {
            if (f.time_us < base_us)
                fail(name, f.line, "the frame's time lies before the run's start, " + seconds_text(static_cast<double>(base_us) / 1e6) +
                                       " s; give the base the run used (--bus-log-base SECONDS)");
            b.time_us = f.time_us - base_us;
            if (out.empty() && last_step_us && b.time_us > *last_step_us + step_us)
                fail(name, f.line, "the first frame's time, " + seconds_text(static_cast<double>(b.time_us) / 1e6) +
                                       " s into the run, lies after the trace's last step at " +
                                       seconds_text(static_cast<double>(*last_step_us) / 1e6) +
                                       " s; give the base the run used (--bus-log-base SECONDS), or let the run "
                                       "make the page (tarnsim run --report)");
            int handle = 0;
            const std::string_view i = f.interface;
            if (i.size() == 4 && i.starts_with("ch") && std::from_chars(i.data() + 2, i.data() + 4, handle).ec == std::errc() &&
                can_channel_index(handle) >= 0)
                b.channel = std::string(i.substr(2));
        } else {
            b.time_us = f.time_us;
            int number = 0;
            const std::string_view i = f.interface;
            const auto [end, ec] = std::from_chars(i.data(), i.data() + i.size(), number);
            if (ec == std::errc() && end == i.data() + i.size() && number >= 1 && number <= CAN_CHANNELS)
                b.channel = std::to_string(CAN_FIRST_CHANNEL - 1 + number);
        }
        out.push_back(std::move(b));
    }
    return out;
}

RunSummary summary_from_files(const CsvTable& trace, const std::map<std::string, BlockInfo>& blocks,
                              const std::optional<std::vector<BusFrame>>& frames) {
    RunSummary s;
    s.steps = static_cast<std::int64_t>(trace.time.size());
    std::vector<std::pair<std::string, BlockInfo>> adapter_blocks;
    for (const auto& [name, info] : blocks)
        if (answers_status(info.type, info.deliverable)) adapter_blocks.emplace_back(name, info);
    std::sort(adapter_blocks.begin(), adapter_blocks.end(),
              [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    for (const auto& [name, info] : adapter_blocks) {
        BlockSummary b{name, info.type, {}, 0, ""};
        std::size_t column = trace.columns.size();
        for (std::size_t c = 0; c < trace.columns.size(); ++c) {
            const ColumnName n = parse_column_name(trace.columns[c]);
            if (n.block == name && n.port == 0) {
                column = c;
                break;
            }
        }
        if (column == trace.columns.size()) {
            b.note = "not known: the trace does not log its output 0";
        } else {
            StatusWordTally tally;
            for (const double v : trace.values[column]) tally.count(v);
            b = tally.summary(name, info.type);
        }
        s.blocks.push_back(std::move(b));
    }
    if (!frames) {
        s.channels_note = "Frames per channel are not known: no bus log was given.";
        return s;
    }
    std::map<std::string, ChannelSummary> channels;
    bool any_received = false;
    for (const BusFrame& f : *frames) any_received = any_received || f.direction == 'R';
    for (const BusFrame& f : *frames) {
        if (f.message.type & CAN_TYPE_STATUS) continue;  // an error frame: sent by no one
        ChannelSummary& c = channels[f.channel];
        c.name = f.channel;
        std::from_chars(f.channel.data(), f.channel.data() + f.channel.size(), c.channel);
        if (!c.sent) c.sent = 0;
        if (any_received && !c.received) c.received = 0;
        if (f.direction == 'R') ++*c.received;
        else ++*c.sent;
    }
    for (auto& [name, c] : channels) s.channels.push_back(std::move(c));
    s.channels_note = any_received
        ? "Refused and lost frames are not in a bus log; a report made by the run (tarnsim run --report) counts them."
        : "A bus log holds the frames sent; received, refused and lost frames are counted by the run "
          "(tarnsim run --report).";
    return s;
}

ReportData gather_report(const ReportInputs& in) {
    ReportData d;
    d.title = in.model_file ? *in.model_file : in.trace.string();
    if (in.model_first && in.model_file) d.sources.push_back("model " + *in.model_file);
    d.trace = read_csv_trace(in.trace);
    if (in.trace_named) d.sources.push_back("trace " + in.trace.string());
    if (in.bus_log) {
        // The trace's last step: a log whose frames all come later counts
        // from another base than the one given.
        std::optional<std::uint64_t> last_step_us;
        if (in.bus_log->base_given && !d.trace.time.empty() && d.trace.time.back() >= 0)
            last_step_us = static_cast<std::uint64_t>(std::llround(d.trace.time.back() * 1e6));
        d.frames = bus_frames(buslog::read_trace(in.bus_log->file), in.bus_log->format, in.bus_log->base_us,
                              in.bus_log->file.string(), last_step_us);
        if (in.bus_log->named) d.sources.push_back("bus log " + in.bus_log->file.string());
    }
    const auto take_model = [&](const Model& m) {
        d.blocks = block_infos(m);
        d.faults = m.faults;
    };
    if (in.model) take_model(*in.model);
    else if (in.model_file) take_model(load_model(*in.model_file));
    d.fault_notes = in.fault_notes;
    if (!in.model_first && in.model_file) d.sources.push_back("model " + *in.model_file);
    if (in.run_summary) {
        d.summary = *in.run_summary;
        d.summary_from_run = true;
    } else {
        d.summary = summary_from_files(d.trace, d.blocks, d.frames);
        if (!in.run_error.empty()) d.trace.notes.push_back("The run ended with an error: " + in.run_error);
    }
    return d;
}

// ---- Writing ---------------------------------------------------------------

// The page's data, read by page/report.js:
//   title, sources        the heading and what the report was made from
//   step                  the step period in seconds
//   can                   the adapter interface's type bits (remote, extended, status) and the
//                         mark of an error frame on its identifier (error_flag), as frames hold them
//   time                  the trace's times in seconds, one per row
//   blocks                [{name, type, columns: [{name, kind, label, values}]}] in the trace's order;
//                         kind, from the table of port meanings: status (named), id (hex), type
//                         (its bits named), length, byte (hex) or plain; label: the port's name
//                         ("identifier", "data 3"), or the column's without a model;
//                         values: numbers, or "nan", "inf", "-inf"
//   status_names          {value: names} for every value a status column holds, as the trace
//                         writes it (a word with bit 31 set is negative)
//   frames                {time (s), channel, direction, id, type, length, data (hex)}, one entry per
//                         frame in each, and errors: [[index, what the error frame says]]; or
//                         null, and frames_note says why
//   faults                [{kind, channel, from (s), until (s, or null: to the end), text}], the
//                         model's scripted faults; faults_note says what the page cannot know
//   bitrates              {channel: kbit/s} where known; bitrates_note says why not
//   summary               {run, notes, fault_notes (what the run says each fault did),
//                          blocks: [{name, type, note, words: [{word, name, steps}]}],
//                          blocks_note, channels: [{channel, bitrate, sent, received, refused, lost}],
//                          channels_note}; a count not known is null
namespace {

// The trace's columns by block, in the order the blocks first appear, and
// the names of every value a status column holds.
void write_blocks_json(Json& j, const ReportData& d) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_block;
    for (std::size_t c = 0; c < d.trace.columns.size(); ++c) {
        const std::string block(parse_column_name(d.trace.columns[c]).block);
        auto [it, fresh] = by_block.try_emplace(block);
        if (fresh) order.push_back(block);
        it->second.push_back(c);
    }
    std::map<double, CanStatus> words;  // each value a status column holds, and its word
    j.raw(",").key("blocks").raw("[");
    for (std::size_t b = 0; b < order.size(); ++b) {
        const auto found = d.blocks.find(order[b]);
        const BlockInfo* info = found == d.blocks.end() ? nullptr : &found->second;
        j.raw(b ? ",{" : "{").key("name").string(order[b]).raw(",").key("type").string(info ? info->type : "");
        j.raw(",").key("columns").raw("[");
        const auto& columns = by_block[order[b]];
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::size_t c = columns[i];
            const ColumnView view = column_view(info, d.trace.columns[c]);
            const char* kind = view.kind;
            j.raw(i ? ",{" : "{").key("name").string(d.trace.columns[c]).raw(",").key("kind").string(kind);
            j.raw(",").key("label").string(view.label);
            j.raw(",").key("values").raw("[");
            const auto& values = d.trace.values[c];
            for (std::size_t r = 0; r < values.size(); ++r) {
                (r ? j.raw(",") : j).number(values[r]);
                if (std::strcmp(kind, "status") == 0 && !words.contains(values[r]))
                    if (const auto word = status_word_of(values[r])) words.emplace(values[r], *word);
            }
            j.raw("]}");
        }
        j.raw("]}");
    }
    j.raw("]");

    j.raw(",").key("status_names").raw("{");
    bool first = true;
    for (const auto& [value, word] : words) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        j.raw(first ? "" : ",").key(std::string_view(text, static_cast<std::size_t>(end - text)));
        j.string(status_word_names(word));
        first = false;
    }
    j.raw("}");

}

void write_page(const Sink& out, const ReportData& d) {
    if (report::page_before_data.empty())
        throw ReportError("this tarnsim was built without reports (TARN_BUILD_REPORT=OFF)");
    out(report::page_before_data);
    Json j(out);
    j.raw("{").key("title").string(d.title).raw(",").key("sources").strings(d.sources);
    j.raw(",").key("step").number(step_seconds);
    j.raw(",").key("can").raw("{");
    j.key("remote").integer(CAN_TYPE_REMOTE).raw(",").key("extended").integer(CAN_TYPE_EXTENDED);
    j.raw(",").key("status").integer(CAN_TYPE_STATUS).raw(",").key("error_flag").integer(can_error::flag).raw("}");

    j.raw(",").key("time").raw("[");
    for (std::size_t i = 0; i < d.trace.time.size(); ++i) (i ? j.raw(",") : j).number(d.trace.time[i]);
    j.raw("]");

    write_blocks_json(j, d);
    j.raw(",").key("frames");
    if (d.frames) write_frames_json(j, *d.frames);
    else j.raw("null");
    j.raw(",").key("frames_note").string("No bus log: give --bus-log FILE to tarnsim run or tarnsim report.");

    j.raw(",").key("bitrates").raw("{");
    bool first = true;
    for (const ChannelSummary& c : d.summary.channels)
        if (c.bitrate_kbit > 0) {
            j.raw(first ? "" : ",").key(c.name).integer(static_cast<std::uint64_t>(c.bitrate_kbit));
            first = false;
        }
    j.raw("}").raw(",").key("bitrates_note").string(
        d.summary_from_run ? "No channel's bit rate is known, so no capacity is drawn."
                           : "The bit rates are known to a report made by the run (tarnsim run --report); "
                             "without them no capacity is drawn.");

    j.raw(",").key("faults").raw("[");
    for (std::size_t i = 0; i < d.faults.size(); ++i) {
        const Fault& f = d.faults[i];
        j.raw(i ? ",{" : "{").key("kind").string(f.kind_name).raw(",").key("channel").integer(static_cast<std::uint64_t>(f.channel));
        j.raw(",").key("from").number(step_time(f.from_step)).raw(",").key("until");
        if (f.until_step) j.number(step_time(*f.until_step));
        else j.raw("null");
        j.raw(",").key("text").string(describe_fault(f)).raw("}");
    }
    j.raw("]").raw(",").key("faults_note").string(
        d.blocks.empty() ? "The trace alone does not say which faults the model scripted: give tarnsim report --model MODEL."
                         : "What each fault did is said by a report made by the run (tarnsim run --report).");

    j.raw(",").key("summary");
    write_summary_json(j, d);
    j.raw("}");
    j.flush();
    out(report::page_after_data);
}

}  // namespace

bool reports_built() { return !report::page_before_data.empty(); }

void write_report(std::ostream& out, const ReportData& d) {
    write_page([&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); },
               d);
    out.flush();
    if (!out) throw ReportError("the stream failed");
}

void write_report(os::Descriptor out, const ReportData& d) {
    write_page(
        [&](std::string_view piece) {
            const os::Written written = os::write_all(out, {piece.data(), piece.size()});
            if (!written) throw ReportError(os::describe(written, piece.size()));
        },
        d);
}

}  // namespace tarn::sim
