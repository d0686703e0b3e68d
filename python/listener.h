// What other parts of the module may know about Listener and its errors.
#pragma once

#include "ref.h"

#include <memory>

#include "base/error.h"
#include "recorder/recorder.h"

namespace quorvel::python {

// The recorder of a Listener instance; null, with TypeError set, for any
// other object. Needs the interpreter lock.
std::shared_ptr<Recorder> listener_recorder(BorrowedRef object);

// Raises RuntimeError whose only argument is the error's display text, the
// one Python form of a RecorderError. Returns null, for `return`.
PyObject* raise_recorder_error(const RecorderError& error);

}  // namespace quorvel::python
