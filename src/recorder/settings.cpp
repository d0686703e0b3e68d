#include "recorder/settings.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace quorvel {

SettingsStore::SettingsStore() {
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  MutexLock lock(mu_);
  settings_.output_dir = ec ? Path(".") : std::move(cwd);
}

void SettingsStore::set_output_dir(std::string_view utf8_path) {
  Path path(utf8_path);  // a plain copy of the bytes, made before locking
  MutexLock lock(mu_);
  settings_.output_dir.swap(path);
}

void SettingsStore::set_sample_rate(std::uint32_t hz) {
  MutexLock lock(mu_);
  settings_.sample_rate = hz;
}

RecorderSettings SettingsStore::get() const {
  MutexLock lock(mu_);
  return settings_;
}

}  // namespace quorvel
