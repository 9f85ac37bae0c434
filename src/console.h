// The console: standard output for the banner, the prompts and the progress lines, and
// the questions asked on it, read through a line reader that tests can replace.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tk {

// Makes standard output unbuffered, so that every write shows at once without a flush:
// a progress line ends in a carriage return, never in a line feed.
void unbuffer_console();
// Writes `text` to standard output as it stands.
void console_write(std::string_view text);
// Writes the values joined by one blank each, and a line feed.
void console_line(std::initializer_list<std::string_view> values);

// Shows `prompt` and reads one line, without echo when `hidden` (for a password); false
// at the end of input. A hidden reader turns echo off before it shows the prompt.
using LineReader = std::function<bool(std::string_view prompt, bool hidden, std::string& line)>;

// The prompt on standard output, the line from standard input (platform::read_line).
LineReader standard_line_reader();

// The line's first word: leading blanks skipped, up to the next blank; "" when the line
// holds none.
std::string first_word(std::string_view line);

class Console {
public:
    explicit Console(LineReader reader = standard_line_reader());

    // Shows `prompt` and returns the first word of the line typed, "" for a line without
    // one. Throws Fatal at the end of input, naming `waiting_for`: a scheduled run has no
    // one to answer, so it must end instead of asking forever.
    std::string ask(std::string_view prompt, std::string_view waiting_for, bool hidden = false);

    // Asks whether to delete the `count` files that the server no longer lists, until the
    // answer is Y or N in either case. An empty answer keeps the one before, and the
    // first question's is Y. True for Y.
    bool confirm_deletion(std::int64_t count);

private:
    LineReader reader_;
};

}  // namespace tk
