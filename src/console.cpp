/*
 * Writes console text through C stdio and reads answers through a replaceable line reader; the
 * deletion question loops over ask, which cuts each typed line to its first word.
 */
#include "console.h"

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "platform_console.h"
#include "text.h"

namespace tk {

// The C standard allows setvbuf only before any other operation on the stream, so call this ahead
// of the first write.
void unbuffer_console() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

// Written by length, since a string_view need not end in a null character.
void console_write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void console_line(std::initializer_list<std::string_view> values) {
    console_write(join_values(values) + "\n");
}

LineReader standard_line_reader() {
    return [](std::string_view prompt, bool hidden, std::string& line) {
        return platform::read_line(prompt, line, hidden);
    };
}

std::string first_word(std::string_view line) {
    auto begin = std::find_if_not(line.begin(), line.end(), is_space);
    return {begin, std::find_if(begin, line.end(), is_space)};
}

Console::Console(LineReader reader) : reader_(std::move(reader)) {}

std::string Console::ask(std::string_view prompt, std::string_view waiting_for, bool hidden) {
    std::string line;
    if (!reader_(prompt, hidden, line))
        throw Fatal{"End of standard input while waiting for " + std::string(waiting_for)};
    return first_word(line);
}

bool Console::confirm_deletion(std::int64_t count) {
    std::string answer = "Y";
    do {
        std::string word = ask(std::to_string(count) +
                                   " files have not been found on the server.\n"
                                   "Would you like to delete them localy? Yes[Y]/No[N]: ",
                               "the answer to the deletion question");
        // After "maybe", an empty line leaves "maybe" in place and the question repeats; Enter
        // means Y only while no other word was typed.
        if (!word.empty()) answer = word;
    } while (!equals_nocase(answer, "Y") && !equals_nocase(answer, "N"));
    return equals_nocase(answer, "Y");
}

}  // namespace tk
