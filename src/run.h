// The run driver: one backup pass, its steps in order.
#pragma once

namespace tk {

// Runs the program with its command line as main receives it (argv[0] is the program
// as invoked) and returns the exit status.
int run_main(int argc, char** argv);

}  // namespace tk
