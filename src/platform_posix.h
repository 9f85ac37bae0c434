// What the POSIX sources of the platform layer share among themselves; nothing outside
// the layer includes this.
#pragma once

#include <cstddef>

namespace tk::platform {

// Puts the terminal back as it was before a hidden read_line turned its echo off, while
// it is off. Async-signal-safe: the interrupt clean-up calls it.
void restore_terminal();

// How many flushes of one call wait together: the flushes' share of the spare
// descriptors.
std::size_t flush_threads();

}  // namespace tk::platform
