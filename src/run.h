// The run driver: one backup pass, its steps in order.
#pragma once

#include <span>
#include <string>

namespace tk {

// Runs the program with its command line (args[0] is the program as invoked) and
// returns the exit status.
int run_main(std::span<const std::string> args);

}  // namespace tk
