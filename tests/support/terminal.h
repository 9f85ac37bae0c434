// tavrokeep on a pseudo-terminal, for what only a terminal shows: the echo of what is
// typed, and Ctrl-C.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child.h"

namespace tk::test {

class Terminal {
public:
    // Starts tavrokeep with `args` (the program name is added) on a new terminal.
    explicit Terminal(const std::vector<std::string>& args);
    ~Terminal();  // kills the child when it still runs
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Reads the screen until `text` has appeared `times` times in all, the child
    // ends, or `limit` passes.
    bool read_until(const std::string& text, int times = 1,
                    std::chrono::milliseconds limit = hang_limit);
    void type(const std::string& text);
    void signal(int signal_number);
    // Whether the terminal echoes what is typed; readable after the child ended.
    bool echo_on() const;
    // Waits for the child (killing it after `limit`), reading the screen meanwhile,
    // and returns its wait status.
    int wait(std::chrono::milliseconds limit = hang_limit);
    const std::string& screen() const { return screen_; }

private:
    bool read_some(int timeout_ms);

    int pid_ = -1;
    int master_ = -1;
    int slave_ = -1;  // held open so that the settings outlive the child
    std::string screen_;
};

}  // namespace tk::test
