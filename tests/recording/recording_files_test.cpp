#include "recording/recording_files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "recording/recording_support.h"

namespace quorvel::recording {
namespace {

using namespace std::chrono;
using testing::parse_wav;
using testing::pattern;
using testing::TempDir;
namespace fs = std::filesystem;

// 2026-12-15 09:30:00 UTC.
const system_clock::time_point kWhen = sys_days{year{2026} / 12 / 15} + hours{9} + minutes{30};

// Sets TZ for the scope of a test and restores it after.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

IoResult<RecordingFiles> create(const fs::path& dir, std::string_view app = "Zoom",
                                std::uint32_t rate = 16000) {
  return RecordingFiles::create(dir, app, rate, kWhen, WavWriter::Clock::now());
}

TEST(RecordingFiles, ReducesTheAppNameToSafeCharacters) {
  struct Case {
    std::string app;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"Zoom", "Zoom"},
      {"Microsoft Teams", "Microsoft_Teams"},
      {"ok-name_1.2", "ok-name_1.2"},
      {"a/b\\c:d*e", "a_b_c_d_e"},
      {"../etc/passwd", "_._etc_passwd"},  // no hidden file, no directory part
      {".", "_"},
      {"..", "_."},
      {"", "meeting"},
      {"Zo\xC3\xB6m", "Zo_m"},              // one '_' per UTF-8 character
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},   // two CJK characters
      {"\xF0\x9F\x8E\xA7 call", "__call"},  // a 4-byte character and a space
      {"\xFF\xFE", "__"},                   // bytes that are not UTF-8: one each
      {"bad\xC3", "bad_"},                  // a cut-off sequence
      {"tab\there\nnl", "tab_here_nl"},
      {std::string(100, 'a'), std::string(64, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_stem(c.app), c.stem) << c.app;
}

TEST(RecordingFiles, TimestampIsLocalTime) {
  for (auto [tz, text] : {std::pair{"UTC", "2026-12-15_09-30-00"},
                          std::pair{"XYZ-2", "2026-12-15_11-30-00"},
                          std::pair{"XYZ+10", "2026-12-14_23-30-00"}}) {
    TimeZone zone(tz);
    EXPECT_EQ(local_timestamp(kWhen), text) << tz;
  }
}

TEST(RecordingFiles, CreatesThreeNamedFilesWithHeaders) {
  TimeZone zone("UTC");
  TempDir dir;
  auto result = create(dir.path(), "Google Chrome", 48000);
  ASSERT_TRUE(std::holds_alternative<RecordingFiles>(result)) << std::get<IoError>(result).message;
  RecordingFiles& files = std::get<RecordingFiles>(result);
  const std::string stem = "Google_Chrome-2026-12-15_09-30-00";
  EXPECT_EQ(files.paths().mixed, dir.path() / (stem + "-mixed.wav"));
  EXPECT_EQ(files.paths().others, dir.path() / (stem + "-others.wav"));
  EXPECT_EQ(files.paths().self, dir.path() / (stem + "-self.wav"));

  // Aligned blocks reach the matching files.
  ASSERT_FALSE(files.append(pattern(0, 500), pattern(1000, 500), pattern(2000, 500)));
  ASSERT_FALSE(files.finish());
  const std::pair<fs::path, std::size_t> expected[] = {
      {files.paths().mixed, 2000}, {files.paths().others, 1000}, {files.paths().self, 0}};
  for (const auto& [path, from] : expected) {
    auto wav = parse_wav(path);
    ASSERT_TRUE(wav) << path;
    EXPECT_EQ(wav->sample_rate, 48000u);
    EXPECT_EQ(wav->samples, pattern(from, 500)) << path;
  }
  EXPECT_EQ(entries(dir.path()).size(), 3u);
}

TEST(RecordingFiles, PathsAreAbsoluteForARelativeDirectory) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto result = create(".");
  fs::current_path(old);
  ASSERT_TRUE(std::holds_alternative<RecordingFiles>(result));
  const RecordingPaths& paths = std::get<RecordingFiles>(result).paths();
  for (const fs::path& p : {paths.mixed, paths.others, paths.self}) {
    EXPECT_TRUE(p.is_absolute()) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::equivalent(p.parent_path(), dir.path())) << p;
  }
}

// Any one existing name moves all three to the next stem; nothing that
// existed is touched, and nothing of a rejected stem is left.
TEST(RecordingFiles, AClashMovesAllThreeToTheNextCounter) {
  TimeZone zone("UTC");
  const std::string base = "Zoom-2026-12-15_09-30-00";
  struct Case {
    std::vector<std::string> existing;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {{}, base},
      {{base + "-mixed.wav"}, base + "_2"},
      {{base + "-others.wav"}, base + "_2"},
      {{base + "-self.wav"}, base + "_2"},
      {{base + "-self.wav", base + "_2-mixed.wav"}, base + "_3"},
      {{base + "-others.wav", base + "_2-others.wav", base + "_3-self.wav"}, base + "_4"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& name : c.existing) {
      std::ofstream(dir.path() / name) << "keep";
    }
    auto result = create(dir.path());
    ASSERT_TRUE(std::holds_alternative<RecordingFiles>(result)) << c.stem;
    EXPECT_EQ(std::get<RecordingFiles>(result).paths().mixed.filename(), c.stem + "-mixed.wav");

    std::set<std::string> want(c.existing.begin(), c.existing.end());
    for (const char* s : {"-mixed.wav", "-others.wav", "-self.wav"}) want.insert(c.stem + s);
    EXPECT_EQ(entries(dir.path()), want) << c.stem;
    for (const std::string& name : c.existing) {
      EXPECT_EQ(testing::read_bytes(dir.path() / name), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    }
  }
}

TEST(RecordingFiles, ADirectoryThatCannotHoldTheFilesIsRefusedWithItsCause) {
  TempDir dir;
  const fs::path file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path dir;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing", ENOENT, RecordingFiles::kMissingDir},
      {dir.path() / "missing" / "deeper", ENOENT, RecordingFiles::kMissingDir},
      {"", ENOENT, RecordingFiles::kMissingDir},
      {file, ENOTDIR, RecordingFiles::kNotADir},
      {file / "sub", ENOTDIR, RecordingFiles::kNotADir},
  };
  for (const Case& c : cases) {
    auto result = create(c.dir);
    ASSERT_TRUE(std::holds_alternative<IoError>(result)) << c.dir;
    EXPECT_EQ(std::get<IoError>(result).code, c.code) << c.dir;
    EXPECT_EQ(std::get<IoError>(result).message, c.message + ": \"" + c.dir.string() + '"')
        << c.dir;
  }
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"plain-file"});
}

TEST(RecordingFiles, AnUnwritableDirectoryIsRefusedAndLeftEmpty) {
  // Root writes through permission bits, so as root the directory is a
  // read-only mount instead.
  testing::SmallTmpfs ro;
  TempDir plain;
  fs::path dir = plain.path();
  int code = EACCES;
  if (::geteuid() == 0) {
    QV_MOUNT_OR_SKIP(ro, "size=64k", MS_RDONLY);
    dir = ro.path();
    code = EROFS;
  } else {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto result = create(dir);
  ASSERT_TRUE(std::holds_alternative<IoError>(result));
  EXPECT_EQ(std::get<IoError>(result).code, code);
  EXPECT_EQ(std::get<IoError>(result).message,
            std::string(RecordingFiles::kNotWritable) + ": \"" + dir.string() + "\": " +
                std::strerror(code));
  EXPECT_TRUE(entries(dir).empty());
}

TEST(RecordingFiles, ARateTheHeaderCannotHoldLeavesNoFile) {
  TempDir dir;
  for (std::uint32_t rate : {0u, 0x80000000u}) {
    auto result = create(dir.path(), "Zoom", rate);
    ASSERT_TRUE(std::holds_alternative<IoError>(result)) << rate;
    EXPECT_EQ(std::get<IoError>(result).code, EINVAL);
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Fills a small tmpfs first: creating the files still succeeds (inodes are
// free) but their headers cannot be written, and all three are removed.
TEST(RecordingFiles, AFullDiskAtTheStartLeavesNoFile) {
  testing::SmallTmpfs disk;
  QV_MOUNT_OR_SKIP(disk, "size=16k");
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size()).flush();
  }
  auto result = create(disk.path());
  ASSERT_TRUE(std::holds_alternative<IoError>(result));
  EXPECT_EQ(std::get<IoError>(result).code, ENOSPC);
  EXPECT_EQ(std::get<IoError>(result).message, std::strerror(ENOSPC));
  EXPECT_EQ(entries(disk.path()), std::set<std::string>{"filler"});
}

// The disk fills during the recording: the error comes back, and after
// finish() every file parses and holds the aligned prefix it was given.
TEST(RecordingFiles, AFullDiskMidRecordingLeavesThreeValidFiles) {
  testing::SmallTmpfs disk;
  QV_MOUNT_OR_SKIP(disk, "size=96k");
  auto result = RecordingFiles::create(disk.path(), "Zoom", 16000, kWhen, WavWriter::Clock::now(),
                                       {.buffer_bytes = 2048});
  ASSERT_TRUE(std::holds_alternative<RecordingFiles>(result));
  RecordingFiles& files = std::get<RecordingFiles>(result);
  IoStatus status;
  std::size_t total = 0;
  for (int i = 0; i < 1000 && !status; ++i) {
    status = files.append(pattern(total, 160), pattern(total + 7, 160), pattern(total + 9, 160));
    total += 160;
  }
  ASSERT_TRUE(status) << "a 96 KiB file system never filled up";
  EXPECT_EQ(status->code, ENOSPC);
  EXPECT_EQ(files.append(pattern(0, 1), pattern(0, 1), pattern(0, 1))->code, ENOSPC);
  EXPECT_EQ(files.finish()->code, ENOSPC);
  const std::pair<fs::path, std::size_t> expected[] = {{files.paths().mixed, 9},
                                                       {files.paths().others, 7},
                                                       {files.paths().self, 0}};
  std::set<std::size_t> lengths;
  for (const auto& [path, from] : expected) {
    auto wav = parse_wav(path);
    ASSERT_TRUE(wav) << path;
    EXPECT_EQ(wav->samples, pattern(from, wav->samples.size())) << path;
    EXPECT_GT(wav->samples.size(), 0u) << path;
    lengths.insert(wav->samples.size());
  }
  // The writer that failed lost its buffer; the others were cut to match.
  EXPECT_EQ(lengths.size(), 1u) << "the three files end at different lengths";
}

// Removal and the final paths go through the directory the files were made
// in, whatever became of its path: renamed, replaced by a symlink to
// another directory, removed.
TEST(RecordingFiles, RemovalAndPathsFollowTheDirectoryNotItsPath) {
  TempDir root;
  struct Case {
    const char* what;
    bool removed;
  };
  for (const Case c : {Case{"renamed and replaced by a symlink", false}, Case{"removed", true}}) {
    const fs::path dir = root.path() / "out", moved = root.path() / "moved",
                   other = root.path() / "other";
    fs::create_directory(dir);
    fs::create_directory(other);
    auto result = create(dir);
    ASSERT_TRUE(std::holds_alternative<RecordingFiles>(result)) << c.what;
    RecordingFiles& files = std::get<RecordingFiles>(result);
    const auto names = entries(dir);
    if (c.removed) {
      fs::remove_all(dir);
    } else {
      fs::rename(dir, moved);
      fs::create_directory_symlink(other, dir);
      // Decoys where the old paths now lead: never removed, never named.
      for (const auto& name : names) std::ofstream(other / name) << "decoy";
    }
    auto located = files.locate();
    if (c.removed) {
      ASSERT_TRUE(std::holds_alternative<IoError>(located)) << c.what;
      EXPECT_EQ(std::get<IoError>(located).code, ENOENT);
    } else {
      ASSERT_TRUE(std::holds_alternative<RecordingPaths>(located)) << c.what;
      const auto& paths = std::get<RecordingPaths>(located);
      for (const fs::path& p : {paths.mixed, paths.others, paths.self})
        EXPECT_EQ(fs::canonical(p.parent_path()), fs::canonical(moved)) << p;
      files.remove();
      EXPECT_TRUE(entries(moved).empty()) << c.what;
      EXPECT_EQ(entries(other), names) << c.what;
    }
    fs::remove_all(root.path() / "moved");
    fs::remove_all(other);
    fs::remove(dir);
  }
}

}  // namespace
}  // namespace quorvel::recording
