// The dict a Python handler receives for an event.
#pragma once

#include "ref.h"

#include "base/event.h"

namespace quorvel::python {

// Makes the str objects of every key and kind name, which the dicts share;
// needs the interpreter lock, and must have succeeded before the first
// event_to_dict(). Idempotent. -1 with a Python exception set when it fails.
int prepare_event_names();

// event_to_dict() of an event whose kind is not PermissionsGranted.
OwnedRef payload_dict(const Event& event);

namespace detail {
// "kind" and "PermissionsGranted", from prepare_event_names(); never released.
// Declared hidden: a reach is one load (see log::detail::configured_level).
[[gnu::visibility("hidden")]] extern PyObject* g_kind_key;
[[gnu::visibility("hidden")]] extern PyObject* g_granted_name;
}  // namespace detail

// A new dict: "kind" with the kind's name, then the payload's fields in their
// order. Needs the interpreter lock. Null, with the Python exception that
// stopped it, if the interpreter could not build a part; no partly filled
// dict is ever returned.
//
// Inline for the event that start() and request_permissions() raise, and the
// only one this platform raises at all: the dict of its kind alone is built
// where the handler is called.
inline OwnedRef event_to_dict(const Event& event) {
  if (event.kind() != EventKind::PermissionsGranted) return payload_dict(event);
  PyObject* dict = PyDict_New();
  if (dict != nullptr && PyDict_SetItem(dict, detail::g_kind_key, detail::g_granted_name) < 0) {
    Py_DECREF(dict);
    dict = nullptr;
  }
  return OwnedRef::steal(dict);
}

}  // namespace quorvel::python
