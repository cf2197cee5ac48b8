// Link monitor and quality chooser of the host.
#pragma once

#include "connection/quality.h"

namespace zvr {

class ConnectionManager {
 public:
  ConnectionManager() = default;
};

}  // namespace zvr
