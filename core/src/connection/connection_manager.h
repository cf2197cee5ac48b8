// Link monitor and quality chooser of the host.
#pragma once

namespace zvr {

class ConnectionManager {
 public:
  ConnectionManager() = default;
};

}  // namespace zvr
