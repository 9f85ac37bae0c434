// The record of the values that the steps of one run share.
#pragma once

#include <cstdint>
#include <memory>

#include "inventory.h"
#include "store.h"
#include "url.h"

namespace tk {

class Client;

// What the steps of one run share; made by the run driver, passed by reference.
struct Run {
    Url baseurl;                     // path ends in "/", no query or fragment
    std::unique_ptr<Client> client;  // carries the login's cookies
    Store store;                     // storagepath, createddirs, the lock and the batch
    std::int64_t dwncount = 0;       // files (previews included) fetched
    Inventory fulllist;              // mirror inventory, empty otherwise

    Run();
    ~Run();
};

}  // namespace tk
