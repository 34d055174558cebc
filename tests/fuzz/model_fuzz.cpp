// The model-file reader on any text: it either gives a model that holds what
// the reader promises, or refuses the text with its own error, one line that
// starts with the file name. Anything else, an exception of another kind, a
// crash or a sanitizer report, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarn_sim/builtin.h"
#include "tarn_sim/model.h"

namespace {

constexpr char file_name[] = "fuzz.toml";

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "model reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check(const tarn::sim::Model& m) {
    if (m.file != file_name) finding("model file name changed", m.file);
    if (m.steps < 0 || m.steps > tarn::sim::max_steps) finding("steps out of range", std::to_string(m.steps));
    if (m.blocks.empty()) finding("a model without blocks", "");
    for (const auto& b : m.blocks) {
        if (b.name.empty() || b.type.empty()) finding("a block without name or type", b.name + "/" + b.type);
        for (const auto& source : b.inputs)
            if (source.block.empty() || source.port < 0) finding("an input without a source", source.text);
        if (b.builtin) {
            for (int w : b.builtin->output_widths())
                if (w < 1 || static_cast<std::size_t>(w) > tarn::sim::max_builtin_width)
                    finding("a built-in output width out of range", b.name + ": " + std::to_string(w));
        }
    }
    for (const auto& a : m.atoms)
        if (a.name.empty() || a.references < 0) finding("an atom out of range", a.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        check(tarn::sim::parse_model(text, file_name));
    } catch (const tarn::sim::ModelError& e) {
        const std::string_view what = e.what();
        if (e.file() != file_name || what.rfind(file_name, 0) != 0) finding("error without the file name", e.what());
        if (what.find_first_of("\n\r") != std::string_view::npos) finding("error of more than one line", e.what());
        if (e.message().empty()) finding("error without a message", e.what());
        if (e.line() < 0) finding("error at a negative line", e.what());
    }
    return 0;
}
