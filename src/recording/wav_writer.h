// Writing one mono 16-bit PCM WAV file that stays playable while it grows.
//
// Durability. Samples are appended into a fixed buffer (no system call per
// sample). Every write of the buffer is followed at once by a rewrite of the
// header's two size fields, so the sizes always describe what the file holds
// and a process killed at any moment leaves a file that plays (only a kill
// landing exactly between those two back-to-back calls would leave one
// buffer beyond the counted data, which players ignore). About once a second
// the caller's maybe_sync(now) writes what is buffered, rewrites the sizes
// and fdatasyncs, so after a power loss too the file holds all but roughly
// the last second; a power loss during that fdatasync may leave the header
// counting part of that last second beyond the end of the file, which
// players stop at. The interval is driven by the caller's clock because the
// writer has no thread of its own: it runs inside the sound-server loop.
//
// Failures. No failure is thrown (only memory exhaustion could throw, at
// open); each operation returns an IoStatus. The first failure
// is sticky: it is returned again by every later call, and before returning
// it the writer cuts the file back to the last whole sample it wrote and
// rewrites the sizes to match, so the file keeps a valid header over what was
// written. A file that was removed from its directory (for instance with the
// directory itself) is noticed at the next sync and reported as ENOENT: the
// kernel would otherwise go on accepting writes to an unlinked file.
//
// The 4 GiB limit. The RIFF size field is 32 bits, so the data chunk can
// hold at most kMaxDataBytes. An append that would pass the limit is refused
// whole, before anything of it is written, with EFBIG and kSizeLimitMessage;
// the file stays valid. Tests lower the limit through Options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quorvel::recording {

// An operating-system failure as a value: the errno and its text (the text
// strerror gives for it, or a more specific one for the size limit).
struct IoError {
  int code = 0;
  std::string message;

  // The error for an errno value, with the system's text for it.
  static IoError from_errno(int code);
};

// Success, or the failure.
using IoStatus = std::optional<IoError>;
// A value, or the failure that prevented it.
template <typename T>
using IoResult = std::variant<T, IoError>;

// An owned file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now and reports what close() said (a deferred write error on some
  // file systems).
  IoStatus close() noexcept;

 private:
  int fd_ = -1;
};

class WavWriter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kHeaderBytes = 44;
  // The largest data chunk whose RIFF size (36 + data) fits in 32 bits, in
  // whole 16-bit samples.
  static constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;
  static constexpr const char* kSizeLimitMessage =
      "WAV file size limit (4 GiB) reached; recording ended before the header could overflow";

  struct Options {
    // Bytes buffered before a write; the writer's only allocation.
    std::size_t buffer_bytes = 64 * 1024;
    // How often maybe_sync() makes the file durable.
    Clock::duration sync_interval = std::chrono::seconds(1);
    // The data chunk's size limit; values above kMaxDataBytes mean
    // kMaxDataBytes.
    std::uint64_t max_data_bytes = kMaxDataBytes;
  };

  // Takes an empty file open for writing, writes the header of an empty
  // recording and returns the writer, whose sync clock starts at `now`.
  // Fails with EINVAL for a rate of 0 or one whose byte rate does not fit the
  // header's 32 bits, or with the error of the first write. On failure the
  // descriptor is closed; removing the file is the caller's business.
  static IoResult<WavWriter> open(UniqueFd fd, std::uint32_t sample_rate, Clock::time_point now,
                                  Options options);
  static IoResult<WavWriter> open(UniqueFd fd, std::uint32_t sample_rate, Clock::time_point now) {
    return open(std::move(fd), sample_rate, now, Options{});
  }

  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&&) = delete;  // would drop the buffer of the target
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // A writer that was not finished still flushes and fixes its header, so
  // that even a forgotten file plays; it does not fsync.
  ~WavWriter();

  // Appends samples; writes when the buffer fills.
  IoStatus append(std::span<const std::int16_t> samples);
  // Syncs if the interval has passed since the last sync (or the start).
  IoStatus maybe_sync(Clock::time_point now);
  // Writes, fixes the header and makes both durable now.
  IoStatus sync();
  // Writes what is buffered (a failure is noted as any other), then cuts the
  // data back to at most `data_bytes` and rewrites the sizes: after a
  // failure the three files of a recording end together at the shortest.
  IoStatus cut(std::uint64_t data_bytes);
  // Syncs and closes. Returns the writer's first failure, if it had one;
  // after it every operation fails with EBADF.
  IoStatus finish();

  std::uint32_t sample_rate() const noexcept { return rate_; }
  // Bytes of sample data accepted so far (written or buffered).
  std::uint64_t data_bytes() const noexcept { return data_bytes_; }
  // The sticky failure, if any.
  const IoStatus& error() const noexcept { return error_; }
  bool finished() const noexcept { return !fd_; }

  // The 44 header bytes for `data_bytes` bytes of samples at `sample_rate`.
  static void encode_header(std::uint32_t sample_rate, std::uint32_t data_bytes,
                            std::byte out[kHeaderBytes]) noexcept;

 private:
  WavWriter(UniqueFd fd, std::uint32_t rate, Clock::time_point now, Options options);

  IoStatus write_buffer();
  IoStatus write_sizes();
  IoStatus datasync();
  IoStatus fail(IoError error);

  UniqueFd fd_;
  std::uint32_t rate_;
  Options options_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t data_bytes_ = 0;     // accepted: written + buffered
  std::uint64_t written_bytes_ = 0;  // sample bytes in the file
  Clock::time_point last_sync_;
  IoStatus error_;
};

}  // namespace quorvel::recording
