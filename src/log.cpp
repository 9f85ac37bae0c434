#include "log.h"

#include <ctime>
#include <mutex>

namespace tk {
namespace {

std::mutex log_mutex;
std::FILE* log_file = nullptr;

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

void log_line(std::string_view message) {
    std::string line = timestamp();
    line += message;
    line += '\n';
    std::lock_guard lock(log_mutex);
    std::FILE* target = log_file ? log_file : stderr;
    std::fwrite(line.data(), 1, line.size(), target);
    std::fflush(target);
}

void log_to_file(std::FILE* file) {
    std::lock_guard lock(log_mutex);
    if (log_file) std::fclose(log_file);
    log_file = file;
}

void log_close() { log_to_file(nullptr); }

}  // namespace tk
