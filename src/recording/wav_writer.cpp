#include "recording/wav_writer.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quorvel::recording {

namespace {

// The system's text for an errno value, in the C locale's words: the host's
// locale may translate it into a charset that is not UTF-8 (a C host that
// set ISO-8859-1), and an event's text must be UTF-8. strerror() may share a
// buffer between threads; strerror_l, with a locale object of the
// library's own, does not.
std::string error_text(int code) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  const char* text = nullptr;
  char buf[128];
  if (c_locale != locale_t{}) {
    text = ::strerror_l(code, c_locale);
  } else {
    text = strerror_r(code, buf, sizeof buf);  // the GNU one: its static text, or buf
  }
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(code);
}

void put_le16(std::byte* out, std::uint16_t v) noexcept {
  out[0] = std::byte(v & 0xFF);
  out[1] = std::byte(v >> 8);
}

void put_le32(std::byte* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = std::byte((v >> (8 * i)) & 0xFF);
}

void put_tag(std::byte* out, const char (&tag)[5]) noexcept {
  std::memcpy(out, tag, 4);
}

// Writes all of [data, data + size) at the file position, retrying short
// writes and EINTR. `done` receives the bytes that reached the file.
IoStatus write_all(int fd, const std::byte* data, std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return IoError::from_errno(ENOSPC);  // no progress: treat as full
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

IoStatus pwrite_all(int fd, const std::byte* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return IoError::from_errno(ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError{code, error_text(code)}; }

// ---------------------------------------------------------------------------
// UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

IoStatus UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return std::nullopt;
  // Linux releases the descriptor even when close() fails, EINTR included,
  // so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return IoError::from_errno(errno);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// WavWriter

void WavWriter::encode_header(std::uint32_t sample_rate, std::uint32_t data_bytes,
                              std::byte out[kHeaderBytes]) noexcept {
  constexpr std::uint16_t kPcm = 1, kChannels = 1, kBits = 16;
  constexpr std::uint16_t kBlockAlign = kChannels * kBits / 8;
  put_tag(out + 0, "RIFF");
  put_le32(out + 4, 36 + data_bytes);
  put_tag(out + 8, "WAVE");
  put_tag(out + 12, "fmt ");
  put_le32(out + 16, 16);
  put_le16(out + 20, kPcm);
  put_le16(out + 22, kChannels);
  put_le32(out + 24, sample_rate);
  put_le32(out + 28, sample_rate * kBlockAlign);
  put_le16(out + 32, kBlockAlign);
  put_le16(out + 34, kBits);
  put_tag(out + 36, "data");
  put_le32(out + 40, data_bytes);
}

WavWriter::WavWriter(UniqueFd fd, std::uint32_t rate, Clock::time_point now, Options options)
    : fd_(std::move(fd)),
      rate_(rate),
      options_(options),
      buffer_(std::make_unique<std::byte[]>(options.buffer_bytes)),
      last_sync_(now) {}

IoResult<WavWriter> WavWriter::open(UniqueFd fd, std::uint32_t sample_rate,
                                    Clock::time_point now, Options options) {
  // The byte rate (rate * 2) must fit the header's 32-bit field.
  if (sample_rate == 0 || sample_rate > 0x7FFFFFFFu) return IoError::from_errno(EINVAL);
  if (!fd) return IoError::from_errno(EBADF);
  options.max_data_bytes = std::min(options.max_data_bytes, kMaxDataBytes) & ~std::uint64_t{1};
  // Whole samples only, and room for at least one.
  options.buffer_bytes = std::max<std::size_t>(options.buffer_bytes & ~std::size_t{1}, 2);

  std::byte header[kHeaderBytes];
  encode_header(sample_rate, 0, header);
  std::size_t done = 0;
  if (auto err = write_all(fd.get(), header, sizeof header, done)) return *err;
  return WavWriter(std::move(fd), sample_rate, now, options);
}

WavWriter::~WavWriter() {
  if (!fd_ || error_) return;
  if (auto err = write_buffer()) {
    (void)fail(std::move(*err));
  } else {
    (void)write_sizes();
  }
}

IoStatus WavWriter::fail(IoError error) {
  if (error_) return error_;
  error_ = std::move(error);
  // Keep a valid file: drop an odd trailing byte of a short write and make
  // the sizes describe exactly the samples on disk. Best effort: a device
  // that fails these too leaves the header of the last successful rewrite.
  buffered_ = 0;
  written_bytes_ &= ~std::uint64_t{1};
  data_bytes_ = written_bytes_;
  if (fd_) {
    (void)::ftruncate(fd_.get(), static_cast<off_t>(kHeaderBytes + written_bytes_));
    (void)write_sizes();
  }
  return error_;
}

IoStatus WavWriter::write_buffer() {
  if (buffered_ == 0) return std::nullopt;
  std::size_t done = 0;
  IoStatus err = write_all(fd_.get(), buffer_.get(), buffered_, done);
  written_bytes_ += done;
  buffered_ = 0;
  return err;
}

IoStatus WavWriter::write_sizes() {
  std::byte header[kHeaderBytes];
  encode_header(rate_, static_cast<std::uint32_t>(written_bytes_), header);
  // Both size fields in one call (with the unchanging fields between them),
  // so that no moment exists at which one is new and the other old.
  return pwrite_all(fd_.get(), header + 4, kHeaderBytes - 4, 4);
}

IoStatus WavWriter::datasync() {
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return IoError::from_errno(errno);
  }
  return std::nullopt;
}

IoStatus WavWriter::append(std::span<const std::int16_t> samples) {
  if (error_) return error_;
  if (!fd_) return IoError::from_errno(EBADF);
  const std::uint64_t bytes = std::uint64_t{samples.size()} * 2;
  if (bytes > options_.max_data_bytes - data_bytes_) {
    // Everything accepted so far goes to disk under a final header first.
    if (auto err = write_buffer()) return fail(std::move(*err));
    if (auto err = write_sizes()) return fail(std::move(*err));
    return fail(IoError{EFBIG, kSizeLimitMessage});
  }
  while (!samples.empty()) {
    if (buffered_ == options_.buffer_bytes) {
      if (auto err = write_buffer()) return fail(std::move(*err));
      if (auto err = write_sizes()) return fail(std::move(*err));
    }
    const std::size_t n = std::min(samples.size(), (options_.buffer_bytes - buffered_) / 2);
    std::byte* out = buffer_.get() + buffered_;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, samples.data(), n * 2);
    } else {
      for (std::size_t i = 0; i < n; ++i) put_le16(out + 2 * i, std::uint16_t(samples[i]));
    }
    buffered_ += n * 2;
    data_bytes_ += n * 2;
    samples = samples.subspan(n);
  }
  return std::nullopt;
}

IoStatus WavWriter::sync() {
  if (error_) return error_;
  if (!fd_) return IoError::from_errno(EBADF);
  // The sizes follow the data at once, so a killed process leaves a file
  // whose sizes match its length; only then the (slow) flush to the device.
  if (auto err = write_buffer()) return fail(std::move(*err));
  if (auto err = write_sizes()) return fail(std::move(*err));
  if (auto err = datasync()) return fail(std::move(*err));
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return fail(IoError::from_errno(errno));
  if (st.st_nlink == 0) return fail(IoError::from_errno(ENOENT));
  return std::nullopt;
}

IoStatus WavWriter::maybe_sync(Clock::time_point now) {
  if (error_) return error_;
  if (now - last_sync_ < options_.sync_interval) return std::nullopt;
  last_sync_ = now;
  return sync();
}

IoStatus WavWriter::cut(std::uint64_t data_bytes) {
  if (!fd_) return IoError::from_errno(EBADF);
  if (!error_) {
    if (auto err = write_buffer()) (void)fail(std::move(*err));
  }
  data_bytes &= ~std::uint64_t{1};
  if (data_bytes >= written_bytes_) return std::nullopt;
  written_bytes_ = data_bytes_ = data_bytes;
  if (::ftruncate(fd_.get(), static_cast<off_t>(kHeaderBytes + written_bytes_)) != 0)
    return IoError::from_errno(errno);
  return write_sizes();
}

IoStatus WavWriter::finish() {
  if (!fd_) return error_ ? error_ : IoError::from_errno(EBADF);
  IoStatus result = error_ ? error_ : sync();
  if (error_) (void)datasync();  // keep what the failed file holds, if the device lets us
  if (auto err = fd_.close(); err && !result) result = fail(std::move(*err));
  return result;
}

}  // namespace quorvel::recording
