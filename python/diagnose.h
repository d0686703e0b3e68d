// The module's private functions: what the `quorvel` command needs from
// the native side and the Listener does not offer.
#pragma once

#include <Python.h>

namespace quorvel::python {

// Null-terminated; the module definition's m_methods.
extern PyMethodDef module_functions[];

}  // namespace quorvel::python
