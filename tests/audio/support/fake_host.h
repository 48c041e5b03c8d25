// An ALSA host without hardware: devices, default configurations and which configurations build
// are set by the test, every build attempt is recorded, and the data callback of the last stream
// built stays reachable so a test can play the device's part.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/alsa.h"

namespace mirvel::audio::fakes {

// A build succeeds only when its exact (device name, configuration) pair is in `opens`, and every
// attempt is appended to `attempts` before that check, so refused ones are recorded too.
class FakeHost final : public alsa::Host {
 public:
  std::optional<std::string> default_name;
  // An empty entry lists a device without a name.
  std::vector<std::optional<std::string>> listed;
  std::map<std::string, alsa::DeviceConfig> defaults;  // others fail
  // A match needs equal names and equal configurations, so a config that differs in any field is
  // refused.
  std::vector<std::pair<std::string, alsa::StreamConfig>> opens;  // what builds
  std::vector<std::pair<std::string, alsa::StreamConfig>> attempts;
  int live_streams = 0;
  // These point into the callbacks held by a stream the caller owns; they are cleared when that
  // stream is destroyed.
  alsa::InputCallback* input = nullptr;    // the newest stream's callbacks
  alsa::OutputCallback* output = nullptr;
  bool playing = false;

  // Only runs of the same name collapse: attempts on A, A, B, A give A, B, A.
  std::vector<std::string> tried_devices() const {
    std::vector<std::string> out;
    for (auto& [name, config] : attempts) {
      if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
  }
  std::vector<alsa::StreamConfig> tried_configs() const {
    std::vector<alsa::StreamConfig> out;
    for (auto& a : attempts) out.push_back(a.second);
    return out;
  }

  std::optional<alsa::Device> default_device(alsa::Direction) override {
    if (!default_name) return std::nullopt;
    return alsa::Device{*default_name};
  }
  std::vector<alsa::Device> devices(alsa::Direction) override {
    std::vector<alsa::Device> out;
    for (auto& n : listed) out.push_back(alsa::Device{n});
    return out;
  }
  // A device without a name is looked up under the empty string, like any other key.
  Result<alsa::DeviceConfig> default_config(const alsa::Device& d, alsa::Direction) override {
    auto it = defaults.find(d.name.value_or(""));
    if (it == defaults.end()) return fail("no default configuration");
    return it->second;
  }
  Result<std::unique_ptr<alsa::Stream>> build_input(const alsa::Device& d,
                                                    const alsa::StreamConfig& c,
                                                    alsa::InputCallback data,
                                                    alsa::ErrorCallback) override {
    if (!record(d, c)) return fail("configuration refused");
    auto s = std::make_unique<Stream>(this);
    s->input = std::move(data);
    // Another build of the same direction replaces this pointer, so it always names the newest
    // stream's callback.
    input = &s->input;
    return std::unique_ptr<alsa::Stream>(std::move(s));
  }
  Result<std::unique_ptr<alsa::Stream>> build_output(const alsa::Device& d,
                                                     const alsa::StreamConfig& c,
                                                     alsa::OutputCallback data,
                                                     alsa::ErrorCallback) override {
    if (!record(d, c)) return fail("configuration refused");
    auto s = std::make_unique<Stream>(this);
    s->output = std::move(data);
    output = &s->output;
    return std::unique_ptr<alsa::Stream>(std::move(s));
  }

 private:
  struct Stream final : alsa::Stream {
    // Each stream keeps a plain pointer to its host, so the host must outlive every stream it
    // built.
    explicit Stream(FakeHost* h) : host(h) { ++host->live_streams; }
    ~Stream() override {
      --host->live_streams;
      // An older stream that outlives a newer one leaves the newer stream's pointer in place.
      if (host->input == &input) host->input = nullptr;
      if (host->output == &output) host->output = nullptr;
    }
    // Play only raises the flag; the test calls the callbacks itself through `input` or `output`.
    Result<void> play() override {
      host->playing = true;
      return {};
    }
    FakeHost* host;
    alsa::InputCallback input;
    alsa::OutputCallback output;
  };

  bool record(const alsa::Device& d, const alsa::StreamConfig& c) {
    std::string name = d.name.value_or("");
    attempts.emplace_back(name, c);
    return std::find(opens.begin(), opens.end(), std::pair{name, c}) != opens.end();
  }
};

}  // namespace mirvel::audio::fakes
