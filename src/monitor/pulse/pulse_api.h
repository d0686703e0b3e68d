// The libpulse functions the Linux layer uses, loaded at run time.
//
// The library is opened with dlopen, never linked: a machine without libpulse
// still loads the module and libquorvel, and the monitor then polls exactly as
// a platform without a sound server does. The project's own declarations
// (pulse_abi.h) give the prototypes, so building needs no libpulse headers;
// every pointer in the table is filled from the same libpulse.so.0, or none
// is (a partial table is no table).
#pragma once

#include "monitor/pulse/pulse_abi.h"

namespace quorvel::pulse {

// X(name): one libpulse function, pa_<name>.
#define QV_PULSE_FUNCTIONS(X)        \
  X(mainloop_new)                    \
  X(mainloop_free)                   \
  X(mainloop_get_api)                \
  X(mainloop_prepare)                \
  X(mainloop_poll)                   \
  X(mainloop_dispatch)               \
  X(mainloop_wakeup)                 \
  X(context_new_with_proplist)       \
  X(context_unref)                   \
  X(context_connect)                 \
  X(context_disconnect)              \
  X(context_get_state)               \
  X(context_errno)                   \
  X(context_get_index)               \
  X(context_get_server)              \
  X(context_get_server_info)         \
  X(context_set_state_callback)      \
  X(context_set_subscribe_callback)  \
  X(context_subscribe)               \
  X(context_get_source_info_list)    \
  X(context_get_source_info_by_index) \
  X(context_get_sink_info_list)      \
  X(context_get_sink_info_by_index)  \
  X(context_get_source_output_info_list) \
  X(context_get_source_output_info)  \
  X(context_get_sink_input_info_list) \
  X(context_get_sink_input_info)     \
  X(operation_unref)                 \
  X(proplist_new)                    \
  X(proplist_free)                   \
  X(proplist_sets)                   \
  X(proplist_gets)                   \
  X(strerror)                        \
  X(sample_spec_valid)               \
  X(stream_new_with_proplist)        \
  X(stream_unref)                    \
  X(stream_connect_record)           \
  X(stream_disconnect)               \
  X(stream_get_state)                \
  X(stream_set_state_callback)       \
  X(stream_set_read_callback)        \
  X(stream_set_monitor_stream)       \
  X(stream_peek)                     \
  X(stream_drop)                     \
  X(stream_get_latency)              \
  X(stream_get_timing_info)          \
  X(stream_update_timing_info)       \
  X(stream_readable_size)            \
  X(stream_set_moved_callback)       \
  X(stream_set_suspended_callback)   \
  X(stream_get_device_index)         \
  X(stream_is_suspended)

struct Api {
#define QV_PULSE_FIELD(name) decltype(&pa_##name) name = nullptr;
  QV_PULSE_FUNCTIONS(QV_PULSE_FIELD)
#undef QV_PULSE_FIELD
};

// The table, resolved on first use from dlopen("libpulse.so.0"), or null when
// the library or any of its functions is missing. The library stays loaded
// for the rest of the process. Thread-safe.
const Api* api() noexcept;

// Frees a pa_mainloop through `api`: the deleter of a std::unique_ptr that
// owns one.
struct MainloopFree {
  const Api* api;
  void operator()(pa_mainloop* loop) const noexcept { api->mainloop_free(loop); }
};

// A context on `loop`, not yet connected, for a client of the library called
// `name` (application.name; application.id is the library's, so that the
// server and its mixers tell the library's clients by one id). Null when out
// of memory.
pa_context* new_context(const Api& api, pa_mainloop_api* loop, const char* name) noexcept;

}  // namespace quorvel::pulse
