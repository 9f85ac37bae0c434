// The configuration-file reader and loader. The input is a small set of files,
// separated by NUL bytes, that the first one may import by their names; the loader
// reads them as the program would read a -config file beside itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config.h"
#include "log.h"
#include "memory_source.h"
#include "options.h"
#include "url.h"

namespace {

// The pieces of the input take these names in order. Local files and addresses, so
// that imports cross between the two path rules.
constexpr std::string_view file_names[] = {"/c/main", "/c/a", "/c/s/b", "http://h/d/c",
                                           "http://h/d/e"};
constexpr std::string_view program = "/c/tavrokeep";  // "main" beside it is the first file
constexpr std::string_view unreadable = "/c/bad";     // an import that cannot be read

// One file may be imported many times side by side, so a few bytes can ask for an
// exponential number of reads. That is allowed; the harness only stops it early.
class BoundedSource : public tk::ConfigSource {
public:
    explicit BoundedSource(tk::ConfigSource& files) : files_(files) {}
    bool read(const std::string& path, std::string& text, std::string& error) override {
        if (left_ == 0) {
            error = "the harness's read budget is spent";
            return false;
        }
        --left_;
        return files_.read(path, text, error);
    }

private:
    tk::ConfigSource& files_;
    int left_ = 32;
};

struct Options {
    tk::Options all;
    // The harness has one thread, so it may use the flag set outside the lock.
    tk::FlagSet& set = all.update([](tk::FlagSet& flags) -> tk::FlagSet& { return flags; });

    std::map<std::string, std::string> values() const {
        std::map<std::string, std::string> values;
        for (const std::string& name : set.names())
            values[name] = set.value_text(name).value_or("");
        return values;
    }
};

bool is_space(char c) { return std::string_view(" \t\n\r\v\f").find(c) != std::string_view::npos; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Line `number` (from 1) as the reader counts lines: ended by a line feed.
std::optional<std::string_view> line_of(std::string_view text, int number) {
    auto lines = tk::fuzz::split(text, '\n');
    if (!text.empty() && text.back() == '\n') lines.pop_back();
    if (number < 1 || static_cast<std::size_t>(number) > lines.size()) return std::nullopt;
    return lines[static_cast<std::size_t>(number) - 1];
}

void check_value_rules(std::string_view text) {
    std::optional<std::string> value = tk::config_value(text);
    std::string_view trimmed = trim(text);
    if (trimmed.starts_with('"')) {
        bool closed = trimmed.find('"', 1) != std::string_view::npos;
        FUZZ_EXPECT(value.has_value() == closed, {"text", text});
        if (value)
            FUZZ_EXPECT(value->size() <= trimmed.size() - 2, {"text", text}, {"value", *value});
        return;
    }
    FUZZ_EXPECT(value.has_value(), {"text", text});
    bool plain = value->find_first_of("#;") == std::string::npos && trim(*value) == *value &&
                 trimmed.starts_with(*value);
    FUZZ_EXPECT(plain, {"text", text}, {"value", *value});
}

// A relative local import lands in a clean path below the importing file's folder.
void check_local_join(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || tk::is_http_path(relative)) return;
    std::string resolved, error;
    bool ok =
        tk::resolve_config_path(std::string(file_names[0]), std::string(relative), resolved, error);
    FUZZ_EXPECT(ok, {"relative", relative}, {"error", error});
    bool clean = resolved.starts_with('/');
    auto segments = tk::fuzz::split(resolved, '/');
    for (std::size_t i = 1; i < segments.size(); ++i)
        clean = clean && segments[i] != "." && segments[i] != ".." &&
                (!segments[i].empty() || resolved == "/");
    FUZZ_EXPECT(clean, {"relative", relative}, {"resolved", resolved});
}

// Every entry names the line it came from, with the key and value that line holds.
void check_entries(const std::vector<tk::ConfigEntry>& entries,
                   const std::map<std::string, std::string_view>& files) {
    for (const tk::ConfigEntry& entry : entries) {
        std::string number = std::to_string(entry.line);
        auto file = files.find(entry.path);
        FUZZ_EXPECT(file != files.end(), {"path", entry.path});
        std::optional<std::string_view> line = line_of(file->second, entry.line);
        FUZZ_EXPECT(line.has_value(), {"path", entry.path}, {"line", number});
        std::size_t equals = line->find('=');
        FUZZ_EXPECT(equals != std::string_view::npos, {"path", entry.path}, {"line", number},
                    {"text", *line});
        std::string_view key = trim(line->substr(0, equals));
        std::optional<std::string> value = tk::config_value(line->substr(equals + 1));
        FUZZ_EXPECT(key == entry.key && value == entry.value, {"path", entry.path},
                    {"line", number}, {"text", *line}, {"key", entry.key}, {"value", entry.value});
    }
}

// Values that the dump's syntax cannot carry back, by its own rules: one that begins
// with a double quote is written bare and read back as a quoted value, and inside a
// quoted value a backslash before "n" is read back as a line feed. The dump check
// does not use such values.
bool dump_keeps(const std::string& value) {
    if (value.starts_with('"')) return false;
    bool quoted = value.find_first_of("\n#;") != std::string::npos ||
                  (!value.empty() && (is_space(value.front()) || is_space(value.back())));
    return !(quoted && value.find("\\n") != std::string::npos);
}

// What the dump may show of an option's value: the password only ever as the mask,
// and the server address with the password that it may carry masked.
std::string shown_in_dump(std::string_view name, const std::string& value) {
    if ((name == "Psw" || name == "p") && !value.empty()) return "*****";
    if (name == "Tavro" || name == "t") return tk::hide_password(value);
    return value;
}

// The dump reads back as a configuration file that sets every option to the value it
// showed.
void check_dump(const std::vector<tk::ConfigEntry>& entries) {
    Options options;
    const char* targets[] = {"Tavro", "User", "Psw", "Storage", "Log"};
    std::size_t used = 0;
    for (const tk::ConfigEntry& entry : entries)
        if (used < std::size(targets) && dump_keeps(shown_in_dump(targets[used], entry.value)))
            options.set.set(targets[used++], entry.value);

    std::string text = tk::dump(options.set);
    tk::MemorySource source;
    source.put("/dump", text);
    std::vector<tk::ConfigEntry> read;
    std::vector<std::string> messages;
    bool ok = tk::read_config(source, "/dump", read, messages);
    FUZZ_EXPECT(ok, {"dump", text}, {"message", messages.empty() ? "" : messages[0]});
    FUZZ_EXPECT(read.size() + 2 == options.set.names().size(), {"dump", text});
    for (const tk::ConfigEntry& entry : read) {
        std::string shown =
            shown_in_dump(entry.key, options.set.value_text(entry.key).value_or(""));
        FUZZ_EXPECT(entry.value == shown, {"key", entry.key}, {"value", shown},
                    {"read back", entry.value}, {"dump", text});
    }
}

// A load applies all of the file or nothing, reports each fault on one line, and a
// second load of the same files ends with the same values.
void check_load(tk::MemorySource& files) {
    Options options;
    options.set.set("u", "cli-user");
    options.set.set("Storage", "/cli");
    options.set.set_given({"u", "Storage"});
    const auto before = options.values();

    BoundedSource source(files);
    tk::ConfigLoader loader(options.all, source, std::string(program));
    tk::LoadResult result = loader.load("main");
    for (const std::string& message : result.messages)
        FUZZ_EXPECT(!message.empty() && message.find_first_of("\r\n") == std::string::npos,
                    {"message", message});
    const auto after = options.values();
    FUZZ_EXPECT(options.set.given() == (std::set<std::string>{"u", "Storage"}));
    if (!result.ok) {
        FUZZ_EXPECT(!result.messages.empty());
        for (const auto& [name, value] : before)
            FUZZ_EXPECT(after.at(name) == value, {"name", name}, {"before", value},
                        {"after a failed load", after.at(name)});
        return;
    }

    // What changed was set by the file under its own name or its partner's.
    std::map<tk::FlagVariable, bool> field_reported;
    for (const auto& [name, value] : result.changed) {
        const tk::Flag* flag = options.set.find(name);
        FUZZ_EXPECT(flag != nullptr, {"changed", name});
        field_reported[flag->variable] = true;
    }
    for (const auto& [name, value] : before)
        if (after.at(name) != value)
            FUZZ_EXPECT(field_reported[options.set.find(name)->variable], {"name", name},
                        {"before", value}, {"after", after.at(name)});

    BoundedSource again_source(files);
    tk::ConfigLoader again(options.all, again_source, std::string(program));
    tk::LoadResult again_result = again.load("main");
    FUZZ_EXPECT(again_result.ok,
                {"message", again_result.messages.empty() ? "" : again_result.messages[0]});
    for (const auto& [name, value] : options.values())
        FUZZ_EXPECT(after.at(name) == value, {"name", name}, {"first load", after.at(name)},
                    {"second load", value});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failed loads log every message; the fuzzer's output should show findings only.
    if (std::FILE* sink = std::fopen("/dev/null", "w")) tk::log_to_file(sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pieces = tk::fuzz::split(tk::fuzz::as_text(data, size), '\0', std::size(file_names));
    tk::MemorySource files;
    std::map<std::string, std::string_view> texts;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        files.put(std::string(file_names[i]), std::string(pieces[i]));
        texts[std::string(file_names[i])] = pieces[i];
    }
    files.fail(std::string(unreadable), "cannot open config file at [/c/bad]: [disk\nfailure]");

    for (std::string_view line : tk::fuzz::split(pieces[0], '\n')) {
        check_value_rules(line);
        if (std::size_t equals = line.find('='); equals != std::string_view::npos)
            check_value_rules(line.substr(equals + 1));
        check_local_join(trim(line));
    }

    std::vector<tk::ConfigEntry> entries{{"sentinel", "", "", 0}};
    std::vector<std::string> messages;
    BoundedSource source(files);
    if (tk::read_config(source, std::string(file_names[0]), entries, messages)) {
        FUZZ_EXPECT(entries.front().key == "sentinel");
        entries.erase(entries.begin());
        check_entries(entries, texts);
        check_dump(entries);
    } else {
        FUZZ_EXPECT(entries.size() == 1 && !messages.empty());
    }
    check_load(files);
    return 0;
}
