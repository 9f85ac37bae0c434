#include "rereaders.h"

#include <exception>
#include <system_error>
#include <utility>

#include "config_source.h"
#include "log.h"
#include "platform_signals.h"

namespace tk {

Rereaders::Rereaders(ConfigLoader& loader, std::string config)
    : loader_(loader), config_(std::move(config)) {
    // Neither re-reader can do its work on the main thread, so one that the system
    // will not start ends the run before anything of it has happened.
    const char* starting = "periodic";
    try {
        // Zero stops the periodic re-reader at once; a negative interval would re-read
        // without pause, so it stops as well.
        if (auto interval = loader_.options().loader().configUpdateInterval;
            interval > interval.zero())
            periodic_thread_ = std::thread([this, interval] { periodic(interval); });
        starting = "hang-up";
        if (hangups_.supported()) hangup_thread_ = std::thread([this] { on_hangups(); });
    } catch (const std::system_error& error) {
        stop();
        throw Fatal{std::string("config: cannot start the ") + starting + " re-reader: [" +
                    error.code().message() + "]"};
    } catch (...) {
        stop();  // a started thread must not be left joinable
        throw;
    }
}

Rereaders::~Rereaders() { stop(); }

void Rereaders::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    hangups_.stop();
    if (periodic_thread_.joinable()) periodic_thread_.join();
    if (hangup_thread_.joinable()) hangup_thread_.join();
}

void Rereaders::periodic(std::chrono::nanoseconds interval) {
    using Clock = std::chrono::steady_clock;
    while (interval > interval.zero()) {
        {
            std::unique_lock lock(mutex_);
            // Saturate: an interval of centuries must not overflow into the past.
            Clock::time_point now = Clock::now();
            auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(
                Clock::time_point::max() - now);
            Clock::time_point deadline =
                interval >= room ? Clock::time_point::max()
                                 : now + std::chrono::duration_cast<Clock::duration>(interval);
            if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
        }
        reread();
        interval = loader_.options().loader().configUpdateInterval;
    }
}

void Rereaders::on_hangups() {
    while (hangups_.wait()) {
        reread();
        // Hang-ups that came while the file was being read are covered by that read.
        hangups_.drain();
    }
}

void Rereaders::reread() {
    // A re-read runs beside the run and has no caller to hand a failure to; one that
    // escaped this thread would end the process without a word. It ends the run as a
    // fatal line on the main thread does.
    std::string line;
    try {
        loader_.reread(config_);
        return;
    } catch (const Fatal& fatal) {
        line = fatal.line;
    } catch (const std::exception& error) {
        line = error.what();
    }
    log_fatal("config: " + line);
    platform::end_process_now(exit_failure);
}

ConfigStep configuration_step(Options& options, const std::string& program,
                              std::unique_ptr<ConfigSource> source, std::FILE* out) {
    ConfigStep step;
    step.source = source ? std::move(source) : std::make_unique<FileAndHttpSource>();
    step.loader = std::make_unique<ConfigLoader>(options, *step.source, program);
    std::string config = options.loader().config;
    if (!step.loader->load(config).ok) {
        step.exit_status = exit_failure;
        return step;
    }
    if (options.loader().dumpflags) {
        std::string text = dump(options);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
        step.exit_status = exit_success;
        return step;
    }
    // Without a file a re-read reads nothing, so no re-reader is started; a hang-up
    // stays as harmless as it is while the file's re-reader waits for one.
    if (config.empty()) {
        platform::drop_hangups();
        return step;
    }
    step.rereaders = std::make_unique<Rereaders>(*step.loader, std::move(config));
    return step;
}

}  // namespace tk
