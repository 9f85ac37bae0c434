// Descriptors on Windows.
#include <cstddef>

#include "platform_descriptors.h"

namespace tk::platform {

// Handles are not limited per process as descriptors are.
std::size_t spare_descriptors() { return std::size_t{1} << 20; }

// A folder "open" for look-ups holds no handle here.
std::size_t lookup_folder_limit() { return 4096; }

void reserve_descriptors() {}

}  // namespace tk::platform
