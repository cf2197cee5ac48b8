/*
 * Treats an effective user id of 0 (root) as administrator.
 */
#include <unistd.h>

#include "os/process_identity.h"

namespace zvr::os {

bool runs_as_administrator() { return ::geteuid() == 0; }

}  // namespace zvr::os
