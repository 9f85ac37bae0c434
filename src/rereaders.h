// The two background re-readers of the configuration file, the periodic and the
// hang-up one, and the configuration step of the run that starts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "platform_hangups.h"

namespace tk {

// The periodic and the hang-up re-reader of one -config value. Both stop, and their
// threads are joined, when this object is destroyed. A re-reader whose thread the
// system does not start throws a Fatal that names it.
class Rereaders {
public:
    Rereaders(ConfigLoader& loader, std::string config);
    ~Rereaders();
    Rereaders(const Rereaders&) = delete;
    Rereaders& operator=(const Rereaders&) = delete;

private:
    void periodic(std::chrono::nanoseconds interval);
    void on_hangups();
    // Stops both re-readers and waits for their threads.
    void stop();
    // One re-read; a failure that it cannot get past ends the process with status 1.
    void reread();

    ConfigLoader& loader_;
    std::string config_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    platform::Hangups hangups_;
    std::thread periodic_thread_;
    std::thread hangup_thread_;
};

// What the configuration step leaves for the run. Keep it until the run ends: its
// destruction stops the re-readers.
struct ConfigStep {
    // Set when the process should end now: 1 after a failed load (its messages are
    // logged already), 0 after the dump.
    std::optional<int> exit_status;
    std::unique_ptr<ConfigSource> source;
    std::unique_ptr<ConfigLoader> loader;
    // Last, so it stops before the rest goes; null without a file to re-read.
    std::unique_ptr<Rereaders> rereaders;
};

// The configuration step, right after the command-line parse: load the file, write
// the dump to `out` when -dumpflags is on, otherwise start the re-readers when there
// is a file to re-read.
ConfigStep configuration_step(Options& options, const std::string& program,
                              std::unique_ptr<ConfigSource> source = nullptr,
                              std::FILE* out = stdout);

}  // namespace tk
