// The dict a Python handler receives for an event.
#pragma once

#include "ref.h"

#include "base/event.h"

namespace quorvel::python {

// A new dict: "kind" with the kind's name, then the payload's fields in their
// order. Needs the interpreter lock. Null, with the Python exception that
// stopped it, if the interpreter could not build a part; no partly filled
// dict is ever returned.
OwnedRef event_to_dict(const Event& event);

}  // namespace quorvel::python
