// The CSV trace's strict reader.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <istream>
#include <iterator>
#include <sstream>

#include "tarn/quote.h"
#include "tarn_sim/csv_trace.h"

namespace tarn::sim {

namespace {

// Never returns, so the checks below need no else: code after a call to it can rely on the
// condition having held.
[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& message) {
    throw CsvTraceError(text::at_line(name, line, message));
}

std::string in_quotes(std::string_view s) { return text::quote(s); }

// A number as the trace writes it, nan, inf and -inf included.
bool parse_number(std::string_view text, double& out) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (*first == '+') return false;
    const auto [end, ec] = std::from_chars(first, last, out);
    // The whole field must be used up: "1.5" passes, while "1.5x" stops early and is refused, as
    // is a number out of a double's range.
    return ec == std::errc() && end == last;
}

// Always gives at least one field, so front() on the result is valid even for an empty line. Empty
// fields are kept: "a,,b" gives three and "a," gives two. The fields are views into the line's own
// bytes and must not outlive them.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = line.find(',', at);
        fields.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) return fields;
        at = comma + 1;
    }
}

}  // namespace

// Splits at the first colon: "gain:1[2]" gives block "gain" and port 1. Without a colon the whole
// name is the block; there, and where no port can be read after the colon, port stays -1. The
// block is a view into the name passed in.
ColumnName parse_column_name(std::string_view name) {
    ColumnName c{name, -1};
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return c;
    c.block = name.substr(0, colon);
    const std::string_view rest = name.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The end is tested before *end is read, since a port that closes the name leaves nothing to
    // look at. Text such as "1x" leaves the port at -1.
    if (ec == std::errc() && (end == rest.data() + rest.size() || *end == '[')) c.port = port;
    return c;
}

// The shortest digits that read back as the same double, without an exponent: 0.02 gives "0.02".
std::string seconds_text(double seconds) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed).ptr;
    return {text, end};
}

CsvTable read_csv_trace(std::istream& in, const std::string& name) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw CsvTraceError("cannot read " + name);
    if (text.empty()) fail(name, 0, "empty: a trace starts with its header line");

    CsvTable table;
    std::size_t at = 0;
    std::size_t line_number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool cut = end == std::string::npos;  // the last line lacks its newline
        if (cut) end = text.size();
        std::string_view line(text.data() + at, end - at);
        // After a cut line this lands one past the text's size, which ends the loop. A closing
        // newline leaves it exactly at the size, so no empty last line is seen.
        at = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto fields = split(line);

        if (line_number == 1) {
            if (fields.front() != "time")
                fail(name, 1, "the header must start with time, not " + in_quotes(fields.front()));
            for (std::size_t i = 1; i < fields.size(); ++i) {
                if (fields[i].empty()) fail(name, 1, "column " + std::to_string(i + 1) + " has no name");
                table.columns.emplace_back(fields[i]);
            }
            // One vector of values for each column, so values[c] belongs to columns[c].
            table.values.resize(table.columns.size());
            continue;
        }
        if (line.empty()) {
            // The loop runs only while bytes are left, so an empty cut line can only have been a
            // lone carriage return. It holds no data and is dropped without a note.
            if (cut) break;
            fail(name, line_number, "an empty line; every row holds the time and " +
                                        std::to_string(table.columns.size()) + " values");
        }
        // A row that does not hold up is an error, unless it is the last line
        // and cut short: a run ended in the middle of writing it.
        std::string problem;
        double t = 0;
        std::vector<double> row(table.columns.size());
        if (fields.size() != table.columns.size() + 1) {
            problem = "a row of " + std::to_string(fields.size()) + " fields; the header has " +
                      std::to_string(table.columns.size() + 1);
        } else if (!parse_number(fields[0], t) || !std::isfinite(t)) {
            problem = "time " + in_quotes(fields[0]) + " is not a number of seconds";
        } else if (!table.time.empty() && !(t > table.time.back())) {
            // An equal time is refused too: after 0.04, a second 0.04 does not come after it.
            problem = "time " + std::string(fields[0]) + " does not come after " + seconds_text(table.time.back());
        } else {
            // Stops at the first bad column, so the message names that one. Unlike the time, a
            // value may be nan or infinite.
            for (std::size_t c = 0; c < row.size() && problem.empty(); ++c)
                if (!parse_number(fields[c + 1], row[c]))
                    problem = "column " + in_quotes(table.columns[c]) + ": " + in_quotes(fields[c + 1]) +
                              " is not a number";
        }
        if (!problem.empty()) {
            if (!cut) fail(name, line_number, problem);
            table.notes.push_back(
                text::at_line(name, line_number, "the last line, cut short, is left out (" + problem + ")"));
            break;
        }
        // Stored only once the whole row has passed, which keeps the time and every column's
        // values at the same length.
        table.time.push_back(t);
        for (std::size_t c = 0; c < row.size(); ++c) table.values[c].push_back(row[c]);
    }
    return table;
}

// Reads the file whole, up to max_trace_bytes, and hands the text to the stream reader above, so
// both ways in apply the same checks.
CsvTable read_csv_trace(const std::filesystem::path& file) {
    std::string text;
    const int error = os::read_file(file, text, max_trace_bytes);
    const std::string name = text::shorten(file.string(), text::max_shown_path);
    if (error == EFBIG)
        throw CsvTraceError(name + ": larger than " + std::to_string(max_trace_bytes >> 20) +
                            " MiB, more than a page can show");
    if (error != 0) throw CsvTraceError("cannot open " + name + ": " + os::error_text(error));
    std::istringstream in(std::move(text));
    return read_csv_trace(in, file.string());
}

}  // namespace tarn::sim
