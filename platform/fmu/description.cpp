// modelDescription.xml into a table of variables, read with pugixml. What
// tarn needs is checked here, with the line of each fault: the version, the
// co-simulation interface, every variable's name, value reference, type,
// causality and variability, and an FMI 3.0 array's dimensions.
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string>

#include "tarn/fmu.h"
#include "tarn/quote.h"

namespace tarn::fmu {

using text::quote;

DescriptionError::DescriptionError(std::size_t line, const std::string& message)
    : std::runtime_error(message), line_(line) {}

namespace {

struct TypeEntry {
    Type type;
    const char* fmi2;  // the element's name in each version; null where it has none
    // Set in every entry: read_fmi3 compares it without a null check, and type_name falls back on
    // it, so a new type needs a name here.
    const char* fmi3;
};

// The one list of the types and their names.
constexpr TypeEntry types[] = {
    {Type::float32, nullptr, "Float32"},   {Type::float64, "Real", "Float64"},
    {Type::int8, nullptr, "Int8"},         {Type::uint8, nullptr, "UInt8"},
    {Type::int16, nullptr, "Int16"},       {Type::uint16, nullptr, "UInt16"},
    {Type::int32, "Integer", "Int32"},     {Type::uint32, nullptr, "UInt32"},
    {Type::int64, nullptr, "Int64"},       {Type::uint64, nullptr, "UInt64"},
    {Type::boolean, "Boolean", "Boolean"}, {Type::enumeration, "Enumeration", "Enumeration"},
    {Type::string, "String", "String"},    {Type::binary, nullptr, "Binary"},
    {Type::clock, nullptr, "Clock"},
};

// Matched exactly, case included, when reading, and searched the other way by causality_name, so
// messages use the spelling of the XML.
constexpr std::pair<Causality, const char*> causalities[] = {
    {Causality::parameter, "parameter"}, {Causality::calculated_parameter, "calculatedParameter"},
    {Causality::structural_parameter, "structuralParameter"}, {Causality::input, "input"},
    {Causality::output, "output"}, {Causality::local, "local"}, {Causality::independent, "independent"},
};

constexpr std::pair<Variability, const char*> variabilities[] = {
    {Variability::constant, "constant"}, {Variability::fixed, "fixed"}, {Variability::tunable, "tunable"},
    {Variability::discrete, "discrete"}, {Variability::continuous, "continuous"},
};

// Lines of the text, counted once, for the offsets pugixml gives.
class Lines {
public:
    // Scanning forward leaves the newline offsets in ascending order, which the binary search in
    // of() depends on.
    explicit Lines(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') ends_.push_back(i);
    }
    std::size_t of(std::ptrdiff_t offset) const {
        // pugixml answers a negative offset when it cannot place a node.
        if (offset < 0) return 0;
        return static_cast<std::size_t>(
                   std::lower_bound(ends_.begin(), ends_.end(), static_cast<std::size_t>(offset)) - ends_.begin()) +
               1;
    }
    std::size_t of(const pugi::xml_node& node) const { return of(node.offset_debug()); }

private:
    std::vector<std::size_t> ends_;
};

// Accepts the text only when all of it is one number in Number's range. For std::uint32_t, "12"
// gives 12, while "", " 12", "12x", "-1" and "4294967296" give nothing.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Whitespace-separated items of an attribute (an array's start values).
std::vector<std::string_view> items(std::string_view text) {
    // The items are views into text, so the caller must keep that text alive while using them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
        const std::size_t start = i;
        while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) == std::string_view::npos) ++i;
        // Trailing whitespace leaves i at start after both loops, and no empty item is added: " 1
        // 2 " gives two items.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Turns one parsed document into a Description, or throws at the first fault. units_ fills up
// during read() and is not cleared, so each document needs its own Reader.
class Reader {
public:
    // Must be the same text pugixml parsed, because node offsets are looked up in it.
    explicit Reader(std::string_view xml) : lines_(xml) {}

    // Does not return, so the code after a failed check may rely on what was checked, such as
    // dereferencing an optional.
    [[noreturn]] void fail(const pugi::xml_node& node, const std::string& message) const {
        throw DescriptionError(node ? lines_.of(node) : 0, message);
    }

    // The steps build on each other: the version decides how the rest is read, units come before
    // the variables that look them up, and dimensions and the index need the complete variable
    // list.
    Description read(const pugi::xml_document& doc) {
        const pugi::xml_node root = doc.child("fmiModelDescription");
        if (!root) fail(doc.first_child(), "the root element is not fmiModelDescription");
        Description d;
        d.fmi_version = root.attribute("fmiVersion").value();
        const std::string_view v = d.fmi_version;
        // The dot in the prefix matters: "2.0.3" is taken as 2.0, but "2.01" and "3.0-beta" are
        // refused as unsupported.
        if (v == "2.0" || v.starts_with("2.0."))
            d.version = Version::fmi2;
        else if (v == "3.0" || v.starts_with("3.0."))
            d.version = Version::fmi3;
        else if (v.empty())
            fail(root, "fmiModelDescription has no fmiVersion");
        else
            fail(root, "FMI version " + quote(v) + " is not supported: tarn runs FMI 2.0 and 3.0 co-simulation FMUs");
        d.model_name = root.attribute("modelName").value();
        // An absent attribute reads as an empty string in pugixml, so a missing model name or
        // token is not reported here.
        d.token = root.attribute(d.version == Version::fmi2 ? "guid" : "instantiationToken").value();

        const pugi::xml_node cs = root.child("CoSimulation");
        if (!cs) {
            // Names what the FMU has instead, for example "(it offers model exchange and scheduled
            // execution only)"; with neither element the parenthesis is left out.
            std::string offers;
            if (root.child("ModelExchange")) offers = "model exchange";
            if (root.child("ScheduledExecution")) offers += (offers.empty() ? "" : " and ") + std::string("scheduled execution");
            fail(root, "the FMU has no co-simulation interface" +
                           (offers.empty() ? std::string() : " (it offers " + offers + " only)"));
        }
        d.model_identifier = cs.attribute("modelIdentifier").value();
        // The allowed characters keep path separators and dots out of the name. A missing
        // attribute reads as empty and fails here too.
        if (!valid_identifier(d.model_identifier))
            fail(cs, "CoSimulation's modelIdentifier " + quote(d.model_identifier) +
                         " is no file name: letters, digits and underscores, not starting with a digit");

        read_units(root, d.version);
        // Without a ModelVariables element this is a null node whose child loops run zero times,
        // giving a description with no variables.
        const pugi::xml_node list = root.child("ModelVariables");
        if (d.version == Version::fmi2) {
            for (const pugi::xml_node sv : list.children("ScalarVariable")) d.variables.push_back(read_fmi2(sv));
        } else {
            for (const pugi::xml_node node : list.children()) {
                // In 3.0 each element is itself a variable, named by its type. resolve_dimensions
                // repeats this test to pair elements with variables, so the two must stay alike.
                if (node.type() != pugi::node_element) continue;
                d.variables.push_back(read_fmi3(node));
            }
        }
        // Runs after the whole list is read because a dimension may refer to a variable declared
        // further down.
        resolve_dimensions(d, list);
        index(d);
        return d;
    }

private:
    static bool valid_identifier(std::string_view id) {
        if (id.empty() || (id[0] >= '0' && id[0] <= '9')) return false;
        return std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    }

    // Units of the declared types: SimpleType/Real (2.0), Float32Type and
    // Float64Type (3.0).
    void read_units(const pugi::xml_node& root, Version version) {
        for (const pugi::xml_node t : root.child("TypeDefinitions").children()) {
            if (version == Version::fmi2) {
                // Only a Real inside a SimpleType contributes a unit; other declared types are
                // passed over.
                if (std::string_view(t.name()) != "SimpleType") continue;
                if (const pugi::xml_node real = t.child("Real"))
                    units_[t.attribute("name").value()] = real.attribute("unit").value();
            } else if (std::string_view(t.name()) == "Float64Type" || std::string_view(t.name()) == "Float32Type") {
                // A type declared without a unit is stored with an empty one, which unit_of
                // answers just as it does an unknown type. A repeated name keeps the last unit.
                units_[t.attribute("name").value()] = t.attribute("unit").value();
            }
        }
    }

    // Reads what both versions write as attributes of the variable's own element. An absent
    // causality or variability leaves the field at its default, and the callers then settle the
    // variability their version implies. The type is left to them as well.
    void common(Variable& var, const pugi::xml_node& node) {
        // Kept in the variable because index() reports duplicates when the node is no longer at
        // hand.
        var.line = lines_.of(node);
        const pugi::xml_attribute name = node.attribute("name");
        if (!name || *name.value() == 0) fail(node, "a variable has no name");
        var.name = name.value();
        // A missing valueReference reads as an empty string, fails to parse and gets the same
        // message as a malformed one.
        const auto ref = parse_number<std::uint32_t>(node.attribute("valueReference").value());
        if (!ref)
            fail(node, "variable " + quote(var.name) + ": valueReference " +
                           quote(node.attribute("valueReference").value()) + " is no number from 0 to 4294967295");
        var.value_reference = *ref;
        var.description = node.attribute("description").value();
        if (const pugi::xml_attribute c = node.attribute("causality")) {
            const auto* found = std::find_if(std::begin(causalities), std::end(causalities),
                                             [&](const auto& e) { return std::string_view(e.second) == c.value(); });
            if (found == std::end(causalities)) fail(node, "variable " + quote(var.name) + ": unknown causality " + quote(c.value()));
            var.causality = found->first;
        }
        if (const pugi::xml_attribute v = node.attribute("variability")) {
            const auto* found = std::find_if(std::begin(variabilities), std::end(variabilities),
                                             [&](const auto& e) { return std::string_view(e.second) == v.value(); });
            if (found == std::end(variabilities))
                fail(node, "variable " + quote(var.name) + ": unknown variability " + quote(v.value()));
            var.variability = found->first;
        }
    }

    // In 2.0 the type is a child element of ScalarVariable, and that child also carries the start
    // value, unit and declared type.
    Variable read_fmi2(const pugi::xml_node& sv) {
        Variable var;
        common(var, sv);
        // Stays null until a type element is found, so it serves both to detect a second type and
        // to detect none.
        pugi::xml_node typed;
        for (const pugi::xml_node child : sv.children()) {
            if (child.type() != pugi::node_element) continue;
            const auto* found = std::find_if(std::begin(types), std::end(types), [&](const TypeEntry& e) {
                // The null test must come first: a string_view cannot be made from the null name
                // of a type that 2.0 lacks.
                return e.fmi2 != nullptr && std::string_view(e.fmi2) == child.name();
            });
            if (found == std::end(types)) continue;  // Annotations and the like
            if (typed) fail(child, "variable " + quote(var.name) + " has more than one type");
            typed = child;
            var.type = found->type;
        }
        if (!typed) fail(sv, "variable " + quote(var.name) + " has no type (Real, Integer, Boolean, String or Enumeration)");
        // Must follow common(), which sets only a variability that is written out. A Real without
        // one keeps the default of Variable.
        if (!sv.attribute("variability") && var.type != Type::float64) var.variability = Variability::discrete;
        // Set only when the attribute exists, so an empty start value stays distinct from no start
        // value.
        if (const pugi::xml_attribute start = typed.attribute("start")) var.start = start.value();
        if (var.type == Type::float64) {
            var.unit = typed.attribute("unit").value();
            // The variable's own unit wins; the declared type's is used only when it has none.
            if (var.unit.empty()) var.unit = unit_of(typed.attribute("declaredType").value());
        }
        return var;
    }

    Variable read_fmi3(const pugi::xml_node& node) {
        const auto* found = std::find_if(std::begin(types), std::end(types),
                                         [&](const TypeEntry& e) { return std::string_view(e.fmi3) == node.name(); });
        if (found == std::end(types)) fail(node, "unknown variable type " + quote(node.name()));
        Variable var;
        var.type = found->type;
        common(var, node);
        const bool is_float = var.type == Type::float32 || var.type == Type::float64;
        // Floats default to continuous and all other types to discrete; the attribute is tested
        // again because common() does not tell whether it found one.
        if (!node.attribute("variability")) var.variability = is_float ? Variability::continuous : Variability::discrete;
        if (var.type == Type::string) {
            // A string's start values are Start elements.
            std::string start;
            // Tells no Start element from one with an empty value, and keeps the separator off the
            // front. Joining loses the item boundaries: "a" and "b c" become "a b c", so
            // resolve_dimensions does not count string values.
            bool any = false;
            for (const pugi::xml_node s : node.children("Start")) {
                if (any) start += ' ';
                start += s.attribute("value").value();
                any = true;
            }
            if (any) var.start = start;
        } else if (const pugi::xml_attribute start = node.attribute("start")) {
            var.start = start.value();
        }
        if (is_float) {
            var.unit = node.attribute("unit").value();
            if (var.unit.empty()) var.unit = unit_of(node.attribute("declaredType").value());
        }
        return var;
    }

    // An undeclared or empty type name is no error; it gives an empty unit.
    std::string unit_of(const std::string& declared_type) const {
        const auto it = units_.find(declared_type);
        return it != units_.end() ? it->second : std::string();
    }

    // FMI 3.0 arrays: each Dimension a fixed size (start) or the start value
    // of a structural parameter (valueReference).
    void resolve_dimensions(Description& d, const pugi::xml_node& list) {
        if (d.version != Version::fmi3) return;
        // Advances once per element, in step with the loop in read() that created one variable per
        // element in the same order.
        std::size_t i = 0;
        for (const pugi::xml_node node : list.children()) {
            if (node.type() != pugi::node_element) continue;
            Variable& var = d.variables[i++];
            // A variable without Dimension elements keeps width 1; dimensions 2 and 3 give 6.
            std::uint64_t width = 1;
            for (const pugi::xml_node dim : node.children("Dimension")) {
                std::optional<std::uint64_t> size;
                if (const pugi::xml_attribute start = dim.attribute("start")) {
                    size = parse_number<std::uint64_t>(start.value());
                    if (!size) fail(dim, "variable " + quote(var.name) + ": dimension " + quote(start.value()) + " is no size");
                } else if (const pugi::xml_attribute ref = dim.attribute("valueReference")) {
                    // An unreadable reference matches no variable below and so ends in the same
                    // failure as an unknown one.
                    const auto r = parse_number<std::uint32_t>(ref.value());
                    const auto it = std::find_if(d.variables.begin(), d.variables.end(), [&](const Variable& v) {
                        return r && v.value_reference == *r;
                    });
                    if (it == d.variables.end() || !it->start)
                        fail(dim, "variable " + quote(var.name) + ": dimension's valueReference " + quote(ref.value()) +
                                      " names no variable with a start value");
                    size = parse_number<std::uint64_t>(*it->start);
                    if (!size)
                        fail(dim, "variable " + quote(var.name) + ": dimension's variable " + quote(it->name) +
                                      " starts at " + quote(*it->start) + ", no size");
                } else {
                    fail(dim, "variable " + quote(var.name) + ": a Dimension has neither start nor valueReference");
                }
                // Refusing 0 also keeps width above zero for the division in the next check.
                if (*size == 0) fail(dim, "variable " + quote(var.name) + " has a dimension of size 0");
                // Dividing the limit avoids a product that could overflow. With width 1024 the
                // quotient is 1024, so size 1024 is accepted and reaches exactly 1048576, while
                // 1025 is refused.
                if (*size > max_width / width) fail(dim, "variable " + quote(var.name) + " has more than " +
                                                              std::to_string(max_width) + " elements");
                width *= *size;
                var.dimensions.push_back(*size);
            }
            var.width = static_cast<std::size_t>(width);
            if (var.start && var.width > 1 && var.type != Type::string && var.type != Type::binary) {
                const auto n = items(*var.start).size();
                // One value may stand for all elements, or each has its own: width 6 takes 1 or 6
                // values. An empty start has none and is refused.
                if (n != 1 && n != var.width)
                    fail(node, "variable " + quote(var.name) + " has " + std::to_string(var.width) + " elements but " +
                                   std::to_string(n) + " start values");
            }
        }
    }

    // Sorts variables into lists of positions in d.variables, in document order, and refuses
    // duplicate names. Positions hold only while the variable list keeps its order.
    void index(Description& d) {
        // The keys are views of the variables' own names, so d.variables must not change while
        // this map is in use.
        std::map<std::string_view, std::size_t> names;
        for (std::size_t i = 0; i < d.variables.size(); ++i) {
            const Variable& v = d.variables[i];
            // emplace leaves an existing entry alone, so the message gives the line of the first
            // variable with that name.
            if (const auto [it, added] = names.emplace(v.name, i); !added)
                throw DescriptionError(v.line, "variable " + quote(v.name) + " appears twice (also at line " +
                                                   std::to_string(d.variables[it->second].line) + ")");
            const bool port = is_port_type(v.type);
            // Inputs and outputs whose type cannot be a port go to unconnected together.
            if (v.causality == Causality::input) (port ? d.inputs : d.unconnected).push_back(i);
            if (v.causality == Causality::output) (port ? d.outputs : d.unconnected).push_back(i);
            // Structural and calculated parameters are not listed, nor is a parameter with any
            // other variability.
            if (v.causality == Causality::parameter &&
                (v.variability == Variability::fixed || v.variability == Variability::tunable))
                d.parameters.push_back(i);
        }
    }

    // Limits the elements of one variable, 1048576, not the sum over all variables.
    static constexpr std::uint64_t max_width = 1u << 20;

    Lines lines_;
    // Unit by declared type name, filled by read_units and read by unit_of.
    std::map<std::string, std::string, std::less<>> units_;
};

}  // namespace

std::string_view type_name(Version version, Type type) {
    for (const TypeEntry& e : types)
        if (e.type == type) {
            const char* name = version == Version::fmi2 ? e.fmi2 : e.fmi3;
            // A type that 2.0 lacks is given its 3.0 name, so int8 is "Int8" for either version.
            return name != nullptr ? name : e.fmi3;
        }
    return "?";
}

std::string_view causality_name(Causality causality) {
    for (const auto& [c, name] : causalities)
        if (c == causality) return name;
    return "?";
}

std::string_view variability_name(Variability variability) {
    for (const auto& [v, name] : variabilities)
        if (v == variability) return name;
    return "?";
}

// Decides in index() whether an input or output is listed as a port or as unconnected. Booleans
// and enumerations count as ports.
bool is_port_type(Type type) { return type != Type::string && type != Type::binary && type != Type::clock; }

// Searches in document order and answers null for an unknown name. The pointer is into variables,
// so changing that list can leave it dangling.
const Variable* Description::find(std::string_view name) const {
    for (const Variable& v : variables)
        if (v.name == name) return &v;
    return nullptr;
}

Description parse_description(std::string_view xml) {
    pugi::xml_document doc;
    // load_buffer parses its own copy and leaves xml unchanged, so the offsets can still be turned
    // into lines of it.
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    Reader reader(xml);
    if (!parsed) {
        // A parse failure gives an offset instead of a node, so the line is worked out here and
        // not through Reader::fail.
        throw DescriptionError(Lines(xml).of(parsed.offset),
                               std::string("it is not well-formed XML: ") + parsed.description());
    }
    return reader.read(doc);
}

}  // namespace tarn::fmu
