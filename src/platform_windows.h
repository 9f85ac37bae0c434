// What the Windows sources of the platform layer share among themselves; nothing outside
// the layer includes this. Text crosses the layer's boundary as UTF-8 and is UTF-16
// inside, where the system's wide-character calls take it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tk::platform {

std::wstring to_wide(std::string_view text);
std::string to_utf8(const wchar_t* text, std::size_t length);

// Puts back the console mode that a hidden read_line changed, while it is changed.
void restore_console_mode();
// Installs the console control handler, once: the interrupt clean-up.
void install_console_handler();

}  // namespace tk::platform
