// Temporary folders and file helpers of the tests; portable, so that the unit tests
// also build for Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "child.h"
#include "log.h"

namespace tk::test {

bool windows_target() {
    // The variable is read on the first call and the answer kept for the rest of the process, so a
    // later change to the environment has no effect.
    static const bool windows = [] {
        const char* target = std::getenv("TAVROKEEP_TARGET");
        return target && std::string(target) == "windows";
    }();
    return windows;
}

std::string shown(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!windows_target()) return text;
    std::replace(text.begin(), text.end(), '/', '\\');
    // The drive depends on the path as given, not on the rewritten text: "/tmp/a" becomes
    // "Z:\tmp\a", while the relative "a/b" becomes "a\b" with no drive.
    return path.is_absolute() ? "Z:" + text : text;
}

TempDir::TempDir() {
    // A random name, made with create_directory's refusal of an existing folder, so
    // that tests running at the same time never share one.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // The mask keeps 48 bits, which is at most 12 hex digits, so the name has 27 characters
        // and fits the buffer with its end mark.
        std::snprintf(name, sizeof name, "tavrokeep-test-%012llx",
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        std::error_code error;
        // False means either a name already taken or a real error. Both lead to another name, so
        // an unwritable temporary folder ends in the throw after 100 attempts.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the folder is then removed as after a
    // passing test.
    if (info && info->result()->Failed()) {
        std::fprintf(stderr, "kept %s\n", path_.string().c_str());
        return;
    }
    std::error_code ignored;
    // A test may have taken permissions from the folder, and remove_all could not list it then.
    // Errors go to a variable because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened reads as "", the same as an empty one.
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> log_messages(const std::string& log) {
    // For example "2024/01/02 03:04:05 started" is kept as "started".
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, prefix))
            messages.push_back(match.suffix());
        else
            messages.push_back("!" + line);  // a line without the prefix shows up in asserts
    }
    return messages;
}

std::string last_message(const std::vector<std::string>& messages) {
    return messages.empty() ? std::string() : messages.back();
}

std::string last_message(const std::string& log) { return last_message(log_messages(log)); }

LogCapture::LogCapture() { log_to_file(std::fopen(path().c_str(), "wb")); }

// This body runs before dir_ is destroyed, so the log is closed before its folder is removed.
LogCapture::~LogCapture() { log_close(); }

std::vector<std::string> LogCapture::messages() const { return log_messages(read_file(path())); }

bool LogCapture::contains(const std::string& message) const {
    const std::vector<std::string> lines = messages();
    // The message must equal a whole line without its prefix; a part of a line does not count.
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

}  // namespace tk::test
