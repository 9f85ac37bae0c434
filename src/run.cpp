#include "run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api.h"
#include "backup.h"
#include "console.h"
#include "http.h"
#include "log.h"
#include "options.h"
#include "path.h"
#include "platform.h"
#include "rereaders.h"
#include "run_state.h"
#include "session.h"
#include "store.h"
#include "transfer.h"

#ifndef TAVROKEEP_HOMEPAGE_HOST
#define TAVROKEEP_HOMEPAGE_HOST "tavrokeep.example.org"
#endif

namespace tk {
namespace {

const std::string homepage = "http://" TAVROKEEP_HOMEPAGE_HOST "/backup-tavro-files.html";

// Switches the log to the file named by the option, made absolute.
void open_log_file(FlagSet& set) {
    std::string log = set.read(appFlags.log);
    if (log.empty()) return;
    std::string working;
    if (!std::filesystem::path(log).is_absolute()) {
        working = platform::working_folder();
        if (working.empty()) throw Fatal{"Error opening log file: cannot determine the working folder"};
    }
    std::string absolute = path_join({working, log});
    set.write(appFlags.log, absolute);
    std::FILE* file = std::fopen(absolute.c_str(), "a+");
    if (!file) throw Fatal{"Error opening log file: " +
                               system_error_text("open", absolute, {errno, std::generic_category()})};
    console_line({"Log-file: ", absolute});
    log_to_file(file, absolute);
}

Url parse_base_address(const std::string& text) {
    Url url;
    std::string error;
    if (!parse_url(text, url, error)) throw Fatal{"ERROR! Tavro URL is not valid"};
    // Endpoints are the base path, "api/" and the command: a query or fragment of the
    // base would land in the middle of them.
    url.has_query = url.has_fragment = false;
    url.query.clear();
    url.fragment.clear();
    ensure_closing_slash(url);
    return url;
}

void log_in(FlagSet& set, Console& console, Run& run) {
    for (;;) {
        while (set.read(appFlags.login).empty())
            set.write(appFlags.login, console.ask("Login: ", "the login"));
        while (set.read(appFlags.pass).empty())
            set.write(appFlags.pass, console.ask("Password: ", "the password", true));
        auto refused = connect(*run.client, run.baseurl, set.read(appFlags.login), set.read(appFlags.pass));
        if (!refused) return;
        console_line({*refused});
        set.write(appFlags.login, std::string());
        set.write(appFlags.pass, std::string());
    }
}

std::string store_root(FlagSet& set, const Url& baseurl) {
    std::string storage = set.read(appFlags.storage);
    if (storage.empty()) {
        storage = platform::working_folder();
        set.write(appFlags.storage, storage);
    }
    std::string path = baseurl.path;
    std::replace(path.begin(), path.end(), '/', path_separator);
    return path_join({storage, baseurl.host, path});
}

void mirror_dialog(FlagSet& set, Console& console, Run& run) {
    const std::size_t count = run.fulllist.count_without_preview_mark();

    if (set.read(appFlags.log).empty() && count > 0 && !console.confirm_deletion(static_cast<std::int64_t>(count)))
        return;
    run.fulllist.for_each_path([](const std::string& path) {
        std::error_code ignored;
        if (std::filesystem::remove(path, ignored)) log_values({"Delete:", path});
    });
}

int run_steps(std::span<const std::string> args) {
    FlagSet& set = flags();
    ParseOutcome parsed = set.parse(args.subspan(std::min<std::size_t>(1, args.size())));
    if (!parsed.ok) {
        if (!parsed.message.empty()) std::fprintf(stderr, "%s\n", parsed.message.c_str());
        std::fputs(set.usage().c_str(), stderr);
        return 2;
    }
    ConfigStep config = configuration_step(set, args.empty() ? std::string() : args[0]);
    if (config.exit_status) return *config.exit_status;

    console_line({"Backup Tavro Files v1.1.0", " beta, made by the tavrokeep developers"});
    console_line({"Help: ", homepage});
    if (set.read(appFlags.help)) platform::open_browser(homepage);

    Console console;
    Run run;
    open_log_file(set);
    log_line("Start tavrokeep");

    while (set.read(appFlags.url).empty()) set.write(appFlags.url, console.ask("Tavro URL: ", "the Tavro URL"));
    run.baseurl = parse_base_address(set.read(appFlags.url));
    run.client = std::make_unique<Client>(true);
    log_in(set, console, run);

    run.storagepath = store_root(set, run.baseurl);
    log_values({"Storage path: ", run.storagepath});

    if (set.read(appFlags.mirror)) run.fulllist = getfulllist(run.storagepath);
    loadfiles(run, getmaxid(set.read(appFlags.mirror), run.storagepath));
    if (run.dwncount == 0) log_line("There are no files to download");
    if (set.read(appFlags.mirror)) mirror_dialog(set, console, run);
    if (set.read(appFlags.db)) createbackup(run);

    log_line("tavrokeep has been successfully finished");
    log_close();
    return 0;
}

}  // namespace

Run::Run() = default;
Run::~Run() = default;

int run_main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    unbuffer_console();
    platform::install_interrupt_cleanup();
    FlagSet& set = flags();
    if (!args.empty()) set.set_program(args[0]);
    register_options(set, appFlags, loaderFlags);
    try {
        // Inside the catch: libcurl that cannot start is a fatal line like any other.
        CurlGlobal curl;
        return run_steps(args);
    } catch (const Fatal& fatal) {
        if (fatal.channel == FatalChannel::stdout_only)
            console_write(fatal.line + "\n");
        else if (!fatal.line.empty())
            log_fatal(fatal.line);
        log_close();
        return fatal.status;
    }
}

}  // namespace tk
