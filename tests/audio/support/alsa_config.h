// An ALSA configuration of the test's own in place of the system's, for this process. ALSA reads
// its configuration when it is first used, once per process: make this before anything opens a
// stream.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mirvel::test {

class AlsaConfig {
 public:
  explicit AlsaConfig(const std::string& text) {
    path_ = std::filesystem::temp_directory_path() / ("mirvel-alsa-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(++count()) + ".conf");
    std::ofstream(path_) << text;
    ::setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
  }
  ~AlsaConfig() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  AlsaConfig(const AlsaConfig&) = delete;
  AlsaConfig& operator=(const AlsaConfig&) = delete;

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// Speakers and a microphone that take and give samples and play into nothing.
inline constexpr const char* kNullAlsa = "pcm.!default { type null }\n";

}  // namespace mirvel::test
