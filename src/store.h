// The local store's two scans (the highest stored id, and the inventory for mirror mode).
//
// Layout below the store root: <IdTable>/<Folder>/<Id> for a stored file, "_" + <Id>
// beside it for its preview, and "backup" for database backups. A stored file's name is
// its id and nothing else; a preview's name begins with "_" and so never reads as a
// number. The scans tell the two apart by exactly that.
#pragma once

#include <cstdint>
#include <string>

#include "inventory.h"

namespace tk {

// The highest id among the stored files of the highest-numbered group folder of every
// folder in the store root, or 0. Returns 0 at once when `mirror` is set, and 0 when the
// root cannot be opened. Throws Fatal with the system error's text (operation, path,
// reason) when the root or a table folder opens but cannot be listed, or a table folder
// cannot be opened. Reads listings only, never file content.
std::int64_t getmaxid(bool mirror, const std::string& storagepath);

// The mirror inventory: every plain file, at any depth, inside a root folder whose name
// reads as a number other than 0, by the path_join text that the walk makes for it.
// Empty when the root cannot be opened; throws Fatal like getmaxid.
Inventory getfulllist(const std::string& storagepath);

}  // namespace tk
