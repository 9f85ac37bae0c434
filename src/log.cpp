#include "log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

namespace tk {
namespace {

std::mutex log_mutex;
std::FILE* log_file = nullptr;
std::string log_path;
bool failure_told = false;  // for the current file

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

}  // namespace

std::string join_values(std::initializer_list<std::string_view> values) {
    std::string line;
    bool first = true;
    for (std::string_view value : values) {
        if (!first) line += ' ';
        line += value;
        first = false;
    }
    return line;
}

bool log_line(std::string_view message) {
    std::string line = timestamp();
    line += message;
    line += '\n';
    std::lock_guard lock(log_mutex);
    if (!log_file) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return true;
    }
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), log_file) == line.size() &&
        std::fflush(log_file) == 0)
        return true;
    int error = errno;
    // Later lines try again: a disk that was full may have room by then.
    std::clearerr(log_file);
    if (!failure_told) {
        // Every later line may fail the same way; one notice says it for all of them.
        failure_told = true;
        std::string notice = timestamp() + "Cannot write to the log file " + log_path;
        if (error != 0) notice += ": " + std::generic_category().message(error);
        notice += '\n';
        std::fwrite(notice.data(), 1, notice.size(), stderr);
        std::fflush(stderr);
    }
    return false;
}

void log_fatal(std::string_view message) {
    if (log_line(message)) return;
    std::string line = timestamp();
    line += message;
    line += '\n';
    std::lock_guard lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void log_to_file(std::FILE* file, std::string path) {
    std::lock_guard lock(log_mutex);
    if (log_file) std::fclose(log_file);
    // Unbuffered: each line goes out in one write, so a failed line is lost whole
    // instead of staying in a buffer to come out torn with a later one.
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    log_file = file;
    log_path = std::move(path);
    failure_told = false;
}

void log_close() { log_to_file(nullptr); }

}  // namespace tk
