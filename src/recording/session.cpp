#include "recording/session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "recording/recording_files.h"

namespace quorvel::recording {

// The writer thread of one recording: it creates the files and they are its
// own. The sound thread puts blocks (put), looks whether the files exist
// (created, failure) and, at the end, calls finish(); the dispatch thread
// waits for the result (wait). Lock: mu_, a leaf, held only to queue, take
// or copy, never during I/O, so the sound thread never waits for the disk,
// not even for an open() on a directory that hangs. The object is shared:
// the thread holds it until the files are finished, whoever else has let
// go.
class FileWriter : public std::enable_shared_from_this<FileWriter> {
 public:
  // The most audio queued for the disk, in bytes: about 116 s of the three
  // files at 48 kHz, 350 s at 16 kHz.
  static constexpr std::size_t kBacklogBytes = std::size_t{32} << 20;

  struct Result {
    std::optional<std::string> error;         // the first failure, if any
    std::optional<RecordingPaths> paths;      // the kept files: where they are now
    bool created = false;                     // the files were made
  };

  // What the files are made of: RecordingFiles::create's arguments.
  struct Plan {
    Path dir;
    std::string app;
    std::uint32_t sample_rate;
    std::chrono::system_clock::time_point when;
    Session::Clock::time_point now;
  };

  explicit FileWriter(Plan plan) : plan_(std::move(plan)) {}

  // Starts the thread; throws std::system_error if it cannot be made.
  void run() {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }

  // The sound thread: queues one aligned block. False when the backlog is
  // full: the block is then queued as silence of its length.
  bool put(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
           std::span<const std::int16_t> mixed) {
    const std::size_t bytes = 3 * self.size() * sizeof(std::int16_t);
    bool fits;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return true;  // no files to write to: the end follows
      fits = bytes_ + bytes <= kBacklogBytes;
      if (fits) {
        // A block the writer is done with, its buffers reused: no
        // allocation once the recording runs.
        Block block;
        if (!spare_.empty()) {
          block = std::move(spare_.back());
          spare_.pop_back();
        }
        block.self.assign(self.begin(), self.end());
        block.others.assign(others.begin(), others.end());
        block.mixed.assign(mixed.begin(), mixed.end());
        block.silence = 0;
        queue_.push_back(std::move(block));
        bytes_ += bytes;
      } else if (!queue_.empty() && queue_.back().silence > 0) {
        queue_.back().silence += self.size();
      } else {
        queue_.push_back(Block{{}, {}, {}, self.size()});
      }
    }
    // Not woken for each block: the writer takes what piled up every
    // kWriteInterval, a wake-up less per batch of the sound thread.
    return fits;
  }

  // The first failure of the files' creation, a write or a sync, if any.
  std::optional<std::string> failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }
  // The files exist.
  bool created() const {
    std::lock_guard<std::mutex> lock(mu_);
    return created_;
  }

  // The sound thread, last: finish the files after the queued blocks, and
  // keep them (`keep`: located afterwards) or remove them.
  void finish(bool keep) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finishing_ = true;
      keep_ = keep;
    }
    cv_.notify_one();
  }

  // The dispatch thread: the result once the files are finished, or none if
  // `deadline` passed first.
  std::optional<Result> wait(Session::Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_cv_.wait_until(lock, deadline, [this] { return finished_; })) return std::nullopt;
    return result_;
  }

 private:
  struct Block {
    std::vector<std::int16_t> self, others, mixed;
    std::size_t silence = 0;  // frames of silence in place of the samples
  };
  // Written blocks kept for reuse: more than come in one kWriteInterval.
  static constexpr std::size_t kSpareBlocks = 32;
  static constexpr std::chrono::milliseconds kWriteInterval{200};

  void work() {
    // Made here, with the new entries made durable with their directory:
    // a directory that hangs holds up this thread only.
    auto made = RecordingFiles::create(plan_.dir, plan_.app, plan_.sample_rate, plan_.when,
                                       plan_.now);
    if (auto* error = std::get_if<IoError>(&made)) {
      std::lock_guard<std::mutex> lock(mu_);
      failure_ = error->message;
      result_.error = error->message;
      queue_.clear();
      bytes_ = 0;
      finished_ = true;
      done_cv_.notify_all();
      return;
    }
    files_.emplace(std::move(std::get<RecordingFiles>(made)));
    QV_LOG(Info, "recording " + plan_.app + " into " + files_->paths().mixed.string() +
                     " and its -others, -self files");
    std::unique_lock<std::mutex> lock(mu_);
    created_ = true;
    for (;;) {
      // Blocks are written every kWriteInterval, the files synced about
      // once a second; the finish is taken at once.
      cv_.wait_for(lock, kWriteInterval, [this] { return finishing_; });
      while (!queue_.empty()) {
        Block block = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= 3 * block.self.size() * sizeof(std::int16_t);
        lock.unlock();
        IoStatus status = write(block);
        lock.lock();
        if (status && !failure_) failure_ = status->message;
        if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
      }
      const bool last = finishing_;
      lock.unlock();
      IoStatus status = last ? IoStatus() : files_->maybe_sync(Session::Clock::now());
      lock.lock();
      if (status && !failure_) failure_ = status->message;
      if (last && queue_.empty()) break;
    }
    const bool keep = keep_;
    std::optional<std::string> error = failure_;
    lock.unlock();
    Result result;
    result.created = true;
    IoStatus finished = files_->finish();
    if (!error && finished) error = finished->message;
    if (keep) {
      // Where they were written, should they not be found anywhere now.
      result.paths = files_->paths();
      auto located = files_->locate();
      if (auto* found = std::get_if<RecordingPaths>(&located)) {
        result.paths = std::move(*found);
      } else if (!error) {
        error = std::get<IoError>(located).message;
      }
    } else {
      files_->remove();
    }
    result.error = std::move(error);
    lock.lock();
    result_ = std::move(result);
    finished_ = true;
    done_cv_.notify_all();
  }

  IoStatus write(const Block& block) {
    if (block.silence == 0) return files_->append(block.self, block.others, block.mixed);
    static const std::array<std::int16_t, 4096> zeros{};
    IoStatus status;
    for (std::size_t left = block.silence; left > 0 && !status;) {
      const std::size_t n = std::min(left, zeros.size());
      const std::span<const std::int16_t> part(zeros.data(), n);
      status = files_->append(part, part, part);
      left -= n;
    }
    return status;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the finish came
  std::condition_variable done_cv_;  // finished_
  std::deque<Block> queue_;          // guarded by mu_
  std::vector<Block> spare_;         // guarded by mu_: written, for reuse
  std::size_t bytes_ = 0;            // guarded by mu_: the samples queued
  bool finishing_ = false;           // guarded by mu_
  bool keep_ = false;                // guarded by mu_
  bool finished_ = false;            // guarded by mu_
  bool created_ = false;             // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
  Result result_;                    // guarded by mu_, set with finished_
  const Plan plan_;
  std::optional<RecordingFiles> files_;  // the writer thread's, once made
};

std::unique_ptr<Session> Session::open(RecordingRequest request, Clock::time_point now,
                                       Deliver deliver) {
  // The files are made by the writer: should the directory be unusable, the
  // session fails at its next round, before it has reported anything, and
  // ends as a refusal does (over(), then the Error).
  auto writer = std::make_shared<FileWriter>(FileWriter::Plan{
      request.output_dir, request.app, request.sample_rate, std::chrono::system_clock::now(),
      now});
  try {
    writer->run();
  } catch (const std::system_error& e) {
    refuse(request, deliver, std::string("cannot start the recording's writer: ") + e.what());
    return nullptr;
  }
  return std::unique_ptr<Session>(
      new Session(std::move(request), std::move(writer), now, std::move(deliver)));
}

void Session::refuse(RecordingRequest& request, const Deliver& deliver,
                     std::optional<std::string> cause) {
  deliver([over = std::move(request.over), emit = std::move(request.emit),
           recording = request.recording, cause = std::move(cause)] {
    over(recording);
    if (cause) emit(Event(payload::Error{*cause}));
  });
}

Session::Session(RecordingRequest request, std::shared_ptr<FileWriter> writer,
                 Clock::time_point start, Deliver deliver)
    : request_(std::move(request)),
      deliver_(std::move(deliver)),
      writer_(std::move(writer)),
      mixer_(request_.sample_rate, *this),
      start_(start) {}

Session::~Session() {
  // Dropped without its end (its backend's loop failed on the way): nobody
  // hears of it any more, but the writer thread must not wait for a finish
  // forever, and the sound already written is kept in whole files.
  if (ended_) return;
  try {
    mixer_.finish(position_at(Clock::now()));
  } catch (...) {
    // Out of memory: what was queued before is still finished.
  }
  writer_->finish(started_ || delivered_);
}

void Session::emit(Event event) const {
  deliver_([emit = request_.emit, event = std::move(event)] { emit(event); });
}

Mixer::Position Session::position_at(Clock::time_point t) const noexcept {
  const double seconds = std::chrono::duration<double>(t - start_).count();
  return static_cast<Mixer::Position>(std::llround(seconds * request_.sample_rate));
}

void Session::push(Mixer::InputId input, Mixer::Position at, std::span<const std::int16_t> stereo,
                   bool timed) {
  const std::size_t frames = stereo.size() / kCaptureChannels;
  // In pieces of a fixed buffer: how much a platform hands over at once is
  // its own affair.
  std::array<std::int16_t, Mixer::kBlockSamples> mono;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(mono.size(), frames - done);
    const std::int16_t* from = stereo.data() + kCaptureChannels * done;
    for (std::size_t i = 0; i < n; ++i)
      mono[i] = static_cast<std::int16_t>(
          (static_cast<std::int32_t>(from[2 * i]) + from[2 * i + 1]) / 2);
    mixer_.push(input, at + static_cast<Mixer::Position>(done),
                std::span<const std::int16_t>(mono.data(), n), timed);
    done += n;
  }
  delivered_ = true;
}

void Session::fail(std::string cause) {
  if (!failure_) failure_ = std::move(cause);
}

void Session::report_started() {
  started_ = true;
  emit(Event(payload::RecordingStarted{request_.app}));
  emit(Event(payload::CaptureStatus{CaptureKind::Audio, true}));
}

void Session::tick(Clock::time_point now) {
  // Started once sound came and there are files to hold it.
  if (!started_ && delivered_ && !failure_ && writer_->created()) report_started();
  mixer_.advance(position_at(now));
  if (!failure_) failure_ = writer_->failure();
}

void Session::end(std::optional<std::string> error, Clock::time_point now) {
  if (ended_) return;
  ended_ = true;
  mixer_.finish(position_at(now));
  // The files are finished by the writer, after the blocks queued; the end
  // is reported once they are, on the dispatch thread, which waits for it.
  writer_->finish(started_ || delivered_);
  deliver_([writer = writer_, emit = request_.emit, over = request_.over,
            recording = request_.recording, app = request_.app, started = started_,
            delivered = delivered_, error = std::move(error)]() mutable {
    std::optional<FileWriter::Result> result = writer->wait(Clock::now() + kFinishWait);
    // Sound came in after the last round of the loop, or before the files
    // were made: the recording did start if they were, and says so before
    // it ends.
    if (!started && delivered && result && result->created) {
      started = true;
      emit(Event(payload::RecordingStarted{app}));
      emit(Event(payload::CaptureStatus{CaptureKind::Audio, true}));
    }
    if (!error && result) error = result->error;
    if (!result && !error) error = "recording files not finished in time: the disk is stalled";
    over(recording);
    if (!started) {
      // No sound ever arrived, or no file could hold it (refused, failed or
      // stopped before): the recording never was, and its files went again.
      if (error) {
        emit(Event(payload::Error{std::move(*error)}));
      } else {
        emit(Event(payload::RecordingEnded{app}));
      }
      return;
    }
    if (error) emit(Event(payload::Error{std::move(*error)}));
    emit(Event(payload::CaptureStatus{CaptureKind::Audio, false}));
    emit(Event(payload::RecordingEnded{app}));
    if (result && result->paths) {
      emit(Event(payload::RecordingReady{app, result->paths->mixed, result->paths->others,
                                         result->paths->self}));
    }
  });
}

void Session::deliver(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
                      std::span<const std::int16_t> mixed) {
  const bool fits = writer_->put(self, others, mixed);
  if (!fits && !in_gap_) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1f",
                  static_cast<double>(mixer_.written()) / request_.sample_rate);
    emit(Event(payload::Error{std::string("the disk is too slow: sound from ") + at +
                              " s into the recording on is lost, written as silence"}));
  }
  in_gap_ = !fits;
}

}  // namespace quorvel::recording
