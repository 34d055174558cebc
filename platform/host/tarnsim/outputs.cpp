#include "outputs.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include "messages.h"

namespace tarnsim {

namespace fs = std::filesystem;
namespace os = tarn::os;
namespace sim = tarn::sim;

fs::path page_file(const Command& c) {
    return c.out ? fs::path(*c.out) : fs::path(c.trace).replace_extension(".html");
}

namespace {

// A file a command names, and what names it: an option, or what it is to
// the command.
struct NamedFile {
    std::string by;  // "--out", "the model file", ...
    std::string file;
};

// The files a command writes: run's trace, bus log and page; report's page.
std::vector<NamedFile> output_files(const Command& c) {
    std::vector<NamedFile> outputs;
    if (c.verb == report_verb) {
        outputs.push_back({c.out ? "--out" : "the page", page_file(c).string()});
        return outputs;
    }
    if (c.out) outputs.push_back({"--out", *c.out});
    if (c.bus_log && *c.bus_log != "-") outputs.push_back({"--bus-log", *c.bus_log});
    if (c.report) outputs.push_back({"--report", *c.report});
    return outputs;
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
}

bool OutFile::open(const std::string& file) {
    os::System& system = os::current();
    os::Result opened = system.create_for_writing(file);
    const bool created = static_cast<bool>(opened);
    if (!opened && opened.error == EEXIST) opened = system.open_for_writing(file);
    error_ = opened.error;
    if (opened) {
        d_ = static_cast<os::Descriptor>(opened.value);
        file_ = file;
        if (created) own_ = system.identity(d_);
    }
    return static_cast<bool>(opened);
}

int OutFile::close() {
    const int error = os::current().close(d_);
    d_ = os::no_descriptor;
    return error;
}

void OutFile::discard() {
    if (d_ != os::no_descriptor) close();
    if (own_) os::current().remove_output(file_, *own_);
    own_.reset();
}

bool write_page(const fs::path& file, const sim::ReportData& data) {
    OutFile page;
    if (!page.open(file.string())) {
        say("tarnsim: cannot write '" + shown_path(file.string()) + "': " + os::error_text(page.error()));
        return false;
    }
    std::string why;
    try {
        sim::write_report(page.descriptor(), data);
        if (const int error = page.close(); error == 0) return true;
        else why = os::error_text(error);
    } catch (const sim::ReportError& e) {
        why = e.what();
    }
    page.discard();
    say("tarnsim: cannot write '" + shown_path(file.string()) + "': " + why);
    return false;
}

Scratch::Scratch() {
    std::random_device random;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    for (int tries = 0; !ec && tries < 100 && dir_.empty(); ++tries) {
        char name[32];
        std::snprintf(name, sizeof name, "tarnsim-%08x", static_cast<unsigned>(random()));
        if (fs::create_directory(base / name, ec)) dir_ = base / name;
    }
    if (dir_.empty())
        throw sim::Error("cannot make a directory for the report's files in the temporary directory '" +
                         shown_path(base.string()) + "'" + (ec ? ": " + ec.message() : ""));
    fs::permissions(dir_, fs::perms::owner_all, ec);
}

Scratch::~Scratch() {
    std::error_code ec;
    for (const char* name : names) fs::remove(dir_ / name, ec);
    fs::remove(dir_, ec);
}

RunFiles::RunFiles(const Command& c) : c_(c) {}

bool RunFiles::open() {
    os::System& system = os::current();
    if (c_.report && (!c_.out || !c_.bus_log)) scratch_.emplace();
    if (c_.out) {
        if (!file_.open(*c_.out)) {
            say("tarnsim: cannot write '" + shown_path(*c_.out) + "': " + os::error_text(file_.error()));
            return false;
        }
        trace_ = file_.descriptor();
    } else {
        system.set_binary(os::standard_output);
    }
    // The report reads the trace back: from its file, or from a copy.
    trace_file_ = c_.out ? fs::path(*c_.out) : scratch_ ? scratch_->file(Scratch::trace) : fs::path();
    if (c_.report && !c_.out && !copy_.open(trace_file_.string()))
        throw sim::Error("cannot write '" + shown_path(trace_file_.string()) + "': " + os::error_text(copy_.error()));

    // The report reads the bus log back too: the command's, or one of its own.
    const bool to_standard_output = c_.bus_log && *c_.bus_log == "-";
    bus_log_file_ = c_.bus_log ? fs::path(*c_.bus_log) : c_.report ? scratch_->file(Scratch::bus_log) : fs::path();
    bus_log_format_ = bus_log_file_.empty() || to_standard_output ? tarn::buslog::Format::candump
                                                                   : tarn::buslog::format_of(bus_log_file_);
    bus_log_base_ = c_.bus_log_wall_clock ? tarn::buslog::wall_clock_us() : c_.bus_log_base_us;
    if (to_standard_output) {
        system.set_binary(os::standard_output);
        bus_log_.emplace(os::standard_output, "the bus log on standard output", tarn::buslog::Format::candump,
                         bus_log_base_);
    } else if (!bus_log_file_.empty()) {
        bus_log_.emplace(bus_log_file_, bus_log_format_, bus_log_base_);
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
            if (bus_log_->error() == EPIPE && c_.bus_log == "-") closed.reader_gone = true;
            else closed.failures.push_back(std::string("tarnsim: ") + e.what());
        }
    }
    for (auto [out, file] : {std::pair{&file_, &trace_file_}, std::pair{&copy_, &trace_file_}}) {
        if (out->descriptor() == os::no_descriptor) continue;
        if (const int error = out->close(); error != 0)
            closed.failures.push_back("tarnsim: cannot write '" + shown_path(file->string()) + "': " +
                                      os::error_text(error));
    }
    return closed;
}

sim::ReportInputs RunFiles::report_inputs() const {
    sim::ReportInputs in;
    in.model_first = true;
    in.model_file = c_.model;
    in.trace = trace_file_;
    in.trace_named = c_.out.has_value();
    in.bus_log = sim::ReportInputs::BusLog{bus_log_file_, bus_log_format_, bus_log_base_, c_.bus_log.has_value(), false};
    return in;
}

}  // namespace tarnsim
