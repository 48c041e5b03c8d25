// How the user's daemons on one machine find each other: each announces itself by a file in a
// shared directory, named by its node id and holding its socket path. A daemon told to pin
// content it has no ticket for asks the others.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mirvel::pemto_daemon {

class Discovery {
 public:
  // Uses `dir`, creating it for its owner only. A directory that others could write to is
  // refused: whoever can write there could point us at a socket of their choosing.
  static Result<Discovery> open(const std::filesystem::path& dir);

  Result<void> announce(const std::string& node_id, const std::filesystem::path& socket) const;
  void withdraw(const std::string& node_id) const;
  // The other daemons announced, at most `kMaxDiscovered`, as (node id, socket).
  std::vector<std::pair<std::string, std::filesystem::path>> others(
      const std::string& own_node_id) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace mirvel::pemto_daemon
