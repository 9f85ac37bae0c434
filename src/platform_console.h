// The console: the standard streams and a line typed at it.
// Implemented by platform_console_posix.cpp and platform_console_windows.cpp.
#pragma once

#include <string>
#include <string_view>

namespace tk::platform {

bool stdin_is_terminal();

// Makes standard output and standard error pass every byte as written, so that "\n"
// stays a lone line feed and "\r" a lone carriage return, and the console shows the
// program's UTF-8 as such.
void binary_standard_streams();

// Prints `prompt` and reads one line from standard input, without echo when `hidden`
// and standard input is a terminal. Echo goes off before the prompt appears, so that
// nothing typed after it is echoed or thrown away. Returns false at end of input. Echo
// is restored before returning, and also when an interrupt ends the process while the
// line is being typed.
bool read_line(std::string_view prompt, std::string& line, bool hidden);

}  // namespace tk::platform
