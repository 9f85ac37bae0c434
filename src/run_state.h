// The record of the values that the steps of one run share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "inventory.h"
#include "platform.h"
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
    Inventory fulllist;                           // mirror inventory, empty otherwise
    // Folders that got a new sub-folder this run and still need flushing, so that the
    // new folder's name outlives a power cut together with the files below it.
    std::vector<std::string> unflushed_folders;
    // This run's hold on the store (hold_store); settled once the root exists.
    platform::StoreLock store_lock;
    bool store_settled = false;

    Run();
    ~Run();
};

}  // namespace tk
