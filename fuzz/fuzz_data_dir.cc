// Hostile mounts tables and host names: choosing the data directory never crashes or reads out
// of bounds, and its result is always the plain base directory or one directory below its
// "hosts" directory, named by a usable host name.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvel;
  // The input is the data home, a NUL, the text of /etc/hostname, a NUL and the mounts table.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = [&in]() {
    size_t at = in.find('\0');
    std::string_view part = in.substr(0, at);
    in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
    return std::string(part);
  };
  std::string data_home = cut();
  std::string hostname = cut();
  identity::DataDirSources sources;
  sources.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data_home;
    if (name == "HOSTNAME") return std::string("env-host");
    return std::nullopt;
  };
  sources.home = "/home/ann";
  sources.etc_hostname = hostname;
  sources.mounts = std::string(in);

  auto dir = identity::data_dir_from(sources);
  if (!dir) std::abort();
  std::filesystem::path platform = !data_home.empty() && data_home.front() == '/'
                                       ? std::filesystem::path(data_home)
                                       : std::filesystem::path("/home/ann/.local/share");
  std::filesystem::path base = platform / "mirvel";
  if (*dir == base) return 0;
  std::string host = dir->filename().native();
  if (dir->parent_path() != base / "hosts" || host.empty() || host == "." || host == ".." ||
      host.find('/') != std::string::npos)
    std::abort();
  if (host != "env-host" && hostname.find(host) == std::string::npos) std::abort();
  return 0;
}
