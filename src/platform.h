// What differs between systems, declared once; platform_posix.cpp and
// platform_windows.cpp implement it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tk::platform {

// Starts the system's web browser on `url` without waiting and without a shell.
void open_browser(const std::string& url);

// The process's working folder, or "" when it cannot be determined.
std::string working_folder();

bool stdin_is_terminal();

// Creates a file that must not exist yet, for writing (errno EEXIST when it does). An
// interrupt handler can still remove it while it is open, also on Windows.
std::FILE* create_new_file(const std::string& path);

// Prints `prompt` and reads one line from standard input, without echo when `hidden`
// and standard input is a terminal. Echo goes off before the prompt appears, so that
// nothing typed after it is echoed or thrown away. Returns false at end of input. Echo
// is restored before returning, and also when an interrupt ends the process while the
// line is being typed.
bool read_line(std::string_view prompt, std::string& line, bool hidden);

// Makes an interrupt or termination signal remove the registered temporary files and
// restore the terminal before the process ends with that signal.
void install_interrupt_cleanup();
// Registers a temporary file (at most a few at a time) for removal on an interrupt.
void register_temporary(const std::string& path);
void unregister_temporary(const std::string& path);

// Notification of the hang-up signal, for the configuration re-reader.
class Hangups {
public:
    Hangups();
    ~Hangups();
    Hangups(const Hangups&) = delete;
    Hangups& operator=(const Hangups&) = delete;

    // False on systems without a hang-up signal.
    bool supported() const;
    // Blocks until a hang-up arrives (true) or stop() is called (false).
    bool wait();
    // Forgets hang-ups that arrived since the last wait() returned.
    void drain();
    // Makes wait() return false, now and later; safe from any thread.
    void stop();

private:
    struct State;
    State* state_;
};

}  // namespace tk::platform
