/* _quorvel_floor: the least that any C code must spend to hand one event to
 * N Python handlers, built only for the benchmarks (bench/python_bench.py
 * sets the Listener beside it).
 *
 * For each handler: a new dict with the event's keys, one vectorcall with the
 * dict as the only argument, and the release of the result (or of the
 * exception) and of the dict. Nothing else: no thread-state checks, no
 * pending work, no dispatch through a handler list of the core.
 *
 *   emit(handlers)            PermissionsGranted to each handler, on the
 *                             calling thread, which holds the interpreter lock.
 *   emit_native(handlers, n)  n MeetingDetected events, from a native thread
 *                             that takes the interpreter lock for each handler
 *                             call with one PyGILState_Ensure/Release pair;
 *                             the caller waits with the lock let go.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

static PyObject *key_kind, *key_app, *key_pid, *granted, *detected;

static const char kApp[] = "us.zoom.xos";
static const unsigned long kPid = 4242;

static void call_one(PyObject *handler, PyObject *dict) {
  PyObject *args[2] = {NULL, dict};
  PyObject *result =
      PyObject_Vectorcall(handler, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
  if (result != NULL) {
    Py_DECREF(result);
  } else {
    Py_XDECREF(PyErr_GetRaisedException());
  }
}

static PyObject *emit(PyObject *module, PyObject *handlers) {
  (void)module;
  if (!PyList_CheckExact(handlers)) {
    PyErr_SetString(PyExc_TypeError, "emit() needs a list");
    return NULL;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers); ++i) {
    PyObject *dict = PyDict_New();
    if (dict == NULL) return NULL;
    if (PyDict_SetItem(dict, key_kind, granted) < 0) {
      Py_DECREF(dict);
      return NULL;
    }
    call_one(PyList_GET_ITEM(handlers, i), dict);
    Py_DECREF(dict);
  }
  Py_RETURN_NONE;
}

struct native_run {
  PyObject **handlers; /* borrowed from a tuple the caller keeps */
  Py_ssize_t count;
  long reps;
};

static PyObject *detected_dict(void) {
  PyObject *dict = PyDict_New();
  if (dict == NULL) return NULL;
  PyObject *app = PyUnicode_FromStringAndSize(kApp, sizeof kApp - 1);
  PyObject *pid = PyLong_FromUnsignedLong(kPid);
  if (app == NULL || pid == NULL || PyDict_SetItem(dict, key_kind, detected) < 0 ||
      PyDict_SetItem(dict, key_app, app) < 0 || PyDict_SetItem(dict, key_pid, pid) < 0) {
    Py_XDECREF(app);
    Py_XDECREF(pid);
    Py_DECREF(dict);
    return NULL;
  }
  Py_DECREF(app);
  Py_DECREF(pid);
  return dict;
}

static void *native_main(void *arg) {
  struct native_run *run = arg;
  /* The thread's Python thread state is made once and kept for the run, as
   * any C code calling Python often from one thread would: without this
   * outer hold every PyGILState_Release would delete the state and the next
   * Ensure make a new one. */
  PyGILState_STATE outer = PyGILState_Ensure();
  PyThreadState *kept = PyEval_SaveThread();
  for (long r = 0; r < run->reps; ++r) {
    for (Py_ssize_t i = 0; i < run->count; ++i) {
      PyGILState_STATE state = PyGILState_Ensure();
      PyObject *dict = detected_dict();
      if (dict != NULL) {
        call_one(run->handlers[i], dict);
        Py_DECREF(dict);
      } else {
        PyErr_Clear();
      }
      PyGILState_Release(state);
    }
  }
  PyEval_RestoreThread(kept);
  PyGILState_Release(outer);
  return NULL;
}

static PyObject *emit_native(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *handlers;
  long reps;
  if (!PyArg_ParseTuple(args, "O!l:emit_native", &PyTuple_Type, &handlers, &reps)) return NULL;
  struct native_run run = {&PyTuple_GET_ITEM(handlers, 0), PyTuple_GET_SIZE(handlers), reps};
  pthread_t thread;
  int err;
  Py_BEGIN_ALLOW_THREADS
  err = pthread_create(&thread, NULL, native_main, &run);
  if (err == 0) pthread_join(thread, NULL);
  Py_END_ALLOW_THREADS
  if (err != 0) {
    errno = err;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

static PyMethodDef floor_methods[] = {
    {"emit", emit, METH_O, "Hands PermissionsGranted to every handler of the list."},
    {"emit_native", emit_native, METH_VARARGS,
     "Hands MeetingDetected to every handler of the tuple, n times, from a native thread."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_quorvel_floor", NULL, 0, floor_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__quorvel_floor(void) {
  key_kind = PyUnicode_InternFromString("kind");
  key_app = PyUnicode_InternFromString("app");
  key_pid = PyUnicode_InternFromString("pid");
  granted = PyUnicode_InternFromString("PermissionsGranted");
  detected = PyUnicode_InternFromString("MeetingDetected");
  if (!key_kind || !key_app || !key_pid || !granted || !detected) return NULL;
  return PyModule_Create(&floor_module);
}
