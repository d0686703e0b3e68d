#include "recording/wav_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "recording/recording_support.h"

namespace quorvel::recording {
namespace {

using namespace std::chrono_literals;
using testing::parse_wav;
using testing::pattern;
using testing::TempDir;
namespace fs = std::filesystem;
using Clock = WavWriter::Clock;

UniqueFd create_file(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
}

WavWriter open_or_fail(UniqueFd fd, std::uint32_t rate, Clock::time_point now,
                       WavWriter::Options options = {}) {
  auto result = WavWriter::open(std::move(fd), rate, now, options);
  if (auto* err = std::get_if<IoError>(&result)) {
    throw std::runtime_error("open failed: " + err->message);
  }
  return std::move(std::get<WavWriter>(result));
}

TEST(WavWriter, WritesTheExactHeaderAndLittleEndianSamples) {
  TempDir dir;
  const fs::path path = dir.path() / "a.wav";
  WavWriter w = open_or_fail(create_file(path), 16000, Clock::now());
  const std::array<std::int16_t, 3> samples = {1, -2, 0x1234};
  ASSERT_FALSE(w.append(samples));
  ASSERT_FALSE(w.finish());

  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 42, 0, 0, 0,            // 36 + 6 data bytes
      'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',     //
      16, 0, 0, 0, 1, 0, 1, 0,                    // fmt size, PCM, mono
      0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,         // 16000 Hz, 32000 bytes/s
      2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,  // block align, bits, data size
      0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12};
  EXPECT_EQ(testing::read_bytes(path), expected);
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(w.append(samples)->code, EBADF);
}

TEST(WavWriter, RejectsRatesTheHeaderCannotHold) {
  struct Case {
    std::uint32_t rate;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{48000, true}, Case{1000000000, true},
                       Case{0x7FFFFFFF, true}, Case{0x80000000u, false}}) {
    TempDir dir;
    auto result = WavWriter::open(create_file(dir.path() / "r.wav"), c.rate, Clock::now());
    if (c.ok) {
      EXPECT_TRUE(std::holds_alternative<WavWriter>(result)) << c.rate;
    } else {
      ASSERT_TRUE(std::holds_alternative<IoError>(result)) << c.rate;
      EXPECT_EQ(std::get<IoError>(result).code, EINVAL);
      EXPECT_EQ(std::get<IoError>(result).message, std::strerror(EINVAL));
    }
  }
}

// The header on disk matches the data on disk after every write of the
// buffer and after every sync, and maybe_sync waits for its interval.
TEST(WavWriter, HeaderStaysValidAsTheFileGrows) {
  TempDir dir;
  const fs::path path = dir.path() / "g.wav";
  const Clock::time_point t0 = Clock::now();
  WavWriter w = open_or_fail(create_file(path), 8000, t0, {.buffer_bytes = 100});
  ASSERT_TRUE(parse_wav(path));  // an empty recording already plays

  std::size_t total = 0;
  for (std::size_t chunk : {7, 50, 1, 120, 33}) {
    ASSERT_FALSE(w.append(pattern(total, chunk)));
    total += chunk;
    auto wav = parse_wav(path);
    ASSERT_TRUE(wav);
    // Only whole buffers have been written; the rest waits in memory.
    EXPECT_EQ(wav->samples.size(), total / 50 * 50) << "after " << total;
    EXPECT_EQ(wav->samples, pattern(0, wav->samples.size()));
  }
  EXPECT_EQ(w.data_bytes(), total * 2);

  // Not yet a second: nothing new on disk.
  ASSERT_FALSE(w.maybe_sync(t0 + 999ms));
  EXPECT_EQ(parse_wav(path)->samples.size(), total / 50 * 50);
  // A second: everything.
  ASSERT_FALSE(w.maybe_sync(t0 + 1s));
  EXPECT_EQ(parse_wav(path)->samples, pattern(0, total));
  // The interval counts from the last sync.
  ASSERT_FALSE(w.append(pattern(total, 10)));
  ASSERT_FALSE(w.maybe_sync(t0 + 1999ms));
  EXPECT_EQ(parse_wav(path)->samples.size(), total);
  ASSERT_FALSE(w.maybe_sync(t0 + 2s));
  EXPECT_EQ(parse_wav(path)->samples, pattern(0, total + 10));
  EXPECT_EQ(parse_wav(path)->sample_rate, 8000u);
}

TEST(WavWriter, AWriterLeftUnfinishedStillLeavesAPlayableFile) {
  TempDir dir;
  const fs::path path = dir.path() / "u.wav";
  {
    WavWriter w = open_or_fail(create_file(path), 16000, Clock::now());
    ASSERT_FALSE(w.append(pattern(0, 300)));
    WavWriter moved = std::move(w);  // the moved-from writer owns nothing
  }
  auto wav = parse_wav(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples, pattern(0, 300));
}

// A child writes and syncs, reporting each sync's byte count through a
// pipe; the parent SIGKILLs it. The file must then parse strictly (sizes
// equal to the file's length) and hold at least every synced sample.
class KilledWriter {
 public:
  static constexpr std::size_t kBufferBytes = 4096;

  explicit KilledWriter(const fs::path& path, bool pause_after_reports) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      run_child(path, fds[1], pause_after_reports);
    }
    ::close(fds[1]);
    report_fd_ = UniqueFd(fds[0]);
  }
  KilledWriter(const KilledWriter&) = delete;
  KilledWriter& operator=(const KilledWriter&) = delete;
  ~KilledWriter() { kill(); }

  // The byte count of the next sync the child reports, or 0 if it died.
  std::uint64_t next_report() {
    std::uint64_t bytes = 0;
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::read(report_fd_.get(), reinterpret_cast<char*>(&bytes) + got,
                               sizeof bytes - got);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void run_child(const fs::path& path, int report, bool pause) {
    auto result = WavWriter::open(create_file(path), 16000, Clock::now(), {.buffer_bytes = kBufferBytes});
    if (!std::holds_alternative<WavWriter>(result)) ::_exit(2);
    WavWriter& w = std::get<WavWriter>(result);
    std::size_t total = 0;
    for (int round = 0;; ++round) {
      for (int i = 0; i < 20; ++i) {
        if (w.append(pattern(total, 160))) ::_exit(3);
        total += 160;
      }
      if (w.sync()) ::_exit(4);
      const std::uint64_t bytes = w.data_bytes();
      if (::write(report, &bytes, sizeof bytes) != sizeof bytes) ::_exit(5);
      if (pause && round == 2) {
        // Accepted but never synced nor written: lost with the process.
        (void)w.append(pattern(total, 100));
        for (;;) ::pause();
      }
    }
  }

  pid_t pid_ = -1;
  UniqueFd report_fd_;
};

TEST(WavWriter, AKilledWriterLeavesExactlyWhatItSynced) {
  TempDir dir;
  const fs::path path = dir.path() / "k.wav";
  KilledWriter child(path, /*pause_after_reports=*/true);
  std::uint64_t synced = 0;
  for (int i = 0; i < 3; ++i) synced = child.next_report();
  ASSERT_EQ(synced, 3u * 20 * 160 * 2);
  child.kill();
  auto wav = parse_wav(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples, pattern(0, synced / 2));
}

// Killed at arbitrary moments of constant writing, the file always plays:
// its two sizes agree and count no more than the file holds, and at most the
// one buffer whose write had just returned lies beyond them.
TEST(WavWriter, AWriterKilledAtAnyMomentLeavesAValidFile) {
  for (int delay_ms : {0, 1, 2, 3, 5, 7, 11, 13}) {
    TempDir dir;
    const fs::path path = dir.path() / "k.wav";
    KilledWriter child(path, /*pause_after_reports=*/false);
    const std::uint64_t synced = child.next_report();
    ASSERT_GT(synced, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.kill();
    auto wav = parse_wav(path, KilledWriter::kBufferBytes);
    ASSERT_TRUE(wav) << "killed after " << delay_ms << " ms";
    EXPECT_GE(wav->samples.size() * 2, synced);
    EXPECT_EQ(wav->samples, pattern(0, wav->samples.size()));
  }
}

TEST(WavWriter, RefusesTheAppendThatWouldPassTheSizeLimit) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::size_t> chunks;  // in samples
    std::size_t kept;                 // samples in the file afterwards
    std::size_t refused_at;           // index of the refused chunk, or chunks.size()
  };
  const std::vector<Case> cases = {
      {100, {40, 10}, 50, 2},      // exactly the limit is fine
      {100, {40, 10, 1}, 50, 2},   // one sample past it is not
      {100, {40, 11}, 40, 1},      // an append crossing it is refused whole
      {101, {50, 1}, 50, 1},       // an odd limit counts whole samples only
      {0, {1}, 0, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "l.wav";
    WavWriter w = open_or_fail(create_file(path), 16000, Clock::now(),
                               {.buffer_bytes = 16, .max_data_bytes = c.limit});
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      IoStatus status = w.append(pattern(total, c.chunks[i]));
      if (i < c.refused_at) {
        ASSERT_FALSE(status) << "limit " << c.limit << " chunk " << i;
        total += c.chunks[i];
      } else {
        ASSERT_TRUE(status) << "limit " << c.limit << " chunk " << i;
        EXPECT_EQ(status->code, EFBIG);
        EXPECT_STREQ(status->message.c_str(), WavWriter::kSizeLimitMessage);
        break;
      }
    }
    // A refusal already left a valid file holding everything accepted.
    if (c.refused_at == c.chunks.size()) {
      ASSERT_FALSE(w.finish());
    }
    auto wav = parse_wav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples, pattern(0, c.kept)) << "limit " << c.limit;
    if (c.refused_at < c.chunks.size()) {
      EXPECT_EQ(w.append(pattern(0, 1))->code, EFBIG);  // sticky
      EXPECT_EQ(w.finish()->code, EFBIG);
      EXPECT_EQ(parse_wav(path)->samples, pattern(0, c.kept));
    }
  }
}

// The default limit is the format's own: a writer into /dev/null (where
// writes cost nothing and keep nothing) accepts exactly kMaxDataBytes.
TEST(WavWriter, DefaultLimitIsTheLargestDataChunkTheHeaderCanCount) {
  static_assert(WavWriter::kMaxDataBytes + 36 <= 0xFFFFFFFFull);
  static_assert(WavWriter::kMaxDataBytes + 36 + 2 > 0xFFFFFFFFull);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  // A larger limit asked for is cut to the format's.
  WavWriter w = open_or_fail(std::move(null), 48000, Clock::now(),
                             {.buffer_bytes = 4 << 20, .max_data_bytes = ~0ull});
  const std::vector<std::int16_t> block(1 << 22);  // 8 MiB per append
  const std::uint64_t block_bytes = block.size() * 2;
  while (WavWriter::kMaxDataBytes - w.data_bytes() >= block_bytes) {
    ASSERT_FALSE(w.append(block));
  }
  const std::size_t rest = (WavWriter::kMaxDataBytes - w.data_bytes()) / 2;
  ASSERT_FALSE(w.append(std::span(block).first(rest)));
  EXPECT_EQ(w.data_bytes(), WavWriter::kMaxDataBytes);
  EXPECT_EQ(w.append(std::span(block).first(1))->code, EFBIG);
}

TEST(WavWriter, EncodesTheLargestSizesWithoutWrapping) {
  std::byte header[WavWriter::kHeaderBytes];
  const auto max = static_cast<std::uint32_t>(WavWriter::kMaxDataBytes);
  WavWriter::encode_header(48000, max, header);
  std::vector<std::uint8_t> b(WavWriter::kHeaderBytes);
  std::memcpy(b.data(), header, b.size());
  EXPECT_EQ(testing::le32(b, 4), max + 36);
  EXPECT_EQ(testing::le32(b, 40), max);
}

TEST(WavWriter, ReportsAFullDiskAndKeepsAValidFile) {
  testing::SmallTmpfs disk;
  QV_MOUNT_OR_SKIP(disk, "size=64k,nr_inodes=16");
  const fs::path path = disk.path() / "full.wav";
  WavWriter w = open_or_fail(create_file(path), 16000, Clock::now(), {.buffer_bytes = 2048});
  std::size_t total = 0;
  IoStatus status;
  for (int i = 0; i < 1000 && !status; ++i) {
    status = w.append(pattern(total, 333));
    if (!status) total += 333;
  }
  ASSERT_TRUE(status) << "a 64 KiB file system never filled up";
  EXPECT_EQ(status->code, ENOSPC);
  EXPECT_EQ(status->message, std::strerror(ENOSPC));

  auto wav = parse_wav(path);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->samples.size(), 10000u);
  EXPECT_EQ(wav->samples, pattern(0, wav->samples.size()));
  EXPECT_EQ(w.data_bytes(), wav->samples.size() * 2);

  EXPECT_EQ(w.append(pattern(0, 1))->code, ENOSPC);  // sticky
  EXPECT_EQ(w.sync()->code, ENOSPC);
  EXPECT_EQ(w.finish()->code, ENOSPC);
  auto after = parse_wav(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->samples.size(), wav->samples.size());
}

// The kernel accepts writes to an unlinked file; the writer notices at the
// next sync that its file (or its whole directory) is gone.
TEST(WavWriter, ReportsAFileRemovedFromUnderIt) {
  for (bool whole_dir : {false, true}) {
    TempDir dir;
    const fs::path sub = dir.path() / "out";
    fs::create_directory(sub);
    const fs::path path = sub / "gone.wav";
    WavWriter w = open_or_fail(create_file(path), 16000, Clock::now());
    ASSERT_FALSE(w.append(pattern(0, 100)));
    ASSERT_FALSE(w.sync());
    if (whole_dir) {
      fs::remove_all(sub);
    } else {
      fs::remove(path);
    }
    ASSERT_FALSE(w.append(pattern(100, 100)));
    IoStatus status = w.sync();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, ENOENT);
    EXPECT_EQ(status->message, std::strerror(ENOENT));
    EXPECT_EQ(w.finish()->code, ENOENT);
  }
}

}  // namespace
}  // namespace quorvel::recording
