// A recorder's settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/event.h"
#include "base/sync.h"

namespace quorvel {

struct RecorderSettings {
  Path output_dir;
  std::uint32_t sample_rate = 16000;
  std::uint32_t extra_setting = 200;  // no operation reads or changes it
};

// Settings accepted at any time, never validated. Lock: mu_, a leaf, held
// only to copy or replace a field.
class SettingsStore {
 public:
  // output_dir is the working directory now ("." if it cannot be read).
  SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  void set_output_dir(std::string_view utf8_path) QV_EXCLUDES(mu_);
  void set_sample_rate(std::uint32_t hz) QV_EXCLUDES(mu_);
  RecorderSettings get() const QV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  RecorderSettings settings_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvel
