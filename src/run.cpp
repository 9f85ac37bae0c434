#include "run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup.h"
#include "console.h"
#include "http.h"
#include "log.h"
#include "options.h"
#include "path.h"
#include "platform_console.h"
#include "platform_descriptors.h"
#include "platform_paths.h"
#include "platform_process.h"
#include "platform_signals.h"
#include "rereaders.h"
#include "run_state.h"
#include "session.h"
#include "store.h"
#include "transfer.h"

// The host's default is the build setting's, in the top CMakeLists.txt only.
#ifndef TAVROKEEP_HOMEPAGE_HOST
#error "TAVROKEEP_HOMEPAGE_HOST comes from the build (src/CMakeLists.txt)"
#endif

namespace tk {
namespace {

const std::string homepage = "http://" TAVROKEEP_HOMEPAGE_HOST "/backup-tavro-files.html";

// Switches the log to the file named by the option, made absolute.
// Returns whether the log now goes to a file.
bool open_log_file(Options& appFlags) {
    std::string log = appFlags.get(&AppFlags::log);
    if (log.empty()) return false;
    std::string working;
    if (is_relative_path(log)) {
        working = platform::working_folder();
        if (working.empty())
            throw Fatal{"Error opening log file: cannot determine the working folder"};
    }
    std::string absolute = path_join({working, log});
    appFlags.set(&AppFlags::log, absolute);
    // Binary, so that Windows writes each line end as the lone line feed it is.
    std::FILE* file = platform::open_file(absolute, "a+b");
    if (!file)
        throw Fatal{"Error opening log file: " +
                    system_error_text("open", absolute, {errno, std::generic_category()})};
    console_line({"Log-file: ", absolute});
    log_to_file(file, absolute);
    return true;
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

void log_in(Options& appFlags, Console& console, Run& run) {
    // The refusal itself goes to the console alone; an unattended run, whose input ends
    // at the next prompt, must still leave the reason in its log.
    std::string after_refusal;
    for (;;) {
        // The login and the password are read together: a re-read between two reads
        // could pair the login of one file with the password of another.
        AppFlags now = appFlags.snapshot();
        if (now.login.empty()) {
            appFlags.set(&AppFlags::login, console.ask("Login: ", "the login" + after_refusal));
            continue;
        }
        if (now.pass.empty()) {
            appFlags.set(&AppFlags::pass,
                         console.ask("Password: ", "the password" + after_refusal, true));
            continue;
        }
        auto refused = connect(*run.client, run.baseurl, now.login, now.pass);
        if (!refused) return;
        after_refusal = ", after the server refused the login";
        console_line({*refused});
        appFlags.update([](FlagSet& flags) {
            flags.set("User", "");
            flags.set("Psw", "");
        });
    }
}

// The folder of the storage option, the working folder when that is empty.
std::string storage_folder(Options& appFlags) {
    std::string storage = appFlags.get(&AppFlags::storage);
    if (storage.empty()) {
        storage = platform::working_folder();
        appFlags.set(&AppFlags::storage, storage);
    }
    return storage;
}

// Nobody is asked when the log went to a file at the start. That is where the log
// goes, whatever a re-read has since made of the option: a console run must not
// start deleting without a question because its configuration file changed.
void mirror_dialog(bool log_in_file, Console& console, Run& run) {
    const std::size_t count = run.fulllist.count_without_preview_mark();

    if (!log_in_file && count > 0 && !console.confirm_deletion(static_cast<std::int64_t>(count)))
        return;
    run.store.remove_files(run.fulllist);
}

// Overwrites the password in the process's own arguments, where other users of the
// machine would read it in the process list for as long as the run lasts. `argv` is
// main's, whose argv[1] is the first of the parsed arguments.
void hide_password_arguments(const ParseOutcome& parsed, char** argv) {
    for (const ArgumentValue& value : parsed.values)
        if (is_password_flag(value.name))
            platform::hide_argument(argv[value.index + 1] + value.offset);
}

int run_steps(Options& appFlags, std::span<const std::string> args, char** argv) {
    ParseOutcome parsed = appFlags.parse(args.subspan(std::min<std::size_t>(1, args.size())));
    hide_password_arguments(parsed, argv);
    if (!parsed.ok) {
        if (!parsed.message.empty()) std::fprintf(stderr, "%s\n", parsed.message.c_str());
        std::fputs(appFlags.usage().c_str(), stderr);
        return exit_command_line;
    }
    if (std::string warning =
            ignored_arguments_warning(parsed.ignored, appFlags.get(&AppFlags::mirror));
        !warning.empty())
        std::fprintf(stderr, "%s\n", warning.c_str());
    ConfigStep config = configuration_step(
        appFlags, args.empty() || !config_beside_program ? std::string() : args[0]);
    if (config.exit_status) return *config.exit_status;

    console_line({"Backup Tavro Files v1.1.0", " beta, made by the tavrokeep developers"});
    console_line({"Help: ", homepage});
    if (appFlags.get(&AppFlags::help)) platform::open_browser(homepage);

    Console console;
    Run run;
    const bool log_in_file = open_log_file(appFlags);
    log_line("Start tavrokeep");

    while (appFlags.get(&AppFlags::url).empty())
        appFlags.set(&AppFlags::url, console.ask("Tavro URL: ", "the Tavro URL"));
    run.baseurl = parse_base_address(appFlags.get(&AppFlags::url));
    run.client = std::make_unique<Client>(true);
    log_in(appFlags, console, run);

    run.store.set_storagepath(store_root(storage_folder(appFlags), run.baseurl));
    log_values({"Storage path: ", run.store.storagepath()});
    // Read once for the inventory, the paging and the deletion: a re-read that turned
    // mirror mode off and on again in between would have the dialog delete files that
    // were never compared with the server's list.
    const bool mirror = appFlags.get(&AppFlags::mirror);
    run.store.lock();
    // The walk reads the disk while the first pages arrive.
    std::unique_ptr<InventoryWalk> walk;
    if (mirror)
        walk = run.store.start_inventory();
    else
        run.store.remove_leftovers();
    loadfiles(run, getmaxid(mirror, run.store.storagepath()), walk.get());
    if (run.dwncount == 0) log_line("There are no files to download");
    if (mirror) mirror_dialog(log_in_file, console, run);
    if (appFlags.get(&AppFlags::db)) createbackup(run);

    log_line("tavrokeep has been successfully finished");
    log_close();
    return exit_success;
}

}  // namespace

Run::Run() = default;
Run::~Run() = default;

int run_main(int argc, char** argv) {
    const std::vector<std::string> args = platform::arguments(argc, argv);
    platform::binary_standard_streams();
    unbuffer_console();
    platform::install_interrupt_cleanup();
    platform::report_interrupts(log_interrupted);
    // Before the configuration's re-readers start the first other thread.
    platform::reserve_descriptors();
    // The one options object of the process; it outlives the re-readers, which the
    // configuration step stops before run_steps returns.
    Options appFlags(args.empty() ? std::string("tavrokeep") : args[0]);
    try {
        // Inside the catch: libcurl that cannot start is a fatal line like any other.
        CurlGlobal curl;
        return run_steps(appFlags, args, argv);
    } catch (const Fatal& fatal) {
        if (fatal.channel == FatalChannel::stdout_only)
            console_write(fatal.line + "\n");
        else if (!fatal.line.empty()) {
            if (!fatal.reason.empty()) log_fatal(fatal.reason);
            log_fatal(fatal.line);
        }
        log_close();
        return fatal.status;
    }
}

}  // namespace tk
