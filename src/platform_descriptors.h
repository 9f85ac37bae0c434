// The process's descriptors, shared among what holds many.
// Implemented by platform_descriptors_posix.cpp and platform_descriptors_windows.cpp.
#pragma once

#include <cstddef>

namespace tk::platform {

// The descriptors the process may open beyond those the run always needs (its
// standard streams, log, store hold, connection, files being written, configuration);
// what holds descriptors for long or many at once (open group folders, flushes, helper
// threads) shares these.
std::size_t spare_descriptors();
// How many LookupFolders may be open at once: about half of the spare descriptors, the
// flushes' share set aside.
std::size_t lookup_folder_limit();
// Makes room for that many LookupFolders and the rest of the run's descriptors now.
// To be called while the process has one thread: a system that must enlarge its
// table of descriptors while other threads run waits for all of them first (some
// 25 to 45 ms each time on Linux).
void reserve_descriptors();

}  // namespace tk::platform
