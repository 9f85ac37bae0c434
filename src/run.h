// One backup pass, and the values that its steps share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "url.h"

namespace tk {

class Client;

// What the steps of one run share; made by the run driver, passed by reference.
struct Run {
    Url baseurl;                                  // path ends in "/", no query or fragment
    std::unique_ptr<Client> client;               // carries the login's cookies
    std::string storagepath;                      // the store root
    std::unordered_set<std::string> createddirs;  // folders made or found this run
    std::int64_t dwncount = 0;                    // files (previews included) fetched
    std::unordered_set<std::string> fulllist;     // mirror inventory, empty otherwise

    Run();
    ~Run();
};

// Runs the program with its command line (args[0] is the program as invoked) and
// returns the exit status.
int run_main(std::span<const std::string> args);

}  // namespace tk
