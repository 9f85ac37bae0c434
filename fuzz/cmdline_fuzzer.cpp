// The command-line parser. The input is the argument list (the words after the
// program name), split at NUL bytes, parsed into freshly registered options.
#include <utf8proc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "options.h"
#include "text.h"

namespace {

// The program's options as main registers them, in a set of their own.
struct Options {
    tk::AppFlags app;
    tk::LoaderFlags loader;
    tk::FlagSet set;
    Options() { tk::register_options(set, app, loader); }
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80                ? 1
                             : c >= 0xC2 && c < 0xE0 ? 2
                             : c >= 0xE0 && c < 0xF0 ? 3
                             : c >= 0xF0 && c < 0xF5 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) return false;
        auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        for (std::size_t k = 1; k < length; ++k)
            if ((at(k) & 0xC0) != 0x80) return false;
        if (c == 0xE0 && at(1) < 0xA0) return false;   // overlong
        if (c == 0xED && at(1) >= 0xA0) return false;  // surrogate
        if (c == 0xF0 && at(1) < 0x90) return false;   // overlong
        if (c == 0xF4 && at(1) >= 0x90) return false;  // above U+10FFFF
        i += length;
    }
    return true;
}

// Every failure is one of the parser's known messages; an empty one asks for the usage.
bool known_message(const std::string& message) {
    if (message.empty()) return true;
    for (std::string_view start :
         {"bad flag syntax: ", "flag provided but not defined: -", "invalid boolean value \"",
          "invalid value \"", "flag needs an argument: -"})
        if (message.starts_with(start)) return true;
    return false;
}

// The duration notation that the dump and the usage show must read back as the same
// duration.
void check_duration(std::string_view text) {
    std::optional<std::chrono::nanoseconds> parsed = tk::parse_duration(text);
    if (!parsed) return;
    std::string formatted = tk::format_duration(*parsed);
    std::optional<std::chrono::nanoseconds> again = tk::parse_duration(formatted);
    std::string count = std::to_string(parsed->count());
    FUZZ_EXPECT(again && *again == *parsed, {"text", text}, {"nanoseconds", count},
                {"formatted", formatted});
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank, by utf8proc's
// classes; false for text that is not UTF-8.
bool all_printable(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        utf8proc_int32_t code_point = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                             static_cast<utf8proc_ssize_t>(text.size() - i), &code_point);
        if (length <= 0) return false;
        utf8proc_category_t category = utf8proc_category(code_point);
        bool printable = code_point == ' ' ||
                         (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO);
        if (!printable) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// Error messages show values through quote_c_literal(): one line of valid UTF-8 in double
// quotes, whatever bytes the value held, in which every character shows on a screen;
// a value that shows as it is stands unchanged between the quotes.
void check_quote(std::string_view text) {
    std::string quoted = tk::quote_c_literal(text);
    FUZZ_EXPECT(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
                    all_printable(quoted),
                {"text", text}, {"quoted", quoted});
    FUZZ_EXPECT(is_utf8(quoted), {"text", text}, {"quoted", quoted});
    if (all_printable(text) && text.find_first_of("\"\\") == std::string_view::npos)
        FUZZ_EXPECT(quoted == "\"" + std::string(text) + "\"", {"text", text}, {"quoted", quoted});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    for (std::string_view piece : tk::fuzz::split(tk::fuzz::as_text(data, size), '\0'))
        args.emplace_back(piece);

    Options options;
    tk::ParseOutcome outcome = options.set.parse(args);
    FUZZ_EXPECT(known_message(outcome.message), {"message", outcome.message});
    FUZZ_EXPECT(!outcome.ok || outcome.message.empty(), {"message", outcome.message});
    if (!outcome.ok) FUZZ_EXPECT(options.set.usage().starts_with("Usage of tavrokeep:\n"));

    for (const std::string& name : options.set.given())
        FUZZ_EXPECT(options.set.find(name) != nullptr, {"given name", name});

    // Both names of an option show the one field they share.
    std::map<tk::FlagVariable, std::string> first_name;
    for (const std::string& name : options.set.names()) {
        const tk::Flag* flag = options.set.find(name);
        auto [it, fresh] = first_name.emplace(flag->variable, name);
        if (fresh) continue;
        std::string mine = options.set.value_text(name).value_or("");
        std::string partner = options.set.value_text(it->second).value_or("");
        FUZZ_EXPECT(mine == partner, {"name", name}, {"value", mine}, {"partner", it->second},
                    {"partner value", partner});
    }

    // What the parse left must come through the command line again unchanged: every
    // value in its text form, as -name=value.
    std::vector<std::string> again_args;
    for (const std::string& name : options.set.names())
        again_args.push_back("-" + name + "=" + options.set.value_text(name).value_or(""));
    Options again;
    tk::ParseOutcome again_outcome = again.set.parse(again_args);
    FUZZ_EXPECT(again_outcome.ok, {"message", again_outcome.message});
    for (const std::string& name : options.set.names()) {
        std::string before = options.set.value_text(name).value_or("");
        std::string after = again.set.value_text(name).value_or("");
        FUZZ_EXPECT(before == after, {"name", name}, {"first parse", before},
                    {"second parse", after});
    }
    FUZZ_EXPECT(again.set.given().size() == again.set.names().size());

    for (const std::string& arg : args) {
        check_quote(arg);
        check_duration(arg);
        if (std::size_t equals = arg.find('='); equals != std::string::npos)
            check_duration(std::string_view(arg).substr(equals + 1));
    }
    return 0;
}
