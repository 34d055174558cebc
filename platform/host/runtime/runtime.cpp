/*
 * Loads a block's MEX file, hands it a record to call the host through, and runs its methods.
 * Deliverable checks the file and binds its entry point; Block enters the block's code through it,
 * and that code answers through the operations in Host::ops, which fill the Block's declarations
 * or keep a broken rule in error_. That text is thrown as an Error only after the method has
 * returned. Sizes come first, then sample times, then steps, then terminate; once the declarations
 * are complete, place() lays out the step data, and ready_ marks this.
 */
#include "tarn_sim/runtime.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <utility>

#include "tarn/digits.h"
#include "tarn_sim/dynamic_library.h"
#include "tarn_sim/fault.h"

namespace tarn::sim {

namespace {

using ApiVersion = void (*)(unsigned int*, unsigned int*);

using text::HexWord;

std::string hex(std::uint32_t v) { return std::string(HexWord(v)); }

// A sample time as the call log shows it: 17 significant digits, the text
// printf's %.17g makes, written by std::to_chars, which gives the same text
// without printf's cost.
std::string number(double v) {
    char text[32];
    // The end pointer bounds the string, as to_chars writes no terminating null. 0.1 comes out as
    // 0.10000000000000001.
    return {text, std::to_chars(text, text + sizeof text, v, std::chars_format::general, 17).ptr};
}

// A decimal in place, for the log's arguments.
class Decimal {
public:
    explicit Decimal(long long v)
        : size_(static_cast<std::size_t>(std::to_chars(text_, text_ + sizeof text_, v).ptr - text_)) {}
    // The view points into this object; a temporary in an argument list lives until log() has
    // copied its text.
    operator std::string_view() const { return {text_, size_}; }  // NOLINT: implicit, for argument lists

private:
    // Room for the longest value, -9223372036854775808, which takes 20 characters.
    char text_[24];
    std::size_t size_;
};

// Each input element points here until connect() gives it a source, so an unconnected input reads
// 0.
const double ground = 0.0;

}  // namespace

// ---- Deliverable -----------------------------------------------------------

struct Deliverable::Library {
    // Closed with the Deliverable, after which entry_ must not be called; each Block shares
    // ownership of its Deliverable for this reason.
    DynamicLibrary library;
};

// Defined here because deleting the Library needs its complete type.
Deliverable::~Deliverable() = default;

// Returns a Deliverable only when the file loads, exports both entry points as functions and asks
// for this host's release and API. Each failure throws Error with the block's name and file, and
// the library is closed again as d goes.
std::shared_ptr<const Deliverable> Deliverable::load(const std::filesystem::path& file, std::string block_name) {
    const std::string where = "block '" + block_name + "' (" + file.string() + ")";
    std::shared_ptr<Deliverable> d(new Deliverable());
    d->name_ = std::move(block_name);
    d->file_ = file;
    try {
        d->library_ = std::make_unique<Library>(Library{DynamicLibrary(file)});
    } catch (const Error& e) {
        throw Error(where + " does not load: " + e.what());
    }
    // Both entry points are there and are code before either is called: a
    // file that exports data under their names would crash the host.
    const os::Symbol version_symbol = d->library_->library.symbol("mexfilerequiredapiversion");
    const os::Symbol entry_symbol = d->library_->library.symbol("mexFunction");
    // mexFunction is checked first, so a file that lacks both names is reported as lacking that
    // one.
    for (const auto& [symbol, name] : {std::pair{entry_symbol, "mexFunction"},
                                       std::pair{version_symbol, "mexfilerequiredapiversion"}}) {
        if (symbol.address == nullptr) throw Error(where + " is not a MEX file: it lacks " + name);
        if (!symbol.code) throw Error(where + " is not a MEX file: its " + name + " is not a function");
    }
    auto* version = reinterpret_cast<ApiVersion>(version_symbol.address);
    d->entry_ = reinterpret_cast<Entry>(entry_symbol.address);
    unsigned int release = 0;
    unsigned int api = 0;
    // Both numbers must be equal to the host's: a newer file is refused just as an older one is.
    version(&release, &api);
    if (release != TARN_SIM_BUILT_RELEASE || api != TARN_SIM_TARGET_API)
        throw Error(where + " requires API release " + std::to_string(release) + " / " + hex(api) +
                    "; this host offers " + std::to_string(TARN_SIM_BUILT_RELEASE) + " / " +
                    hex(TARN_SIM_TARGET_API));
    return d;
}

// Every method goes through the one entry point, told apart by the method field. The only argument
// is a tarn_sim_call passed as an mxArray pointer; it lives in this stack frame, so the block must
// not keep its address after returning.
void Deliverable::call(tarn_sim_method method, SimStruct* record, int tid) const {
    const tarn_sim_call call{TARN_SIM_CALL_MAGIC, method, tid, record};
    const mxArray* arguments[1] = {reinterpret_cast<const mxArray*>(&call)};
    entry_(0, nullptr, 1, arguments);
}

// ---- Guards ----------------------------------------------------------------

namespace guard {

void fill(double* after, int count) {
    for (int i = 0; i < count; ++i) after[i] = std::bit_cast<double>(signal_bits);
}

// A block that reads past an input's width finds this pattern where the next pointer would be, not
// another port's data.
void fill(const double** after, int count) {
    for (int i = 0; i < count; ++i) after[i] = reinterpret_cast<const double*>(pointer_bits);
}

// Compares bits, not doubles, since a NaN would not even equal itself. With a count of 0 there is
// nothing to check and the answer is true.
bool intact(const double* after, int count) {
    for (int i = 0; i < count; ++i)
        if (std::bit_cast<std::uint64_t>(after[i]) != signal_bits) return false;
    return true;
}

bool intact(const double* const* after, int count) {
    for (int i = 0; i < count; ++i)
        if (reinterpret_cast<std::uintptr_t>(after[i]) != pointer_bits) return false;
    return true;
}

}  // namespace guard

// ---- Declarations ----------------------------------------------------------

bool Declarations::complete() const {
    // Setting a port count resets that side's widths to 0, so a width of 0 here means one not
    // declared yet. A declared count of 0 ports passes. The sample time itself is not asked for,
    // as it comes in the next method.
    if (!input_ports || !output_ports || !sample_times || !options) return false;
    for (int w : input_widths)
        if (w <= 0) return false;
    for (int w : output_widths)
        if (w <= 0) return false;
    return true;
}

// ---- Block: the host operations --------------------------------------------

struct Block::Host {
    // The constructor stores the Block's address in the record, and place() copies it along, so
    // this works from the setup record and from placed ones.
    static Block& of(SimStruct* S) { return *static_cast<Block*>(S->host); }
    static Declarations& declared(SimStruct* S) { return of(S).declared_; }
    // Whether the block's calls are logged: their arguments are made text
    // only then, as a model of many blocks logs none.
    static bool logging(SimStruct* S) { return of(S).settings_.log_calls; }
    // "operation(argument, ...)", and " -> result" when it answers one: made
    // in one allocation, as a tool that logs calls logs a dozen a block.
    static void log(SimStruct* S, std::string_view operation, std::initializer_list<std::string_view> arguments = {},
                    std::string_view result = {}) {
        // An upper bound: 2 for the parentheses, 4 for the arrow, 2 for a separator per argument,
        // though the first needs none. "ssSetInputPortWidth(0, 8)" reserves 19 + 2 + 3 + 3 = 27
        // and uses 25.
        std::size_t size = operation.size() + 2 + (result.empty() ? 0 : result.size() + 4);
        for (const auto a : arguments) size += a.size() + 2;
        std::string call;
        call.reserve(size);
        call += operation;
        call += '(';
        for (const auto a : arguments) {
            if (call.back() != '(') call += ", ";
            call += a;
        }
        call += ')';
        if (!result.empty()) {
            call += " -> ";
            call += result;
        }
        auto& calls = declared(S).calls;
        if (calls.empty()) calls.reserve(16);
        calls.push_back(std::move(call));
    }

    // A host rule broken by the block: the first one is kept as its error.
    static void broken(SimStruct* S, const std::string& rule) {
        // Nothing is thrown here, because the caller is the block's own code: the operation
        // returns to it, and Block::call() throws the kept text once the method is over.
        if (of(S).error_.empty()) of(S).error_ = rule;
    }
    // The step data is laid out from the declared counts and widths as soon as ready_ is set, so a
    // later change would no longer fit it.
    static bool sizes_phase(SimStruct* S, const char* op) {
        if (!of(S).ready_) return true;
        broken(S, std::string(op) + " called after mdlInitializeSizes");
        return false;
    }
    // Without a declared count every port is refused, so a block must set the count before any
    // port's properties. With a count of 2, ports 0 and 1 pass.
    static bool port_ok(SimStruct* S, const char* op, const std::optional<int>& count, int_T port) {
        if (count && port >= 0 && port < *count) return true;
        broken(S, std::string(op) + ": no port " + std::to_string(port));
        return false;
    }
    // Refusing widths below 1 keeps 0 free to mean "not declared" in complete().
    static bool width_ok(SimStruct* S, const char* op, int_T width) {
        if (width >= 1 && width <= of(S).settings_.limits.max_port_width) return true;
        broken(S, std::string(op) + ": width " + std::to_string(width) + " is not allowed");
        return false;
    }

    static void set_num_sfcn_params(SimStruct* S, int_T n) {
        if (logging(S)) log(S, "ssSetNumSFcnParams", {Decimal(n)});
        declared(S).expected_parameters = n;
    }
    static int_T get_sfcn_params_count(SimStruct* S) {
        const int_T n = of(S).settings_.dialog_parameters;
        if (logging(S)) log(S, "ssGetSFcnParamsCount", {}, Decimal(n));
        return n;
    }
    // A count outside the limits is answered with 0 and keeps no error, so the block has to act on
    // the answer. The declarations stay as they were, and if they remain incomplete,
    // initialize_sample_times() refuses to go on.
    static int_T set_num_input_ports(SimStruct* S, int_T n) {
        const bool accept = sizes_phase(S, "ssSetNumInputPorts") && n >= 0 && n <= of(S).settings_.limits.max_input_ports;
        if (logging(S)) log(S, "ssSetNumInputPorts", {Decimal(n)}, accept ? "1" : "0");
        if (!accept) return 0;
        declared(S).input_ports = n;
        // One entry per port, all reset: setting the count again discards widths and feedthrough
        // declared before.
        declared(S).input_widths.assign(static_cast<std::size_t>(n), 0);
        declared(S).input_feedthrough.assign(static_cast<std::size_t>(n), false);
        return 1;
    }
    static void set_input_port_width(SimStruct* S, int_T p, int_T w) {
        if (logging(S)) log(S, "ssSetInputPortWidth", {Decimal(p), Decimal(w)});
        // The checks stop at the first that fails, which has then kept its error; the index is
        // used only after port_ok() has accepted it.
        if (sizes_phase(S, "ssSetInputPortWidth") && port_ok(S, "ssSetInputPortWidth", declared(S).input_ports, p) &&
            width_ok(S, "ssSetInputPortWidth", w))
            declared(S).input_widths[static_cast<std::size_t>(p)] = w;
    }
    static void set_input_port_direct_feedthrough(SimStruct* S, int_T p, int_T f) {
        if (logging(S)) log(S, "ssSetInputPortDirectFeedThrough", {Decimal(p), Decimal(f)});
        if (sizes_phase(S, "ssSetInputPortDirectFeedThrough") &&
            port_ok(S, "ssSetInputPortDirectFeedThrough", declared(S).input_ports, p))
            declared(S).input_feedthrough[static_cast<std::size_t>(p)] = f != 0;
    }
    static int_T set_num_output_ports(SimStruct* S, int_T n) {
        const bool accept =
            sizes_phase(S, "ssSetNumOutputPorts") && n >= 0 && n <= of(S).settings_.limits.max_output_ports;
        if (logging(S)) log(S, "ssSetNumOutputPorts", {Decimal(n)}, accept ? "1" : "0");
        if (!accept) return 0;
        declared(S).output_ports = n;
        declared(S).output_widths.assign(static_cast<std::size_t>(n), 0);
        return 1;
    }
    static void set_output_port_width(SimStruct* S, int_T p, int_T w) {
        if (logging(S)) log(S, "ssSetOutputPortWidth", {Decimal(p), Decimal(w)});
        if (sizes_phase(S, "ssSetOutputPortWidth") && port_ok(S, "ssSetOutputPortWidth", declared(S).output_ports, p) &&
            width_ok(S, "ssSetOutputPortWidth", w))
            declared(S).output_widths[static_cast<std::size_t>(p)] = w;
    }
    static void set_num_sample_times(SimStruct* S, int_T n) {
        if (logging(S)) log(S, "ssSetNumSampleTimes", {Decimal(n)});
        // The count is stored even when refused; the kept error still makes call() throw when the
        // method returns.
        if (n != 1) broken(S, "ssSetNumSampleTimes: this host runs blocks with exactly one sample time");
        declared(S).sample_times = n;
    }
    static void set_options(SimStruct* S, uint_T o) {
        if (logging(S)) log(S, "ssSetOptions", {HexWord(o)});
        declared(S).options = o;
    }
    static void set_sample_time(SimStruct* S, int_T i, real_T t) {
        if (logging(S)) log(S, "ssSetSampleTime", {Decimal(i), number(t)});
        // Written as !(t > 0.0) so that a NaN period is refused along with zero and negative ones.
        if (i != 0) broken(S, "ssSetSampleTime: no sample time " + std::to_string(i));
        else if (!(t > 0.0)) broken(S, "ssSetSampleTime: the period must be positive");
        else declared(S).sample_time = t;
    }
    static void set_offset_time(SimStruct* S, int_T i, real_T t) {
        if (logging(S)) log(S, "ssSetOffsetTime", {Decimal(i), number(t)});
        if (i != 0) broken(S, "ssSetOffsetTime: no sample time " + std::to_string(i));
        else declared(S).offset_time = t;
    }
    // Sample-time inheritance under model reference is the real host's
    // matter; this host only logs the call.
    static void set_default_inheritance(SimStruct* S) {
        if (logging(S)) log(S, "ssSetModelReferenceSampleTimeDefaultInheritance");
    }
    static void set_error_status(SimStruct* S, const char* message) {
        // Outside the sizes and sample-time methods the log stays untouched,
        // so a step never allocates on the normal path.
        broken(S, message != nullptr ? message : "error without a message");
        // Marks in the step's OutputsCall that an error waits in error_. Before the first
        // placement there is no such call, and error_ alone carries it.
        if (of(S).outputs_call_ != nullptr) of(S).outputs_call_->raised = true;
    }

    // Filled by position, so the order must follow the members of tarn_sim_host_ops. Several
    // operations share a signature, such as the two that set port widths, and a swap of those
    // would still compile.
    static constexpr tarn_sim_host_ops ops{
        set_num_sfcn_params,  get_sfcn_params_count, set_num_input_ports,  set_input_port_width,
        set_input_port_direct_feedthrough,           set_num_output_ports, set_output_port_width,
        set_num_sample_times, set_options,           set_sample_time,      set_offset_time,
        set_default_inheritance, set_error_status,
    };
};

// ---- Block -----------------------------------------------------------------

Block::Block(std::string instance_name, std::shared_ptr<const Deliverable> deliverable, BlockSettings settings)
    : instance_name_(std::move(instance_name)), deliverable_(std::move(deliverable)), settings_(settings) {
    setup_record_.ops = &Host::ops;
    // The block's code finds its way back through this pointer, so a Block must stay at the
    // address where it was built.
    setup_record_.host = this;
    setup_record_.block_name = deliverable_->name().c_str();
    locate({});
}

void Block::locate(const std::string& where) {
    // The prefix is joined as it stands and must bring its own separator. The text is made ahead
    // so that call() only has to store a pointer to it; it must not be rebuilt while a method
    // runs.
    name_in_faults_ = where + "block '" + instance_name_ + "' (" + deliverable_->name() + ")";
}

Block::~Block() = default;

void Block::fail(std::string message) {
    throw Error("block '" + instance_name_ + "' (" + deliverable_->name() + "): " + message);
}

namespace {

// Returns string literals, so the pointer kept in fault::scene stays valid after the call.
const char* method_name(tarn_sim_method method) {
    switch (method) {
        case TARN_SIM_INITIALIZE_SIZES: return "mdlInitializeSizes";
        case TARN_SIM_INITIALIZE_SAMPLE_TIMES: return "mdlInitializeSampleTimes";
        case TARN_SIM_OUTPUTS: return "mdlOutputs";
        case TARN_SIM_TERMINATE: return "mdlTerminate";
    }
    // Reached only by a value outside the cases; without a default label, compilers can warn when
    // a new method is left out of the switch.
    return "a method";
}

}  // namespace

namespace fault {
// Names the method and block being run; call() sets both before entering the block's code and
// resets block to null afterwards.
Scene scene;
}

void Block::call(tarn_sim_method method, int tid) {
    fault::scene.method.store(method_name(method), std::memory_order_relaxed);
    fault::scene.block.store(name_in_faults_.c_str(), std::memory_order_relaxed);
    deliverable_->call(method, record_, tid);
    fault::scene.block.store(nullptr, std::memory_order_relaxed);
    // The exchange empties error_ before the throw, and raised is cleared with it, so a later call
    // does not report this error again.
    if (!error_.empty()) {
        if (outputs_call_ != nullptr) outputs_call_->raised = false;
        fail(std::exchange(error_, {}));
    }
}

// Ends a failed step as call() would, without running a method. It uses outputs_call_ unchecked,
// so the block must have been placed.
void Block::outputs_failed() {
    outputs_call_->raised = false;
    fail(std::exchange(error_, {}));
}

void Block::initialize_sizes() {
    if (sized_) fail("mdlInitializeSizes called twice");
    // Set before the call, so a first attempt that throws cannot be repeated either.
    sized_ = true;
    call(TARN_SIM_INITIALIZE_SIZES);
    // The block's code fills in this pointer during the call above; place() copies it into the
    // OutputsCall.
    if (record_->outputs == nullptr) fail("registered no mdlOutputs: it is not built with this host's interface source");
    // Incomplete declarations are no error yet: the block stays without step data, and the methods
    // that need it refuse to run.
    if (declared_.complete()) make_buffers();
}

void Block::initialize_sample_times() {
    if (!ready_) fail("mdlInitializeSampleTimes before complete declarations");
    call(TARN_SIM_INITIALIZE_SAMPLE_TIMES);
    // A refused period or offset has already thrown in call(); this catches a block that never set
    // one of them.
    if (!declared_.sample_time || !declared_.offset_time) fail("declared no sample time");
}

// The step data, in the order a step reads it: the ready call, the record,
// the table of input ports and each port's signal pointers, the table of
// output ports and each port's buffer; guards after each pointer array and
// buffer.
static_assert(alignof(OutputsCall) <= 8 && alignof(SimStruct) <= 8 && sizeof(OutputsCall) % 8 == 0 &&
              sizeof(SimStruct) % 8 == 0);

// Must agree with what place() uses, or the last arrays would run past the memory. With 8-byte
// pointers, one input of width 8, one output of width 2 and 1 guard, it is 16 for the tables, 72
// for pointers and 24 for doubles: 112 bytes besides the OutputsCall and SimStruct.
std::size_t Block::step_bytes(int guards) const {
    return sizeof(OutputsCall) + record_bytes(guards) + output_bytes(guards);
}

std::size_t Block::record_bytes(int guards) const {
    const auto g = static_cast<std::size_t>(guards);
    // Both port tables count here, the output table too; only the output buffers lie outside the
    // record's part.
    std::size_t bytes =
        sizeof(SimStruct) + sizeof(void*) * (declared_.input_widths.size() + declared_.output_widths.size());
    for (int w : declared_.input_widths) bytes += sizeof(const double*) * (static_cast<std::size_t>(w) + g);
    return bytes;
}

std::size_t Block::output_bytes(int guards) const {
    std::size_t bytes = 0;
    for (int w : declared_.output_widths)
        bytes += sizeof(double) * (static_cast<std::size_t>(w) + static_cast<std::size_t>(guards));
    return bytes;
}

// Lays the three parts out back to back in step_bytes(guards) bytes from at, and returns the first
// byte after them, where another block's data can start.
std::byte* Block::place(std::byte* at, int guards) {
    std::byte* const record = at + sizeof(OutputsCall);
    std::byte* const outputs = record + record_bytes(guards);
    place(Places{at, record, outputs}, guards);
    return outputs + output_bytes(guards);
}

// The three parts may lie in separate memory, which the Block does not own and which must outlive
// its use. They must not overlap the current step data, as sources and output values are copied
// from there.
void Block::place(const Places& at, int guards) {
    if (!ready_) fail("placed before its sizes were declared");
    // The first place grounds the inputs to 0 and starts the outputs at 0.
    const bool first = outputs_call_ == nullptr;
    // Keeps the pointers to the old tables, which are still read below.
    const SimStruct old = *record_;
    auto* const call = ::new (at.call) OutputsCall();
    auto* const record = ::new (at.record) SimStruct(old);
    std::byte* next = reinterpret_cast<std::byte*>(record + 1);
    const auto take = [&](std::size_t bytes) {
        std::byte* here = next;
        next += bytes;
        return here;
    };

    const std::size_t inputs = declared_.input_widths.size();
    auto* const input_table = reinterpret_cast<const real_T* const**>(take(sizeof(void*) * inputs));
    for (std::size_t p = 0; p < inputs; ++p) {
        const auto width = static_cast<std::size_t>(declared_.input_widths[p]);
        const auto room = sizeof(const double*) * (width + static_cast<std::size_t>(guards));
        auto* const pointers = reinterpret_cast<const double**>(take(room));
        // A later placement carries over the sources that connect() set, so moving a block does
        // not disconnect it.
        for (std::size_t e = 0; e < width; ++e) pointers[e] = first ? &ground : old.input_signal_ptrs[p][e];
        guard::fill(pointers + width, guards);
        input_table[p] = pointers;
    }
    const std::size_t outputs = declared_.output_widths.size();
    auto* const output_table = reinterpret_cast<real_T**>(take(sizeof(void*) * outputs));
    // The record's part is used up by now; from here take() hands out the output buffers' part.
    next = at.outputs;
    for (std::size_t p = 0; p < outputs; ++p) {
        const auto width = static_cast<std::size_t>(declared_.output_widths[p]);
        const auto room = sizeof(double) * (width + static_cast<std::size_t>(guards));
        auto* const buffer = reinterpret_cast<double*>(take(room));
        // The last output values move along, so a reader between steps sees no change.
        if (first) std::fill_n(buffer, width, 0.0);
        else std::memcpy(buffer, old.output_signals[p], sizeof(double) * width);
        guard::fill(buffer + width, guards);
        output_table[p] = buffer;
    }
    record->input_signal_ptrs = input_table;
    record->output_signals = output_table;
    call->method = record->outputs;
    call->record = record;

    record_ = record;
    outputs_call_ = call;
    guards_ = guards;
    // Comes last, because the old arrays read above may lie in this memory. Spans from output()
    // and inputs connected to the old buffers do not follow the move and must be taken or
    // connected again.
    own_data_.reset();
}

// The first step data, in the block's own memory.
void Block::make_buffers() {
    // Set before place(), which refuses to run without it.
    ready_ = true;
    auto data = std::make_unique<std::byte[]>(step_bytes());
    place(data.get());
    // Handed over only now, since place() ends by releasing own_data_ and would free the very
    // memory it had just filled.
    own_data_ = std::move(data);
}

// Keeps the address, not the value: the block reads through it at each step, so the source must
// stay in place until connected anew.
void Block::connect(int port, int element, const double* source) {
    if (!ready_) fail("connected before its sizes were declared");
    if (port < 0 || static_cast<std::size_t>(port) >= declared_.input_widths.size())
        fail("has no input port " + std::to_string(port));
    if (element < 0 || element >= declared_.input_widths[static_cast<std::size_t>(port)])
        fail("input port " + std::to_string(port) + " has no element " + std::to_string(element));
    // The table is const for the block's sake only; the pointers lie in writable memory that
    // place() filled, so the cast is allowed.
    const_cast<const double**>(record_->input_signal_ptrs[port])[element] = source;
}

// Covers the declared width without the guards, and holds until the next placement.
std::span<double> Block::output(int port) {
    if (!ready_ || port < 0 || static_cast<std::size_t>(port) >= declared_.output_widths.size())
        fail("has no output port " + std::to_string(port));
    const auto width = static_cast<std::size_t>(declared_.output_widths[static_cast<std::size_t>(port)]);
    return {record_->output_signals[port], width};
}

std::span<const double> Block::output(int port) const { return const_cast<Block*>(this)->output(port); }

// Gives the addresses of the signals, not their values: element e of port p is *input(p)[e].
std::span<const double* const> Block::input(int port) const {
    if (!ready_ || port < 0 || static_cast<std::size_t>(port) >= declared_.input_widths.size())
        const_cast<Block*>(this)->fail("has no input port " + std::to_string(port));
    const auto width = static_cast<std::size_t>(declared_.input_widths[static_cast<std::size_t>(port)]);
    return {record_->input_signal_ptrs[port], width};
}

bool Block::output_guard_intact(int port) const {
    const auto out = output(port);
    // The guards start right behind the last declared element.
    return guard::intact(out.data() + out.size(), guards_);
}

// Names the first port whose guards have changed, outputs before inputs, as in "past output port 1
// (width 8)". An empty text means no guard has changed, or that none were placed.
std::string Block::overrun() const {
    if (guards_ == 0) return {};
    const auto at = [](const char* what, std::size_t port, int width) {
        return std::string(what) + " port " + std::to_string(port) + " (width " + std::to_string(width) + ")";
    };
    for (std::size_t p = 0; p < declared_.output_widths.size(); ++p)
        if (!output_guard_intact(static_cast<int>(p))) return at("past output", p, declared_.output_widths[p]);
    for (std::size_t p = 0; p < declared_.input_widths.size(); ++p) {
        const auto pointers = input(static_cast<int>(p));
        if (!guard::intact(pointers.data() + pointers.size(), guards_))
            return at("past the signal pointers of input", p, declared_.input_widths[p]);
    }
    return {};
}

void Block::outputs(int tid) {
    if (!ready_) fail("mdlOutputs before complete declarations");
    call(TARN_SIM_OUTPUTS, tid);
}

void Block::terminate() {
    // A block that never got its step data is passed over silently, so cleaning up after a failed
    // start does not throw for that reason.
    if (ready_) call(TARN_SIM_TERMINATE);
}

}  // namespace tarn::sim
