// Reading a model file: the one place that sees TOML. Everything here checks
// what the text says and throws ModelError at the line that says it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <iterator>
#include <optional>

// toml++ checks its parser's own invariants with assertions, which a debug
// build turns into aborts and a release build into assumptions for the
// optimiser. Malformed text breaks at least one of them (a header opening
// with "[[[") although the parser goes on to report it as a syntax error, so
// here they are nothing in every build.
#pragma push_macro("NDEBUG")
#undef NDEBUG
// Replaces every assertion with an expression that does nothing and leaves expr unevaluated. It
// has to stand before the include below, because toml++ falls back to its own definition when it
// finds none.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "tarn_sim/builtin.h"
#include "tarn_sim/model.h"

namespace tarn::sim {

// ---- ModelError -------------------------------------------------------------

namespace {

// Replaces each control byte with '?', so a newline quoted from the model cannot split an error
// message over two lines. The length stays the same. The cast to unsigned char matters where char
// is signed: without it the bytes of UTF-8 text from 0x80 up would compare as below 0x20 and be
// replaced too.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// A line of 0 or less means the error belongs to no particular line: ("m.toml", 12) gives
// "m.toml:12", ("m.toml", 0) gives "m.toml".
std::string where(const std::string& file, int line) {
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

}  // namespace

// The base class is built first and works on copies of file and message; only afterwards do the
// member initialisers move from them. Moving in the base initialiser would leave file_ and
// message_ with emptied strings.
ModelError::ModelError(std::string file, int line, std::string message)
    : Error(where(one_line(file), line) + ": " + one_line(message)),
      file_(one_line(std::move(file))),
      line_(line),
      message_(one_line(std::move(message))) {}

// ---- The step rule ----------------------------------------------------------

std::int64_t steps_for_stop_time(double stop_time) {
    // Steps lie 0.02 s apart and step 0 is at t = 0, so a run of max_steps steps has its last one
    // at (max_steps - 1) * 0.02. The bound also keeps the cast to an integer below in range.
    constexpr double max_stop_time = static_cast<double>(max_steps - 1) * 0.02;
    // Both comparisons are written negated so that NaN, which fails every comparison, is refused
    // with -1 as well.
    if (!(stop_time >= 0.0) || !(stop_time <= max_stop_time)) return -1;
    // The last step's k, with stop_time read as the decimal it was written as:
    // a quotient a few units in the last place below a whole number is that
    // number.
    double last = stop_time * 50.0;
    const double whole = std::ceil(last);
    // Example: 0.58 * 50 comes out as 28.999999999999996. The gap to 29 is about 3.6e-15, within
    // the tolerance of about 2.6e-14, so last becomes 29 and the run has 30 steps; plain floor
    // would give 29. A stop time of 0.05 gives 2.5, too far from 3, so it is floored to 2 and the
    // run has 3 steps, at 0, 0.02 and 0.04. A stop time of 0 gives one step.
    if (whole - last <= 4.0 * std::numeric_limits<double>::epsilon() * whole) last = whole;
    return static_cast<std::int64_t>(std::floor(last)) + 1;
}

// ---- TOML helpers -----------------------------------------------------------

struct Parameters::Source {
    // Refers to the block's parsed table without copying it, so it is valid only while that table
    // lives.
    const toml::table& table;
};

namespace {

// 2^53: up to this magnitude every integer has an exact double. The next one, 9007199254740993,
// would silently turn into 9007199254740992.
constexpr std::int64_t max_exact_integer = std::int64_t{1} << 53;

// The parser's line type is unsigned and can exceed int, so the value is clamped before the cast.
int line_of(const toml::source_region& source) {
    return static_cast<int>(std::min<toml::source_index>(source.begin.line, std::numeric_limits<int>::max()));
}
int line_of(const toml::node& node) { return line_of(node.source()); }

std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// A number as the model writes it: an integer exact as a double, or a float.
std::optional<double> number_of(const toml::node& node) {
    // Floats pass unchecked, including the inf and nan that TOML allows; a caller that needs a
    // finite or bounded value has to test for it.
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) {
        // nullopt stands for two cases, not a number and an integer too large. Callers tell them
        // apart with is_integer_out_of_range to word the message.
        if (i->get() > max_exact_integer || i->get() < -max_exact_integer) return std::nullopt;
        return static_cast<double>(i->get());
    }
    return std::nullopt;
}

bool is_integer_out_of_range(const toml::node& node) { return node.is_integer() && !number_of(node); }

// Stricter than block_name_ok: no hyphen, and no digit in first place. The casts to unsigned char
// are required, since the character functions are undefined for negative values other than EOF.
bool plain_identifier(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// A colon is never allowed in a block name; parse_source depends on that to split "block:port" at
// the first colon.
bool block_name_ok(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Reads the keys of one model file, failing at the right line.
class Reader {
public:
    // Keeps a reference, so the string must outlive the Reader and must not be changed or moved
    // from while it is in use.
    explicit Reader(const std::string& file) : file_(file) {}

    [[noreturn]] void fail(int line, const std::string& message) const { throw ModelError(file_, line, message); }

    // Throws for the first key found in neither list, in the table's iteration order, at the line
    // of the key itself. The message lists both sets, so a misspelt key shows what could have been
    // meant.
    void only_keys(const toml::table& table, std::span<const std::string_view> allowed,
                   std::span<const std::string_view> more, const std::string& what) const {
        for (auto&& [key, node] : table) {
            const auto k = key.str();
            if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) continue;
            if (std::find(more.begin(), more.end(), k) != more.end()) continue;
            std::string known;
            for (auto list : {allowed, more})
                for (auto a : list) known += (known.empty() ? "" : ", ") + std::string(a);
            fail(line_of(key.source()), "unknown key " + quote(k) + " in " + what + " (known: " + known + ")");
        }
    }

    const std::string& file() const { return file_; }

private:
    const std::string& file_;
};

// Splits "counter:2" into block "counter" and port 2; a plain "counter" leaves the port at its
// default. Only the form is checked here, not whether the block or the port exists, so an input
// may name a block that comes later in the file.
Source parse_source(const Reader& r, const std::string& block, std::size_t port, const toml::node& node) {
    const int line = line_of(node);
    const std::string what = "block " + quote(block) + ": input " + std::to_string(port);
    const auto* s = node.as_string();
    if (s == nullptr) r.fail(line, what + " must be a string, \"block\" or \"block:port\"");
    const std::string& text = s->get();
    Source src;
    src.text = text;
    src.line = line;
    const auto colon = text.find(':');
    // Without a colon, colon is npos and substr takes the whole text.
    src.block = text.substr(0, colon);
    if (!block_name_ok(src.block))
        r.fail(line, what + " is " + quote(text) + ", not \"block\" or \"block:port\"");
    if (colon != std::string::npos) {
        const std::string port_text = text.substr(colon + 1);
        // At most four digits keeps the value to 9999, so std::stoi below can neither overflow nor
        // fail. A second colon, as in "a:1:2", leaves "1:2" as the port text and is refused here.
        const bool digits = !port_text.empty() && port_text.size() <= 4 &&
                            std::all_of(port_text.begin(), port_text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) r.fail(line, what + " is " + quote(text) + ", not \"block\" or \"block:port\"");
        src.port = std::stoi(port_text);
    }
    return src;
}

// A boolean sets log_all and ends there; a list fills log_ports in the order written. Whether the
// block has those ports is not checked here.
void parse_log(const Reader& r, BlockSpec& b, const toml::node& node) {
    b.log_line = line_of(node);
    if (const auto* flag = node.as_boolean()) {
        b.log_all = flag->get();
        return;
    }
    const auto* ports = node.as_array();
    if (ports == nullptr)
        r.fail(b.log_line, "block " + quote(b.name) + ": log must be true, false or a list of output ports");
    for (const auto& p : *ports) {
        const auto* i = p.as_integer();
        // The limit of 9999 matches the four digits parse_source accepts, and it makes the cast to
        // int below lossless.
        if (i == nullptr || i->get() < 0 || i->get() > 9999)
            r.fail(line_of(p), "block " + quote(b.name) + ": log lists output ports, numbers from 0");
        const int port = static_cast<int>(i->get());
        if (std::find(b.log_ports.begin(), b.log_ports.end(), port) != b.log_ports.end())
            r.fail(line_of(p), "block " + quote(b.name) + ": log lists port " + std::to_string(port) + " twice");
        b.log_ports.push_back(port);
    }
}

constexpr std::string_view top_keys[] = {"stop_time", "steps", "atoms", "block"};
constexpr std::string_view common_block_keys[] = {"name", "type", "inputs", "log"};
// Allowed only where find_builtin knows no such type; a built-in type brings its own list of extra
// keys instead.
constexpr std::string_view deliverable_keys[] = {"parameters"};

// The order counts: the name is read first because the later messages quote it, then the type,
// because it decides which other keys are allowed. Unknown keys are refused before any of the
// remaining values are read.
BlockSpec parse_block(const Reader& r, const toml::table& t, const std::filesystem::path& directory) {
    BlockSpec b;
    b.line = line_of(t);
    // Stands in for a block without an inputs key, so that an error about its inputs still has a
    // line to point to.
    b.inputs_line = b.line;

    const auto* name = t.get("name");
    if (name == nullptr) r.fail(b.line, "a block without a name: every [[block]] needs name = \"...\"");
    if (!name->is_string()) r.fail(line_of(*name), "a block's name must be a string");
    b.name = name->as_string()->get();
    if (!block_name_ok(b.name))
        r.fail(line_of(*name), "block name " + quote(b.name) +
                                   " is not allowed: use 1 to 64 letters, digits, underscores and hyphens");

    const auto* type = t.get("type");
    if (type == nullptr) r.fail(b.line, "block " + quote(b.name) + " has no type");
    if (!type->is_string()) r.fail(line_of(*type), "block " + quote(b.name) + ": type must be a string");
    b.type = type->as_string()->get();
    b.type_line = line_of(*type);
    if (!plain_identifier(b.type))
        r.fail(b.type_line, "block " + quote(b.name) + ": type " + quote(b.type) +
                                " is not a plain identifier (a letter or underscore, then letters, digits, "
                                "underscores)");

    const BuiltinType* builtin = find_builtin(b.type);
    // Both branches of the conditional must have one type, hence the explicit span around the
    // array.
    r.only_keys(t, common_block_keys, builtin != nullptr ? builtin->keys : std::span<const std::string_view>(deliverable_keys),
                "block " + quote(b.name) + " (" + b.type + ")");

    if (const auto* inputs = t.get("inputs")) {
        b.inputs_line = line_of(*inputs);
        const auto* list = inputs->as_array();
        if (list == nullptr)
            r.fail(b.inputs_line, "block " + quote(b.name) + ": inputs must be a list of sources");
        // The position in the list is the input port's number, counted from 0.
        for (std::size_t i = 0; i < list->size(); ++i) b.inputs.push_back(parse_source(r, b.name, i, *list->get(i)));
    }
    if (const auto* log = t.get("log")) parse_log(r, b, *log);
    if (const auto* parameters = t.get("parameters")) {
        const auto* list = parameters->as_array();
        if (list == nullptr)
            r.fail(line_of(*parameters), "block " + quote(b.name) + ": parameters must be a list");
        // Only the number of parameters is kept, not their values. The cap at 1000 makes the cast
        // to int lossless.
        b.dialog_parameters = static_cast<int>(std::min<std::size_t>(list->size(), 1000));
    }
    if (builtin != nullptr) {
        // The source and the Parameters object live only for the make call, so a built-in has to
        // take copies of the values it needs later.
        const Parameters::Source source{t};
        const Parameters parameters(source, r.file(), b.name, b.line, directory);
        b.builtin = builtin->make(parameters);
    }
    return b;
}

// Adds one entry per key, with the key's line for later messages. A name given twice does not get
// this far: TOML forbids duplicate keys, so the parser has already refused it.
void parse_atoms(const Reader& r, Model& m, const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) r.fail(line_of(node), "atoms must be a table: [atoms] with name = references");
    for (auto&& [key, value] : *table) {
        const auto name = key.str();
        const int line = line_of(key.source());
        // Bytes from 0x80 up count as printable, which lets UTF-8 names through.
        const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
        });
        if (name.empty() || name.size() > 255 || !printable)
            r.fail(line, "atom " + quote(name) + ": a name has 1 to 255 printable characters");
        const auto* count = value.as_integer();
        if (count == nullptr || count->get() < 0 || count->get() > 65535)
            r.fail(line_of(value), "atom " + quote(name) + ": references must be a whole number from 0 to 65535");
        m.atoms.push_back({std::string(name), static_cast<int>(count->get()), line});
    }
}

}  // namespace

// ---- Parameters -------------------------------------------------------------

Parameters::Parameters(const Source& source, const std::string& file, const std::string& block, int line,
                       const std::filesystem::path& model_directory)
    : source_(source), file_(file), block_(block), line_(line), directory_(model_directory) {}

// Tests presence only; a value of the wrong type also counts as present.
bool Parameters::has(std::string_view key) const { return source_.table.get(key) != nullptr; }

// Points at the value when the key is there and at the block when it is missing. It must always
// throw, because the callers dereference the node or the optional straight after it.
void Parameters::fail(std::string_view key, const std::string& message) const {
    const auto* node = source_.table.get(key);
    throw ModelError(file_, node != nullptr ? line_of(*node) : line_, "block " + quote(block_) + ": " + message);
}

double Parameters::number(std::string_view key) const {
    const auto* node = source_.table.get(key);
    if (node == nullptr) fail(key, "needs " + quote(key));
    const auto v = number_of(*node);
    if (!v)
        fail(key, quote(key) + (is_integer_out_of_range(*node) ? " is an integer beyond 2^53, not exact as a double"
                                                                 : " must be a number"));
    return *v;
}

// The fallback covers a missing key only. A value that is present but wrong still fails instead of
// being replaced quietly.
double Parameters::number(std::string_view key, double fallback) const {
    return has(key) ? number(key) : fallback;
}

namespace {

// A signal from one node, or a message saying why it is none.
std::optional<std::vector<double>> signal_of(const toml::node& node, std::string& why) {
    // A bare number is a signal of width 1, so 5 and [5] give the same result.
    if (const auto v = number_of(node)) return std::vector<double>{*v};
    const auto* list = node.as_array();
    if (list == nullptr || list->empty()) {
        // why is written only on the paths that return nullopt. An integer beyond 2^53 arrives
        // here too, because number_of refused it above, and gets its own message.
        why = is_integer_out_of_range(node) ? "holds an integer beyond 2^53, not exact as a double"
                                            : "must be a number or a non-empty array of numbers";
        return std::nullopt;
    }
    // Checked before anything is reserved or read, so an oversized list costs nothing.
    if (list->size() > max_builtin_width) {
        why = "is wider than " + std::to_string(max_builtin_width) + " elements";
        return std::nullopt;
    }
    std::vector<double> out;
    out.reserve(list->size());
    for (const auto& element : *list) {
        const auto v = number_of(element);
        if (!v) {
            why = is_integer_out_of_range(element) ? "holds an integer beyond 2^53, not exact as a double"
                                                   : "must be a number or a non-empty array of numbers";
            return std::nullopt;
        }
        out.push_back(*v);
    }
    return out;
}

}  // namespace

std::vector<double> Parameters::signal(std::string_view key) const {
    const auto* node = source_.table.get(key);
    if (node == nullptr) fail(key, "needs " + quote(key));
    std::string why;
    auto s = signal_of(*node, why);
    if (!s) fail(key, quote(key) + " " + why);
    return std::move(*s);
}

// As with number, a present but invalid value fails; the fallback is moved out only when the key
// is missing.
std::vector<double> Parameters::signal(std::string_view key, std::vector<double> fallback) const {
    return has(key) ? signal(key) : std::move(fallback);
}

// Reads a list of signals that must all have the width of the first: [1, 2, 3] is three signals of
// width 1, [[1, 2], [3, 4]] two of width 2. [[1, 2], 3] fails at element 1 with width 1 against 2.
std::vector<std::vector<double>> Parameters::signals(std::string_view key) const {
    const auto* node = source_.table.get(key);
    if (node == nullptr) fail(key, "needs " + quote(key));
    const auto* list = node->as_array();
    if (list == nullptr || list->empty()) fail(key, quote(key) + " must be a non-empty array of values");
    std::vector<std::vector<double>> out;
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& element = *list->get(i);
        // Used in place of fail so that the error carries the line of the offending element, which
        // in a long list can be far from where the list starts. It always throws, and the
        // dereference of s below relies on that.
        const auto at = [&](const std::string& message) {
            throw ModelError(file_, line_of(element),
                             "block " + quote(block_) + ": " + quote(key) + " element " + std::to_string(i) + " " +
                                 message);
        };
        std::string why;
        auto s = signal_of(element, why);
        if (!s) at(why);
        if (!out.empty() && s->size() != out.front().size())
            at("has width " + std::to_string(s->size()) + "; the first has width " +
               std::to_string(out.front().size()));
        out.push_back(std::move(*s));
    }
    return out;
}

std::string Parameters::text(std::string_view key) const {
    const auto* node = source_.table.get(key);
    if (node == nullptr) fail(key, "needs " + quote(key));
    const auto* s = node->as_string();
    if (s == nullptr) fail(key, quote(key) + " must be a string");
    return s->get();
}

// ---- The model --------------------------------------------------------------

Model parse_model(std::string_view text, std::string file) {
    Model m;
    // Has to be set before the Reader is made, which keeps a reference to m.file, and before the
    // directory is derived from it. A bare file name gives an empty directory.
    m.file = std::move(file);
    m.directory = std::filesystem::path(m.file).parent_path();
    const Reader r(m.file);

    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Turns the parser's exception into a ModelError, so callers meet one error type with the
        // file and line in it.
        r.fail(line_of(e.source()), "TOML syntax: " + std::string(e.description()));
    }
    r.only_keys(root, top_keys, {}, "the model");

    const auto* steps = root.get("steps");
    const auto* stop_time = root.get("stop_time");
    // The later of the two lines is reported, being the one that made the pair contradictory.
    if (steps != nullptr && stop_time != nullptr)
        r.fail(std::max(line_of(*steps), line_of(*stop_time)), "give steps or stop_time, not both");
    if (steps != nullptr) {
        const auto* n = steps->as_integer();
        // Both ends are allowed. steps = 0 runs no step at all, unlike stop_time = 0, which runs
        // the one at t = 0.
        if (n == nullptr || n->get() < 0 || n->get() > max_steps)
            r.fail(line_of(*steps), "steps must be a whole number from 0 to " + std::to_string(max_steps));
        m.steps = n->get();
    } else if (stop_time != nullptr) {
        const auto t = number_of(*stop_time);
        // A value that is no number, a negative one, NaN and a time beyond the step limit all end
        // up as -1, so the single test below refuses them.
        m.steps = t ? steps_for_stop_time(*t) : -1;
        if (m.steps < 0) r.fail(line_of(*stop_time), "stop_time must be a number of seconds from 0 up");
    } else {
        r.fail(0, "the model gives neither steps nor stop_time: give one of them");
    }

    if (const auto* atoms = root.get("atoms")) parse_atoms(r, m, *atoms);

    const auto* blocks = root.get("block");
    // Rejects block = 5 or a list holding anything but tables; the loop below relies on this when
    // it dereferences as_table() without a check.
    if (blocks != nullptr && !blocks->is_array_of_tables())
        r.fail(line_of(*blocks), "block must be an array of tables: write each block under [[block]]");
    if (blocks == nullptr || blocks->as_array()->empty()) r.fail(0, "the model has no blocks");

    // Maps each block name to the line of the block that used it first, for the duplicate message.
    std::map<std::string, int, std::less<>> names;
    for (const auto& node : *blocks->as_array()) {
        BlockSpec b = parse_block(r, *node.as_table(), m.directory);
        // emplace leaves an existing entry alone, so it->second is still the first block's line
        // when the name is a repeat. This must come before b is moved into the model, since it
        // reads b.name and b.line.
        const auto [it, fresh] = names.emplace(b.name, b.line);
        if (!fresh)
            r.fail(line_of(*node.as_table()->get("name")),
                   "duplicate block name " + quote(b.name) + " (first at line " + std::to_string(it->second) + ")");
        m.blocks.push_back(std::move(b));
    }
    return m;
}

Model load_model(const std::filesystem::path& file) {
    std::error_code ec;
    // Tested first because on some platforms opening a directory as a stream succeeds and only
    // reading fails. The overloads taking ec keep filesystem errors from being thrown as a
    // different exception type.
    if (std::filesystem::is_directory(file, ec)) throw ModelError(file.string(), 0, "is a directory, not a model file");
    // Binary mode hands the parser the file's bytes as they are, without newline translation on
    // Windows.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ModelError(file.string(), 0,
                         std::filesystem::exists(file, ec) ? "cannot read the model file" : "no such model file");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw ModelError(file.string(), 0, "cannot read the model file");
    return parse_model(text, file.string());
}

}  // namespace tarn::sim
