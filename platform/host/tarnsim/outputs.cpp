#include "outputs.h"

#include <cerrno>
#include <exception>
#include <ostream>
#include <streambuf>

#include "messages.h"

namespace tarnsim {

namespace fs = std::filesystem;
namespace os = tarn::os;
namespace sim = tarn::sim;

std::string page_file(const Command& c) {
    return c.out ? *c.out : fs::path(c.trace).replace_extension(".html").string();
}

namespace {

// A file a command names, and what names it: an option, or what it is to
// the command.
struct NamedFile {
    std::string by;  // "--out", "the model file", ...
    std::string file;
};

// The files a command writes: run's trace, bus log and page; report's page.
// What goes to standard output is no file.
std::vector<NamedFile> output_files(const Command& c) {
    std::vector<NamedFile> outputs;
    const auto add = [&](std::string by, const std::optional<std::string>& file) {
        if (file && *file != standard_output_name) outputs.push_back({std::move(by), *file});
    };
    if (c.verb == report_verb) {
        add(c.out ? "--out" : "the page", page_file(c));
        return outputs;
    }
    add("--out", c.out);
    add("--bus-log", c.bus_log);
    add("--report", c.report);
    return outputs;
}

// What a command writes to standard output, each as the command line asks
// for it: "the trace" when it names no file for it, or its option with "-".
std::vector<std::string> standard_outputs(const Command& c) {
    std::vector<std::string> on_it;
    if (c.verb == report_verb) {
        if (c.out == standard_output_name) on_it.push_back("--out -");
        return on_it;
    }
    if (!c.out) on_it.push_back("the trace");
    for (const auto& [by, file] : {std::pair{"--out -", &c.out}, {"--bus-log -", &c.bus_log}, {"--report -", &c.report}})
        if (*file == standard_output_name) on_it.push_back(by);
    return on_it;
}

// The files a command reads that its command line names.
std::vector<NamedFile> command_line_inputs(const Command& c) {
    if (c.verb != report_verb) return {{"the model file", c.model}};
    std::vector<NamedFile> inputs{{"the trace", c.trace}};
    if (c.bus_log) inputs.push_back({"the bus log", *c.bus_log});
    if (c.report_model) inputs.push_back({"the model file", *c.report_model});
    return inputs;
}

}  // namespace

// The inputs here are the command line's; the files a model names (a
// replay's trace, a deliverable) are the model's to say, once it is loaded.
void check_outputs_apart(const Command& c) {
    // Standard output takes one output: two would be interleaved there.
    if (const auto on_it = standard_outputs(c); on_it.size() > 1) {
        if (on_it[0] == "the trace")
            throw UsageError{on_it[1] + " and the trace would both go to standard output: give --out FILE"};
        throw UsageError{on_it[0] + " and " + on_it[1] + " would both go to standard output: give one of them a file"};
    }
    // A page is made from the trace and the bus log read back from their
    // files. A trace that goes where it cannot be read back is copied for
    // it; the bus log must be a file.
    if (c.verb == run_verb && c.report && c.bus_log && *c.bus_log != standard_output_name) {
        const auto id = os::current().identity(*c.bus_log);
        if (id && !id->regular)
            throw UsageError{"--report reads the bus log back from its file, and '" + shown_path(*c.bus_log) +
                             "' is no regular file (a device, a pipe or a directory): give --bus-log FILE"};
    }
    const auto outputs = output_files(c);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (os::same_file(outputs[i].file, outputs[j].file))
                throw UsageError{outputs[i].by + " and " + outputs[j].by + " name the same file '" +
                                 shown_path(outputs[i].file) + "'"};
    const char* reader = c.verb == report_verb ? "the report" : "the run";
    for (const auto& output : outputs)
        for (const auto& input : command_line_inputs(c))
            if (os::same_file(output.file, input.file))
                throw UsageError{output.by + " names " + input.by + " '" + shown_path(output.file) + "', which " +
                                 reader + " reads"};
}

void check_outputs_off_libraries(const Command& c) {
    const auto libraries = os::current().loaded_library_files();
    for (const auto& output : output_files(c))
        for (const auto& library : libraries)
            if (os::same_file(output.file, library))
                throw sim::Error(output.by + " names '" + shown_path(output.file) +
                                 "', a library this program has loaded: it would write over it");
}

void check_outputs_apart(const Command& c, const sim::Simulation& simulation) {
    for (const auto& output : output_files(c))
        for (const auto& input : simulation.input_files())
            if (input.line != 0 && os::same_file(output.file, input.file))
                throw sim::ModelError(simulation.model().file, input.line,
                                      input.reader + " reads '" + shown_path(input.file.string()) + "', which " +
                                          output.by + " names: the run would write over it");
    check_outputs_off_libraries(c);
}

OutFile::~OutFile() {
    if (d_ != os::no_descriptor) os::current().close(d_);
    keep();
}

bool OutFile::open(const std::string& file, AtAbruptEnd at_abrupt_end) {
    os::System& system = os::current();
    os::Result opened = system.create_for_writing(file);
    const bool created = static_cast<bool>(opened);
    if (!opened && opened.error == EEXIST) opened = system.open_for_writing(file);
    error_ = opened.error;
    if (opened) {
        d_ = static_cast<os::Descriptor>(opened.value);
        file_ = file;
        const auto id = system.identity(d_);
        regular_ = id && id->regular;
        if (created) own_ = id;
        if (own_ && at_abrupt_end == AtAbruptEnd::removed)
            removed_at_abrupt_end_ = system.remove_on_abrupt_end(file_, *own_);
    }
    return static_cast<bool>(opened);
}

int OutFile::close() {
    const int error = os::current().close(d_);
    d_ = os::no_descriptor;
    return error;
}

void OutFile::keep() {
    if (removed_at_abrupt_end_) os::current().keep_on_abrupt_end(file_);
    removed_at_abrupt_end_ = false;
}

void OutFile::discard() {
    if (d_ != os::no_descriptor) close();
    if (own_) os::current().remove_output(file_, *own_);
    own_.reset();
    keep();
}

namespace {

// The page on its way to its descriptor, through the seam a piece at a
// time. A failed write throws Failed, and a stop asked for, when it may end
// the page, throws Stopped before the next piece: the page's writer goes no
// further (std::ostream passes both on, its exceptions set for badbit).
class PageBuffer final : public std::streambuf {
public:
    struct Stopped {};
    struct Failed {
        os::Written written;
        std::size_t size;
    };
    PageBuffer(os::Descriptor d, bool stop_ends_it) : d_(d), stop_ends_it_(stop_ends_it) { pending_.reserve(piece); }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        if (pending_.size() >= piece) send();
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
        if (pending_.size() >= piece) send();
        return traits_type::not_eof(c);
    }
    int sync() override {
        send();
        return 0;
    }

private:
    static constexpr std::size_t piece = std::size_t{1} << 16;
    void send() {
        if (stop_ends_it_ && os::current().stop_flag().load() != 0) throw Stopped{};
        if (pending_.empty()) return;
        const os::Written written = os::write_all(d_, pending_);
        if (!written) throw Failed{written, pending_.size()};
        pending_.clear();
    }
    os::Descriptor d_;
    bool stop_ends_it_;
    std::string pending_;
};

}  // namespace

PageEnd make_page(const std::string& file, const sim::ReportInputs& inputs, bool stoppable) {
    os::System& system = os::current();
    const bool to_standard_output = file == standard_output_name;
    const std::string page = to_standard_output ? "the page" : "the page '" + shown_path(file) + "'";
    const auto stop_came = [&] { return stoppable && system.stop_flag().load() != 0; };
    const sim::ReportData data = sim::gather_report(inputs);
    if (stop_came()) {
        say("tarnsim: interrupted before " + page + " was written; none is written");
        return PageEnd::stopped;
    }
    OutFile out;
    os::Descriptor d = os::standard_output;
    if (to_standard_output) {
        system.set_binary(os::standard_output);
    } else {
        if (!out.open(file, OutFile::AtAbruptEnd::removed)) {
            say("tarnsim: cannot write '" + shown_path(file) + "': " + os::error_text(out.error()));
            return PageEnd::failed;
        }
        d = out.descriptor();
    }
    const auto failed = [&](const std::string& why) {
        out.discard();
        say(to_standard_output ? "tarnsim: cannot write the page to standard output: " + why
                               : "tarnsim: cannot write '" + shown_path(file) + "': " + why);
        return PageEnd::failed;
    };
    PageBuffer buffer(d, stoppable && out.created());
    std::ostream stream(&buffer);
    stream.exceptions(std::ios::badbit);
    try {
        sim::write_report(stream, data);
    } catch (const PageBuffer::Stopped&) {
        out.discard();
        say("tarnsim: interrupted while writing " + page + "; it is removed");
        return PageEnd::stopped;
    } catch (const PageBuffer::Failed& f) {
        if (to_standard_output && f.written.error == EPIPE) return PageEnd::reader_gone;
        return failed(os::describe(f.written, f.size));
    } catch (const std::exception& e) {  // a ReportError, or no memory for the page
        return failed(e.what());
    }
    if (!to_standard_output)
        if (const int error = out.close(); error != 0) return failed(os::error_text(error));
    out.keep();
    if (stop_came()) {
        say("tarnsim: interrupted while writing " + page + ", which is written whole");
        return PageEnd::stopped;
    }
    return PageEnd::written;
}

Scratch::Scratch() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    int error = ec.value();
    if (!ec) dir_ = os::current().make_temporary_directory(base, "tarnsim-", error);
    if (dir_.empty())
        throw sim::Error("cannot make a directory for the report's files in the temporary directory '" +
                         shown_path(base.string()) + "'" + (error != 0 ? ": " + os::error_text(error) : ""));
    os::current().remove_on_abrupt_end(dir_, std::nullopt);
}

Scratch::~Scratch() {
    os::System& system = os::current();
    for (const Made& m : made_) {
        system.remove_output(m.file, m.own);
        system.keep_on_abrupt_end(m.file);
    }
    std::error_code ec;
    fs::remove(dir_, ec);  // only when empty
    system.keep_on_abrupt_end(dir_);
}

void Scratch::open(const char* name, OutFile& out) {
    const fs::path file = dir_ / name;
    if (!out.open(file.string()) || !out.created())
        throw sim::Error("cannot write '" + shown_path(file.string()) + "': " +
                         os::error_text(out.error() != 0 ? out.error() : EEXIST));
    if (const auto id = os::current().identity(out.descriptor())) {
        made_.push_back({file, *id});
        os::current().remove_on_abrupt_end(file, *id);
    }
}

RunFiles::RunFiles(const Command& c) : c_(c) {}

Scratch& RunFiles::scratch() {
    if (!scratch_) scratch_.emplace();
    return *scratch_;
}

bool RunFiles::open() {
    os::System& system = os::current();
    const bool trace_to_standard_output = !c_.out || *c_.out == standard_output_name;
    if (!trace_to_standard_output) {
        if (!file_.open(*c_.out)) {
            say("tarnsim: cannot write '" + shown_path(*c_.out) + "': " + os::error_text(file_.error()));
            return false;
        }
        trace_ = file_.descriptor();
    } else {
        system.set_binary(os::standard_output);
    }
    // The report reads the trace back: from its file, or from a copy where
    // it goes to standard output, a device or a pipe, none of which can be
    // read back.
    if (c_.report) {
        if (file_.regular()) {
            trace_file_ = *c_.out;
        } else {
            scratch().open(Scratch::trace, copy_);
            trace_file_ = copy_.file();
        }
    }

    // The report reads the bus log back too: the command's, or one of its own.
    const bool bus_log_to_standard_output = c_.bus_log == standard_output_name;
    bus_log_base_ = c_.bus_log_wall_clock ? tarn::buslog::wall_clock_us() : c_.bus_log_base_us;
    if (bus_log_to_standard_output) {
        system.set_binary(os::standard_output);
        bus_log_.emplace(os::standard_output, "the bus log on standard output", tarn::buslog::Format::candump,
                         bus_log_base_);
    } else if (c_.bus_log) {
        bus_log_file_ = *c_.bus_log;
        bus_log_format_ = tarn::buslog::format_of(bus_log_file_);
        bus_log_.emplace(bus_log_file_, bus_log_format_, bus_log_base_);
    } else if (c_.report) {
        scratch().open(Scratch::bus_log, own_bus_log_);
        bus_log_file_ = own_bus_log_.file();
        bus_log_.emplace(own_bus_log_.descriptor(), shown_path(bus_log_file_.string()), bus_log_format_,
                         bus_log_base_);
    }
    return true;
}

RunFiles::Closed RunFiles::close(const sim::OutputError* trace_failure) {
    Closed closed;
    closed.reader_gone = trace_failure && trace_failure->error() == EPIPE && trace_ == os::standard_output;
    if (trace_failure && !closed.reader_gone) closed.failures.push_back(std::string("tarnsim: ") + trace_failure->what());
    if (bus_log_) {
        try {
            bus_log_->close();
        } catch (const tarn::buslog::TraceError& e) {
            if (bus_log_->error() == EPIPE && c_.bus_log == standard_output_name) closed.reader_gone = true;
            else closed.failures.push_back(std::string("tarnsim: ") + e.what());
        }
    }
    for (OutFile* out : {&file_, &copy_, &own_bus_log_}) {
        if (out->descriptor() == os::no_descriptor) continue;
        if (const int error = out->close(); error != 0)
            closed.failures.push_back("tarnsim: cannot write '" + shown_path(out->file()) + "': " +
                                      os::error_text(error));
    }
    return closed;
}

sim::ReportInputs RunFiles::report_inputs() const {
    sim::ReportInputs in;
    in.model_first = true;
    in.model_file = c_.model;
    in.trace = trace_file_;
    in.trace_named = file_.regular();
    in.bus_log = sim::ReportInputs::BusLog{bus_log_file_, bus_log_format_, bus_log_base_, c_.bus_log.has_value(), false};
    return in;
}

}  // namespace tarnsim
