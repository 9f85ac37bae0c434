// The local store's two scans (the highest stored id, and the inventory for mirror mode).
//
// Layout below the store root: <IdTable>/<Folder>/<Id> for a stored file, "_" + <Id>
// beside it for its preview, and "backup" for database backups. A stored file's name is
// its id and nothing else; a preview's name begins with "_" and so never reads as a
// number. The scans tell the two apart by exactly that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "inventory.h"

namespace tk {

namespace platform {
class StoreLock;
}

// A download is written under ".tavrokeep-" + ten random letters or digits + ".part"
// beside its target: a name that never reads as a number and never begins with "_",
// so it passes neither for a stored file nor for a preview.
inline constexpr std::string_view temporary_prefix = ".tavrokeep-";
inline constexpr std::string_view temporary_suffix = ".part";
bool is_temporary_name(std::string_view name);

// Takes the store for this run, so that no other tavrokeep run writes into it, and then
// removes what runs that were killed left behind: the temporaries beside stored files
// and in the backup folder. Since every run that writes holds the store first, none of
// them is a file that a live run is still writing. `inventory_follows`: a mirror run's
// getfulllist walks the numbered tables next and removes theirs, so they are not listed
// twice. not_yet while the root does not exist (the hold is taken when it is made);
// without_lock where the file system offers no hold (then nothing is removed). Throws
// Fatal with status 1 when another run holds the store.
enum class StoreHold { not_yet, held, without_lock };
StoreHold hold_store(platform::StoreLock& lock, const std::string& storagepath,
                     bool inventory_follows = false);

// The highest id among the stored files of the highest-numbered group folder of every
// folder in the store root, or 0. Returns 0 at once when `mirror` is set, and 0 when the
// root cannot be opened. Throws Fatal with the system error's text (operation, path,
// reason) when the root or a table folder opens but cannot be listed, or a table folder
// cannot be opened. Reads listings only, never file content.
std::int64_t getmaxid(bool mirror, const std::string& storagepath);

// The mirror inventory: every plain file, at any depth, inside a root folder whose name
// reads as a number other than 0, by the path_join text that the walk makes for it;
// temporaries are no stored files and never members. With `remove_temporaries` (the
// store is held), those beside stored files are removed on the way.
// Empty when the root cannot be opened; throws Fatal like getmaxid.
Inventory getfulllist(const std::string& storagepath, bool remove_temporaries = false);

}  // namespace tk
