// Moving a finished file to its final name inside one folder without ever replacing a file.
#pragma once

namespace zvr::os {

// Moves `from` to `to`, both names inside the folder open at `dir_fd`, unless something (a file,
// a folder, a link) already stands at `to`. Returns 0, EEXIST when `to` is taken, or another
// errno. Works on file systems without an atomic no-replace rename (network and many FUSE
// mounts), with the best no-replace method they offer.
int move_without_replacing(int dir_fd, const char* from, const char* to);

}  // namespace zvr::os
