#include "log.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

namespace tk {
namespace {

std::mutex log_mutex;
std::FILE* log_file = nullptr;
std::string log_path;
bool failure_told = false;  // for the current file

std::tm local_time(std::time_t now) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

#ifndef _WIN32
// What a signal handler needs to write a line, kept up to date outside it: the
// descriptor of the current target, and the local time's offset from UTC as of the
// latest ordinary line (the local time itself cannot be worked out in a handler).
std::atomic<int> target_descriptor{STDERR_FILENO};
std::atomic<long> utc_offset{local_time(std::time(nullptr)).tm_gmtoff};
#endif

std::string timestamp() {
    std::tm local = local_time(std::time(nullptr));
#ifndef _WIN32
    utc_offset = local.tm_gmtoff;
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

#ifndef _WIN32
// Appends `number` with at least `width` digits, as the prefix shows it.
char* put_number(char* at, long number, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 || count < width);
    while (count > 0) *at++ = digits[--count];
    return at;
}

// The prefix of a line written now, from the clock and the offset alone.
char* put_timestamp(char* at) {
    const long long seconds = static_cast<long long>(std::time(nullptr)) + utc_offset.load();
    long long days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The civil date of a day count since 1970-01-01, by 400-year eras.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long of_era = days - era * 146097;
    const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted_month = (5 * of_year + 2) / 153;
    const long day = static_cast<long>(of_year - (153 * shifted_month + 2) / 5 + 1);
    const long month =
        static_cast<long>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    const long year = static_cast<long>(year_of_era + era * 400 + (month <= 2));
    at = put_number(at, year, 4);
    *at++ = '/';
    at = put_number(at, month, 2);
    *at++ = '/';
    at = put_number(at, day, 2);
    *at++ = ' ';
    at = put_number(at, static_cast<long>(rest / 3600), 2);
    *at++ = ':';
    at = put_number(at, static_cast<long>(rest / 60 % 60), 2);
    *at++ = ':';
    at = put_number(at, static_cast<long>(rest % 60), 2);
    *at++ = ' ';
    return at;
}
#endif

}  // namespace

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
#ifndef _WIN32
    // Before the old file closes: a handler never writes to a descriptor that is gone.
    target_descriptor = file ? fileno(file) : STDERR_FILENO;
#endif
    if (log_file) std::fclose(log_file);
    // Unbuffered: each line goes out in one write, so a failed line is lost whole
    // instead of staying in a buffer to come out torn with a later one.
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    log_file = file;
    log_path = std::move(path);
    failure_told = false;
}

void log_close() { log_to_file(nullptr); }

#ifdef _WIN32
// Windows calls its console's control handler on a thread of its own, where the
// ordinary way is safe.
void log_interrupted(const char* name) { log_line(std::string("Interrupted by ") + name); }
#else
void log_interrupted(const char* name) {
    constexpr std::string_view text = "Interrupted by ";
    char line[128];
    char* at = put_timestamp(line);
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    const std::size_t room = static_cast<std::size_t>(line + sizeof line - at) - 1;
    const std::size_t length = std::min(std::strlen(name), room);
    std::memcpy(at, name, length);
    at += length;
    *at++ = '\n';
    const auto size = static_cast<std::size_t>(at - line);
    const int target = target_descriptor.load();
    // As for a fatal line: a log file that does not take it leaves it to standard error.
    if (write(target, line, size) != static_cast<ssize_t>(size) && target != STDERR_FILENO) {
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line, size);
    }
}
#endif

}  // namespace tk
