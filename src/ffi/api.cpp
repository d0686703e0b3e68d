// The ten C functions. Each is noexcept: an exception that a recorder
// operation lets out (an allocation failure, a thread that cannot be created)
// ends the process instead of unwinding into a C caller.
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/utf8.h"
#include "ffi/handle.h"
#include "ffi/record.h"
#include "quorvel.h"
#include "recorder/recorder.h"

#ifndef QUORVEL_BUILD_VERSION
#error "the build passes the project version as QUORVEL_BUILD_VERSION"
#endif
static_assert(std::string_view(QUORVEL_VERSION_STRING) == QUORVEL_BUILD_VERSION,
              "include/quorvel.h and the project disagree on the version");

namespace {

constexpr char kVersion[] = QUORVEL_VERSION_STRING;

// The recorder behind `handle`, or null after reporting the null handle.
// The cell's reference is used as is: no extra reference is taken.
quorvel::Recorder* reach(quorvel_t* handle) noexcept {
  if (handle == nullptr) {
    // One write, so the line stays whole when several threads report at once.
    static constexpr char kLine[] = "quorvel: null handle\n";
    std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
    return nullptr;
  }
  return handle->recorder.get();
}

}  // namespace

extern "C" {

quorvel_t* quorvel_new(void) noexcept {
  return std::make_unique<quorvel_t>(quorvel::Recorder::create()).release();
}

void quorvel_free(quorvel_t* handle) noexcept {
  std::unique_ptr<quorvel_t> owned(handle);
  // Closed before the reference goes, so that no callback runs once this
  // returns; the recorder itself may live on a little on the monitor thread
  // (or in a callback's dispatch) and is destroyed there.
  if (owned) owned->recorder->close();
}

void quorvel_on(quorvel_t* handle, quorvel_callback_t callback, void* user_data) noexcept {
  quorvel::Recorder* recorder = reach(handle);
  // A null callback could only ever be skipped at delivery; not storing it
  // keeps delivery free of the test.
  if (recorder == nullptr || callback == nullptr) return;
  recorder->on(std::make_unique<quorvel::ffi::CHandler>(callback, user_data));
}

void quorvel_auto_record(quorvel_t* handle) noexcept {
  if (quorvel::Recorder* recorder = reach(handle)) recorder->auto_record();
}

void quorvel_record(quorvel_t* handle) noexcept {
  if (reach(handle) == nullptr) return;
  const std::shared_ptr<quorvel::Recorder> recorder = handle->recorder;
  recorder->record();
}

void quorvel_set_output_dir(quorvel_t* handle, const char* path) noexcept {
  // The path is judged before the handle, so a bad path is dropped quietly
  // whatever the handle.
  if (path == nullptr) return;
  const std::string_view text(path);
  if (!quorvel::is_valid_utf8(text)) return;
  if (quorvel::Recorder* recorder = reach(handle)) recorder->set_output_dir(text);
}

void quorvel_set_sample_rate(quorvel_t* handle, uint32_t hz) noexcept {
  if (quorvel::Recorder* recorder = reach(handle)) recorder->set_sample_rate(hz);
}

int32_t quorvel_start(quorvel_t* handle) noexcept {
  if (reach(handle) == nullptr) return -1;
  // A callback of this call may free the handle (the header allows it): the
  // call holds its own reference, and never reads the handle again.
  const std::shared_ptr<quorvel::Recorder> recorder = handle->recorder;
  // The error's text has no way to the host; it is dropped here.
  return recorder->start().ok() ? 0 : -1;
}

void quorvel_stop(quorvel_t* handle) noexcept {
  if (reach(handle) == nullptr) return;
  const std::shared_ptr<quorvel::Recorder> recorder = handle->recorder;
  recorder->stop();
}

const char* quorvel_version(void) noexcept { return kVersion; }

}  // extern "C"
