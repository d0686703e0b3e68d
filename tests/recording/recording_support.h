// Helpers shared by the tests of the recording pieces: scratch directories,
// a small tmpfs, and an independent strict reading of a WAV file.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::recording::testing {

namespace fs = std::filesystem;

// A fresh directory under the temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-rec-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A tmpfs of `size` mounted over a fresh directory, detached on destruction.
// mount() needs CAP_SYS_ADMIN; without it the test skips (see mount_or_skip).
class SmallTmpfs {
 public:
  // Returns the errno of a failed mount, 0 on success.
  int mount(const std::string& options, unsigned long flags = 0) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", flags, options.c_str()) != 0) return errno;
    mounted_ = true;
    return 0;
  }
  SmallTmpfs() = default;
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) (void)::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

#define QV_MOUNT_OR_SKIP(fs_, ...)                                                           \
  do {                                                                                       \
    if (int e_ = (fs_).mount(__VA_ARGS__); e_ != 0)                                          \
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(e_)                     \
                   << "); needs root or CAP_SYS_ADMIN";                                      \
  } while (0)

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint16_t(b[at] | b[at + 1] << 8);
}

// A WAV file as the tests read it, independently of the writer.
struct WavFile {
  std::uint32_t sample_rate = 0;
  std::vector<std::int16_t> samples;
};

// Parses `path` strictly as what the writer promises: a 44-byte mono 16-bit
// PCM header whose RIFF and data sizes agree and match the file's length
// exactly, or, with `max_uncounted`, leave at most that many bytes after the
// data chunk uncounted (which players ignore). Returns nullopt (and records
// a test failure saying why) otherwise. The samples are the counted ones.
inline std::optional<WavFile> parse_wav(const fs::path& path, std::size_t max_uncounted = 0) {
  const std::vector<std::uint8_t> b = read_bytes(path);
  auto tag = [&](std::size_t at, const char* t) { return std::memcmp(b.data() + at, t, 4) == 0; };
  if (b.size() < 44) {
    ADD_FAILURE() << path << ": " << b.size() << " bytes, shorter than a header";
    return std::nullopt;
  }
  const bool shape = tag(0, "RIFF") && tag(8, "WAVE") && tag(12, "fmt ") && le32(b, 16) == 16 &&
                     le16(b, 20) == 1 && le16(b, 22) == 1 && le16(b, 34) == 16 &&
                     le16(b, 32) == 2 && le32(b, 28) == 2 * le32(b, 24) && tag(36, "data");
  if (!shape) {
    ADD_FAILURE() << path << ": not a mono 16-bit PCM header";
    return std::nullopt;
  }
  const std::uint32_t riff = le32(b, 4), data = le32(b, 40);
  if (riff != data + 36 || data > b.size() - 44 || b.size() - 44 - data > max_uncounted) {
    ADD_FAILURE() << path << ": sizes RIFF " << riff << ", data " << data << " for a file of "
                  << b.size() << " bytes";
    return std::nullopt;
  }
  WavFile wav;
  wav.sample_rate = le32(b, 24);
  for (std::size_t i = 44; i + 1 < 44 + std::size_t{data}; i += 2) {
    wav.samples.push_back(static_cast<std::int16_t>(le16(b, i)));
  }
  return wav;
}

// n samples of a recognisable pattern starting at sample `from`.
inline std::vector<std::int16_t> pattern(std::size_t from, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((from + i) * 7919 % 65536);
  return out;
}

}  // namespace quorvel::recording::testing
