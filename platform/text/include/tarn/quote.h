// Names and values from outside (a model, a trace file, the command line) as
// messages show them: a short prefix at most, and never a character that
// would break the message's one line or reach the terminal as a control.
//   quote("can0")                 -> 'can0'
//   quote("1\0A", '"')            -> "1\0A"        (the NUL as two characters)
//   quote("a\x1B[31mb")           -> 'a\x1B[31mb'
//   quote(std::string(500, 'x'))  -> 'xxx...x...'   (100 of them, then ...)
//   one_line("a\nb")               -> a?b           (a message's own text)
//   at_line("m.toml", 3, "bad")    -> m.toml:3: bad (a place in a file)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::text {

// How much of a name or value a message shows, and of a file's name.
inline constexpr std::size_t max_shown = 100;
inline constexpr std::size_t max_shown_path = 4096;

// The text with every control character made '?', so that a message holding
// names from outside stays one line and sends the terminal no control.
inline std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// A message about a place in a file, as every reader of files says one:
// "file:line: message", or "file: message" when line is 0, made one line.
inline std::string at_line(std::string_view file, std::size_t line, std::string_view message) {
    std::string text(file);
    if (line > 0) {
        text += ':';
        text += std::to_string(line);
    }
    text += ": ";
    text += message;
    return one_line(std::move(text));
}

// At most limit bytes of s, cut before a UTF-8 continuation byte so no
// character is split, and "..." after a cut.
inline std::string shorten(std::string_view s, std::size_t limit = max_shown) {
    if (s.size() <= limit) return std::string(s);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end)) + "...";
}

// s shortened, between two marks, with control characters escaped as C
// writes them (\0, \t, \n, \r, \xHH).
inline std::string quote(std::string_view s, char mark = '\'', std::size_t limit = max_shown) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool cut = s.size() > limit;
    const std::string kept = shorten(s, limit);
    const std::string_view shown = std::string_view(kept).substr(0, cut ? kept.size() - 3 : kept.size());
    std::string out(1, mark);
    for (char c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        out += '\\';
        switch (c) {
            case '\0': out += '0'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            default:
                out += 'x';
                out += hex[u >> 4];
                out += hex[u & 0xF];
        }
    }
    if (cut) out += "...";
    out += mark;
    return out;
}

}  // namespace tarn::text
