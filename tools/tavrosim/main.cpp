// The simulated Tavro server as a program, for the demo and the benchmark.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavrosim.h"

namespace {

constexpr const char* usage =
    "usage: tavrosim [--port N] [--base /crm/] [--user U] [--password P]\n"
    "                [--sample small|demo] [--tables T --folders F --files N\n"
    "                 --min-size B --max-size B --preview-every K] [--big-file BYTES]\n"
    "                [--cert FILE --key FILE] [--port-file PATH]\n"
    "Serves until SIGTERM or SIGINT.\n";

// Status 2 marks a usage error; a server that fails to start makes main return 1 instead.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "tavrosim: " << message << "\n" << usage;
    std::exit(2);
}

// Accepts a whole non-negative number. stoll stops at the first character it can't use, so "12k"
// gives 12 with used at 2, and the comparison with the length of 3 turns it down.
long long count_of(std::string_view flag, const std::string& text) {
    std::size_t used = 0;
    // The -1 stays when stoll throws. For an empty text, used and the length are both 0, so this
    // value is what gets it rejected.
    long long value = -1;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0) fail("bad value for " + std::string(flag) + ": " + text);
    return value;
}

// Written under another name and renamed, so that a script polling for the
// file never reads it half-written.
void write_port_file(const std::string& path, int port) {
    // The partial file sits next to the target, so the rename stays within one file system and
    // replaces an older port file in one step.
    const std::string partial = path + ".partial";
    {
        // The stream lives in its own block so that it is flushed and closed before the rename
        // makes the file visible.
        std::ofstream out(partial, std::ios::trunc);
        out << port << "\n";
        if (!out) fail("cannot write " + partial);
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    if (error) fail("cannot write " + path + ": " + error.message());
}

// Sizes of the sample given one by one; each replaces the chosen sample's value.
struct SampleChanges {
    // An empty optional means the option was not given, which differs from 0: "--sample demo
    // --big-file 0" drops the demo's archive, while leaving the option out keeps it.
    std::optional<long long> tables, folders, files, min_size, max_size, preview_every, big_file;

    void apply(tavrosim::Sample& sample) const {
        if (tables) sample.tables = static_cast<int>(*tables);
        if (folders) sample.folders = static_cast<int>(*folders);
        if (files) sample.files = static_cast<int>(*files);
        if (min_size) sample.min_size = static_cast<std::size_t>(*min_size);
        if (max_size) sample.max_size = static_cast<std::size_t>(*max_size);
        if (preview_every) sample.preview_every = static_cast<int>(*preview_every);
        if (big_file) sample.big_file = static_cast<std::size_t>(*big_file);
    }
};

}  // namespace

int main(int argc, char** argv) {
    tavrosim::Options options;
    tavrosim::Sample sample = tavrosim::small_sample();
    SampleChanges changes;
    std::string port_file;

    // Apart from help, each option takes exactly one value, so a round of the loop consumes two
    // arguments.
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << usage;
            return 0;
        }
        // Tested after help, which takes no value, and before the name is looked up, so an unknown
        // option at the very end is reported as lacking a value.
        if (i + 1 >= argc) fail("missing value for " + std::string(flag));
        const std::string value = argv[++i];
        // Maps each numeric option to the field it fills, so a further count needs a row here, a
        // field in SampleChanges and a line in apply.
        const std::map<std::string_view, std::optional<long long>*> counts{
            {"--tables", &changes.tables},     {"--folders", &changes.folders},
            {"--files", &changes.files},       {"--min-size", &changes.min_size},
            {"--max-size", &changes.max_size}, {"--preview-every", &changes.preview_every},
            {"--big-file", &changes.big_file}};
        if (const auto count = counts.find(flag); count != counts.end()) {
            *count->second = count_of(flag, value);
        } else if (flag == "--port") {
            options.port = static_cast<int>(count_of(flag, value));
        } else if (flag == "--base") {
            options.base_path = value;
        } else if (flag == "--user") {
            options.user = value;
        } else if (flag == "--password") {
            options.password = value;
        } else if (flag == "--cert") {
            options.cert_file = value;
        } else if (flag == "--key") {
            options.key_file = value;
        } else if (flag == "--port-file") {
            port_file = value;
        } else if (flag == "--sample") {
            if (value == "small")
                sample = tavrosim::small_sample();
            else if (value == "demo")
                sample = tavrosim::demo_sample();
            else
                fail("unknown sample " + value);
        } else {
            fail("unknown option " + std::string(flag));
        }
    }
    // Applied once all arguments are read, so that order doesn't matter: "--files 10 --sample
    // demo" gives the demo sample with 10 files, although --sample replaces the whole struct.
    changes.apply(sample);
    // The server turns to TLS only when both are set, so one alone would quietly give plain HTTP.
    if (options.cert_file.empty() != options.key_file.empty()) fail("--cert and --key go together");

    // Blocked before any thread starts, so that every server thread inherits
    // the mask and the signals reach sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tavrosim::Server server(options);
    // set_entries takes its vector by value, so this one stays intact for the count printed below.
    const auto entries = tavrosim::generate(sample);
    server.set_entries(entries);
    server.set_recording(false);  // a standalone run may serve for hours
    try {
        server.start();
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    // Comes after start because the system may have picked the port, and a script that sees the
    // file can connect at once.
    if (!port_file.empty()) write_port_file(port_file, server.port());
    // endl flushes, so a reader on a pipe gets the line while the server runs.
    std::cout << "tavrosim listening on " << server.url() << std::endl;
    std::cerr << "tavrosim: " << entries.size() << " files, user " << options.user << ", password "
              << options.password << "\n";

    int received = 0;
    // Taking the signal here rather than in a handler lets stop run as ordinary code, free to lock
    // mutexes and join threads.
    sigwait(&stop_signals, &received);
    server.stop();
    return 0;
}
