// The three WAV files of one recording: naming, creation and writing.
//
// Names. `<dir>/<app>-<local date and time>-{mixed,others,self}.wav`, for
// instance `Zoom-2026-12-15_09-30-00-mixed.wav`. The app part is
// safe_file_stem(app): ASCII letters and digits, '-', '_' and '.' are kept;
// every other character (one UTF-8 sequence, or one byte that is not valid
// UTF-8) becomes a single '_'; a leading '.' becomes '_' so that no file is
// hidden and no name is "." or ".."; the result is cut to 64 bytes; an
// empty result is "meeting". The three names share one stem. If any of them
// exists, the next stem is tried: `<app>-<date and time>_2`, `_3`, ... so a
// recording's three files always carry the same stem, and an existing file
// is never opened, let alone overwritten (O_CREAT | O_EXCL).
//
// Creation either succeeds with all three files open and their headers
// written, or fails with nothing left behind: the files it created are
// removed again. The directory is opened once and the files are created
// relative to it, then the directory is fsynced so that the new entries
// survive a power loss.
//
// The directory stays open for the recording's life, and everything done to
// the files by name goes through it: remove() unlinks the three entries
// relative to that directory, whatever happened to its path meanwhile, and
// locate() finds where they are now (the directory renamed, or replaced by
// a symlink, under the recording), or says why they cannot be found.
//
// Equal length. The three files are appended together, block by block. When
// one fails (a full disk), finish() cuts the other two back to the length of
// the shortest, so that the three always cover the same span.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "recording/wav_writer.h"

namespace quorvel::recording {

struct RecordingPaths {
  std::filesystem::path mixed;
  std::filesystem::path others;
  std::filesystem::path self;
};

// The app name reduced to characters that are safe in a file name (see the
// header comment); never empty, never "." or "..", never holding '/'.
std::string safe_file_stem(std::string_view app);

// `YYYY-MM-DD_HH-MM-SS` in the local time zone.
std::string local_timestamp(std::chrono::system_clock::time_point when);

class RecordingFiles {
 public:
  static constexpr int kMaxClashes = 1000;

  // Messages of the directory checks, followed by the directory as given and
  // by the system's text where one helps
  // ("output directory is not writable: \"/mnt\": Read-only file system").
  static constexpr const char* kMissingDir = "output directory does not exist";
  static constexpr const char* kNotADir = "output directory is not a directory";
  static constexpr const char* kNotWritable = "output directory is not writable";

  // Checks `dir` and creates the three files in it. Errors name the cause:
  // one of the messages above, or the system's text for anything else
  // (ENOSPC while writing the headers, EEXIST after kMaxClashes stems).
  // With `sync_directory` false the new entries are not synced here: the
  // caller does it with sync_directory() on a thread that may wait.
  static IoResult<RecordingFiles> create(const std::filesystem::path& dir, std::string_view app,
                                         std::uint32_t sample_rate,
                                         std::chrono::system_clock::time_point when,
                                         WavWriter::Clock::time_point now,
                                         WavWriter::Options options = {},
                                         bool sync_directory = true);
  // Makes the three entries durable with their directory (an fsync of it).
  void sync_directory() noexcept;

  RecordingFiles(RecordingFiles&&) noexcept = default;
  RecordingFiles& operator=(RecordingFiles&&) = delete;

  const RecordingPaths& paths() const noexcept { return paths_; }

  // Appends one aligned block to each file (the three spans have the same
  // length). The first failure of any file is returned, and again by every
  // later call: the recording is then over, and finish() closes the files.
  IoStatus append(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
                  std::span<const std::int16_t> mixed);
  IoStatus maybe_sync(WavWriter::Clock::time_point now);
  // Finishes all three files (each synced, its header final, closed), even
  // after a failure; returns the first failure seen, if any.
  IoStatus finish();

  // Removes the three files from the directory they were created in (a
  // recording that never received sound). Only the entries that are still
  // these files go; the files stay open until the object goes.
  void remove() noexcept;
  // The paths that name the three files now, from the directory they were
  // created in; or why they cannot (the directory removed, a file moved
  // away or replaced).
  IoResult<RecordingPaths> locate() const;

  const WavWriter& mixed() const noexcept { return mixed_; }
  const WavWriter& others() const noexcept { return others_; }
  const WavWriter& self() const noexcept { return self_; }

 private:
  struct Entry {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };
  using Entries = std::array<Entry, 3>;  // mixed, others, self

  RecordingFiles(UniqueFd dir, Entries entries, RecordingPaths paths, WavWriter mixed,
                 WavWriter others, WavWriter self);

  IoStatus note(IoStatus status);
  // Whether the directory's entry `e` is still that file.
  bool is_ours(const Entry& e) const noexcept;

  UniqueFd dir_;
  Entries entries_;
  RecordingPaths paths_;
  WavWriter mixed_;
  WavWriter others_;
  WavWriter self_;
  IoStatus error_;
};

}  // namespace quorvel::recording
