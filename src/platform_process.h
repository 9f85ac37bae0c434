// The process: its arguments, its working folder, the programs it starts.
// Implemented by platform_process_posix.cpp and platform_process_windows.cpp.
#pragma once

#include <string>
#include <vector>

namespace tk::platform {

// The program's command-line arguments as UTF-8, the program name first. Windows
// hands `argv` over in the system's code page, which need not be UTF-8; the
// arguments are read again as the UTF-16 that the system keeps.
std::vector<std::string> arguments(int argc, char** argv);

// The process's working folder, or "" when it cannot be determined.
std::string working_folder();

// Starts the system's web browser on `url` without waiting and without a shell.
void open_browser(const std::string& url);

// Overwrites `text`, the end of one of main's arguments, in the area where the process
// list reads the command line (Linux, macOS). A no-op where the list reads a copy that
// the program cannot change (Windows).
void hide_argument(char* text);

}  // namespace tk::platform
