// The database backup: made by the server, fetched into the store, then deleted there.
#pragma once

namespace tk {

struct Run;

// Has the server write a backup, downloads it into "backup" below the store root and
// asks the server to delete it. Throws Fatal on every failure but a refused deletion.
void createbackup(Run& run);

}  // namespace tk
