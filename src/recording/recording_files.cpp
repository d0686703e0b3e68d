/*
 * Creates three WAV files in one directory under a shared name stem, feeds them in step, and later
 * closes, finds or deletes them. create() opens the directory once, claims three new names
 * relative to that descriptor, records each file's device and inode, and hands the descriptors to
 * the WAV writers. Appends and syncs pass through note(), which latches the first error; after
 * that no more audio is accepted and finish() trims the files to one length. remove() and locate()
 * compare the recorded identities with what the names lead to now, so a file put under an old name
 * is not taken for a recording.
 */
#include "recording/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

namespace quorvel::recording {

namespace {

// The longest name stays at 100 bytes: 64 for the stem, 20 for '-' and a 19-character timestamp, 5
// for a clash suffix such as "_1000", 11 for "-others.wav".
constexpr std::size_t kMaxStemBytes = 64;

// Explicit ranges instead of isalnum() keep the result independent of the locale. '/' and NUL fall
// outside them, so an app name cannot add a path component.
bool is_safe_ascii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The top two bits must be 10, which is the range 0x80 to 0xBF.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty; safe_file_stem() calls this only while input
  // remains.
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid, which also keeps the loop below
  // within bounds.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  return n;
}

// A directory error: the fixed cause, with the system's text where it adds
// something.
IoError dir_error(int code, const char* cause, const std::filesystem::path& dir,
                  bool with_text) {
  // from_errno() supplies the code and the system's text; the text is read before the message is
  // replaced.
  IoError err = IoError::from_errno(code);
  const std::string named = std::string(cause) + ": \"" + dir.string() + '"';
  err.message = with_text ? named + ": " + err.message : named;
  return err;
}

// A missing directory or a non-directory is fully described by the fixed cause. The permission
// codes also carry the system's text, because several conditions share that cause.
IoError open_dir_error(int code, const std::filesystem::path& dir) {
  switch (code) {
    case ENOENT:
      return dir_error(code, RecordingFiles::kMissingDir, dir, false);
    case ENOTDIR:
      return dir_error(code, RecordingFiles::kNotADir, dir, false);
    case EACCES:
    case EPERM:
      return dir_error(code, RecordingFiles::kNotWritable, dir, true);
    default:
      return IoError::from_errno(code);
  }
}

// Serves both the access check and the file creation in create(), so a read-only file system gives
// the same message whichever of them meets it.
IoError create_error(int code, const std::filesystem::path& dir) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return dir_error(code, RecordingFiles::kNotWritable, dir, true);
    case ENOENT:  // the directory was removed after it was opened
      return dir_error(code, RecordingFiles::kMissingDir, dir, false);
    default:
      return IoError::from_errno(code);
  }
}

// Removes the named entries of `dir` that this attempt created.
class CreatedFiles {
 public:
  // The descriptor is borrowed, so the directory must stay open for as long as this object may
  // still unlink.
  explicit CreatedFiles(int dirfd) : dirfd_(dirfd) {}
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() { remove(); }

  // No bounds check: there is room for three names, and create() makes a new object for each
  // attempt and adds one name per suffix.
  void add(std::string name) { names_[count_++] = std::move(name); }
  void remove() {
    while (count_ > 0) (void)::unlinkat(dirfd_, names_[--count_].c_str(), 0);
  }
  // Forgetting the names turns the destructor's remove() into a no-op.
  void keep() { count_ = 0; }

 private:
  int dirfd_;
  std::array<std::string, 3> names_;
  std::size_t count_ = 0;
};

}  // namespace

std::string safe_file_stem(std::string_view app) {
  std::string out;
  // Each pass appends exactly one byte, so the stem stops at 64 and a replaced character is never
  // split. "Café" in UTF-8 becomes "Caf_": C3 A9 is consumed as one sequence, while a lone A9
  // would be consumed as one byte.
  while (!app.empty() && out.size() < kMaxStemBytes) {
    const auto c = static_cast<unsigned char>(app[0]);
    if (is_safe_ascii(c)) {
      out += static_cast<char>(c);
      app.remove_prefix(1);
    } else {
      out += '_';
      app.remove_prefix(std::max<std::size_t>(utf8_sequence_length(app), 1));
    }
  }
  if (out.empty()) return "meeting";
  // "../Zoom" is ".._Zoom" at this point and leaves as "_._Zoom".
  if (out[0] == '.') out[0] = '_';
  return out;
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  // Whole seconds only, so two recordings of one app begun within the same second get equal stems;
  // create() separates them by suffix.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The fallback has the same shape as a real timestamp, so a time that cannot be converted still
  // yields a usable name.
  if (::localtime_r(&t, &tm) == nullptr) return "0000-00-00_00-00-00";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(text, n);
}

RecordingFiles::RecordingFiles(UniqueFd dir, Entries entries, RecordingPaths paths,
                               WavWriter mixed, WavWriter others, WavWriter self)
    : dir_(std::move(dir)),
      entries_(std::move(entries)),
      paths_(std::move(paths)),
      mixed_(std::move(mixed)),
      others_(std::move(others)),
      self_(std::move(self)) {}

IoResult<RecordingFiles> RecordingFiles::create(const std::filesystem::path& dir,
                                                std::string_view app, std::uint32_t sample_rate,
                                                std::chrono::system_clock::time_point when,
                                                WavWriter::Clock::time_point now,
                                                WavWriter::Options options,
                                                bool sync_directory) {
  // O_DIRECTORY makes the open fail with ENOTDIR on anything but a directory, which
  // open_dir_error() gives its own message.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return open_dir_error(errno, dir);
  // As root this only catches a read-only file system; creating the files
  // below is the real test, and maps its failures the same way.
  if (::faccessat(dirfd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return create_error(errno, dir);

  // The stored paths are made absolute so that a later change of working directory does not alter
  // what they name. If that fails, the directory is used as given.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(dir, ec);
  if (ec) base = dir;

  // This order fixes index 0 as mixed, 1 as others and 2 as self for `fds`, `names`, `entries_`
  // and the paths.
  static constexpr std::array<const char*, 3> kSuffixes = {"-mixed.wav", "-others.wav",
                                                           "-self.wav"};
  const std::string stem = safe_file_stem(app) + '-' + local_timestamp(when);
  for (int attempt = 1; attempt <= kMaxClashes; ++attempt) {
    const std::string this_stem = attempt == 1 ? stem : stem + '_' + std::to_string(attempt);
    // Scoped to one attempt: if "-mixed.wav" was created but "-others.wav" exists, leaving the
    // iteration unlinks the new mixed file before the "_2" stem is tried. The error returns below
    // clean up the same way.
    CreatedFiles created(dirfd.get());
    std::array<UniqueFd, 3> fds;
    std::array<std::string, 3> names;
    bool clash = false;
    for (std::size_t i = 0; i < kSuffixes.size(); ++i) {
      names[i] = this_stem + kSuffixes[i];
      fds[i] = UniqueFd(::openat(dirfd.get(), names[i].c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fds[i]) {
        if (errno == EEXIST) {
          clash = true;
          break;
        }
        // The error is built from errno before the destructors run, so the cleanup's own system
        // calls cannot change the code reported.
        return create_error(errno, dir);
      }
      created.add(names[i]);
    }
    if (clash) continue;

    Entries entries;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      struct stat st{};
      if (::fstat(fds[i].get(), &st) != 0) return IoError::from_errno(errno);
      // Identity comes from the open descriptor, not from a second lookup of the name, so it
      // describes the file actually being written.
      entries[i] = Entry{names[i], st.st_dev, st.st_ino};
    }
    auto mixed = WavWriter::open(std::move(fds[0]), sample_rate, now, options);
    if (auto* err = std::get_if<IoError>(&mixed)) return std::move(*err);
    auto others = WavWriter::open(std::move(fds[1]), sample_rate, now, options);
    if (auto* err = std::get_if<IoError>(&others)) return std::move(*err);
    auto self = WavWriter::open(std::move(fds[2]), sample_rate, now, options);
    if (auto* err = std::get_if<IoError>(&self)) return std::move(*err);

    // Make the new entries durable with the directory; a file system that
    // cannot sync a directory loses nothing else by it.
    if (sync_directory) (void)::fsync(dirfd.get());
    // All three writers are open, so the files now belong to the recording and must outlive this
    // scope.
    created.keep();
    RecordingPaths paths{base / names[0], base / names[1], base / names[2]};
    return RecordingFiles(std::move(dirfd), std::move(entries), std::move(paths),
                          std::move(std::get<WavWriter>(mixed)),
                          std::move(std::get<WavWriter>(others)),
                          std::move(std::get<WavWriter>(self)));
  }
  // Reached only when every stem, from the plain one to "_1000", met an existing file.
  return IoError::from_errno(EEXIST);
}

// Returns the latched error, not the argument: after a first failure A, a later failure B or a
// success still yields A.
IoStatus RecordingFiles::note(IoStatus status) {
  if (status && !error_) error_ = std::move(status);
  return error_;
}

// Mixed is written first, so if others then fails, mixed may be a block ahead. The latch blocks
// further appends, and finish() evens out the lengths.
IoStatus RecordingFiles::append(std::span<const std::int16_t> self,
                                std::span<const std::int16_t> others,
                                std::span<const std::int16_t> mixed) {
  if (error_) return error_;
  if (note(mixed_.append(mixed))) return error_;
  if (note(others_.append(others))) return error_;
  return note(self_.append(self));
}

// A failed sync is latched like a failed write, so it ends later appends too.
IoStatus RecordingFiles::maybe_sync(WavWriter::Clock::time_point now) {
  if (error_) return error_;
  if (note(mixed_.maybe_sync(now))) return error_;
  if (note(others_.maybe_sync(now))) return error_;
  return note(self_.maybe_sync(now));
}

IoStatus RecordingFiles::finish() {
  if (error_) {
    // What each file can still write goes out, then all three end at the
    // shortest: a failing file lost its buffer, the others did not.
    std::array<WavWriter*, 3> writers = {&mixed_, &others_, &self_};
    // No file reaches this limit, so nothing is shortened yet. All three need this pass before
    // lengths are compared, since data still buffered could change which is shortest.
    for (WavWriter* w : writers) (void)note(w->cut(UINT64_MAX));
    std::uint64_t shortest = UINT64_MAX;
    for (WavWriter* w : writers) shortest = std::min(shortest, w->data_bytes());
    // With data lengths of 9600, 4800 and 9600 bytes, all three are cut to 4800. Errors from the
    // cuts cannot displace the one already latched.
    for (WavWriter* w : writers) (void)note(w->cut(shortest));
  }
  // Every file is finished, whatever the others said.
  IoStatus a = mixed_.finish();
  IoStatus b = others_.finish();
  IoStatus c = self_.finish();
  (void)note(std::move(a));
  (void)note(std::move(b));
  return note(std::move(c));
}

}  // namespace quorvel::recording

namespace quorvel::recording {

// Inode numbers are unique only within a file system, hence the device check. A symlink now
// holding the name is compared as itself, not as its target, and any lookup failure counts as not
// ours.
bool RecordingFiles::is_ours(const Entry& e) const noexcept {
  struct stat st{};
  return ::fstatat(dir_.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == e.device && st.st_ino == e.inode;
}

void RecordingFiles::sync_directory() noexcept { (void)::fsync(dir_.get()); }

// Entries that no longer match are left alone. The closing fsync is for the unlinks themselves,
// and failures are dropped because there is no way to return them.
void RecordingFiles::remove() noexcept {
  for (const Entry& e : entries_) {
    if (is_ours(e)) (void)::unlinkat(dir_.get(), e.name.c_str(), 0);
  }
  (void)::fsync(dir_.get());
}

namespace {

// Whether `path` leads to the file `device`/`inode`.
bool leads_to(const std::filesystem::path& path, dev_t device, ino_t inode) {
  struct stat st{};
  // Unlike is_ours(), this follows a symlink at the end of the path: what matters is which file a
  // reader opening it would get.
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

// First the names are checked through the open directory, then the original paths, and only then
// is the directory's present path looked up. Each entry index must match its path member.
IoResult<RecordingPaths> RecordingFiles::locate() const {
  for (const Entry& e : entries_) {
    if (!is_ours(e)) {
      return IoError{ENOENT, "recording file was moved or removed during the recording: " + e.name};
    }
  }
  // The paths as they were given, while they still lead to the files.
  if (leads_to(paths_.mixed, entries_[0].device, entries_[0].inode) &&
      leads_to(paths_.others, entries_[1].device, entries_[1].inode) &&
      leads_to(paths_.self, entries_[2].device, entries_[2].inode)) {
    return paths_;
  }
  // Else the kernel's name for the open directory, which follows renames;
  // a directory that was removed is reported as such.
  std::error_code ec;
  // The link text is Linux's current path for the open descriptor; for a removed directory the
  // kernel appends the marker tested below.
  const std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir_.get()), ec);
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = dir.string();
  // The size test comes first because the subtraction would wrap for text shorter than the
  // 10-character marker.
  if (ec || (text.size() >= kDeleted.size() &&
             text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)) {
    return IoError{ENOENT, "output directory was moved or removed during the recording"};
  }
  RecordingPaths found{dir / entries_[0].name, dir / entries_[1].name, dir / entries_[2].name};
  // The kernel's text is only a path, so it is verified like the original ones before being handed
  // out.
  if (!leads_to(found.mixed, entries_[0].device, entries_[0].inode) ||
      !leads_to(found.others, entries_[1].device, entries_[1].inode) ||
      !leads_to(found.self, entries_[2].device, entries_[2].inode)) {
    return IoError{ENOENT, "output directory was moved during the recording to where its path "
                           "cannot be found"};
  }
  return found;
}

}  // namespace quorvel::recording
