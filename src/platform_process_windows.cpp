// The process on Windows.
#include "platform_windows.h"
// After <windows.h>, which platform_windows.h includes.
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform_process.h"

namespace tk::platform {

void open_browser(const std::string& url) {
    // The full path keeps a rundll32.exe in the working folder from being started.
    wchar_t system_folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    std::wstring program;
    if (length > 0 && length < MAX_PATH)
        program = std::wstring(system_folder, length) + L"\\rundll32.exe";
    // The handler takes the rest of the command line as the address, unsplit and
    // unquoted, so it goes in as it is.
    std::wstring command = L"rundll32.exe url.dll,FileProtocolHandler " + to_wide(url);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.empty() ? nullptr : program.c_str(), command.data(), nullptr,
                       nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

std::string working_folder() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    while (size > 0) {
        std::wstring buffer(size, L'\0');
        DWORD length = GetCurrentDirectoryW(size, buffer.data());
        if (length == 0) return "";
        if (length < size) return to_utf8(buffer.data(), length);
        size = length;  // changed in between: `length` is the room now needed
    }
    return "";
}

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return args;
}

// The process list shows the command line that Windows keeps for the process, not the
// C runtime's copy in argv.
void hide_argument(char*) {}

}  // namespace tk::platform
