// The part of libpulse's client interface that the Linux layer uses,
// declared here so that building needs no libpulse headers.
//
// libpulse is never linked: pulse_api.cpp opens libpulse.so.0 at run time
// and fills a table of function pointers whose types come from the
// prototypes below. So the build needs only a C++ compiler, and everything
// here must match libpulse's ABI exactly: the structures are laid out as
// libpulse 0.9.16 and later lay them out (later versions only ever append
// fields), and every enumerator has libpulse's value. tests/pulse/abi_check.cpp
// compares each size, offset and value with libpulse's own headers wherever
// they are installed.
//
// The names are libpulse's own, inside quorvel::pulse: code of this layer
// reads as any libpulse client does, and a file that also includes libpulse's
// headers (a test, a benchmark's bare client) still compiles, its global
// names untouched. The prototypes are never defined; they exist for decltype.
#pragma once

#include <sys/time.h>

#include <stddef.h>
#include <stdint.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::pulse {

// ---------------------------------------------------------------------------
// Opaque objects

struct pa_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_stream;
struct pa_operation;
struct pa_proplist;
struct pa_format_info;
struct pa_sink_port_info;
struct pa_source_port_info;
struct pa_spawn_api;
struct pa_io_event;
struct pa_time_event;
struct pa_defer_event;

// ---------------------------------------------------------------------------
// Scalars and sample formats

using pa_usec_t = std::uint64_t;
using pa_volume_t = std::uint32_t;

// Macros, as in libpulse, so that a file including both sets of headers
// sees one definition.
#ifndef PA_CHANNELS_MAX
#define PA_CHANNELS_MAX 32U
#endif
#ifndef PA_INVALID_INDEX
#define PA_INVALID_INDEX ((uint32_t) -1)
#endif

enum pa_sample_format {
  PA_SAMPLE_U8 = 0,
  PA_SAMPLE_ALAW = 1,
  PA_SAMPLE_ULAW = 2,
  PA_SAMPLE_S16LE = 3,
  PA_SAMPLE_S16BE = 4,
  PA_SAMPLE_FLOAT32LE = 5,
  PA_SAMPLE_FLOAT32BE = 6,
  PA_SAMPLE_S32LE = 7,
  PA_SAMPLE_S32BE = 8,
  PA_SAMPLE_S24LE = 9,
  PA_SAMPLE_S24BE = 10,
  PA_SAMPLE_S24_32LE = 11,
  PA_SAMPLE_S24_32BE = 12,
  PA_SAMPLE_INVALID = -1,
};
using pa_sample_format_t = pa_sample_format;

struct pa_sample_spec {
  pa_sample_format_t format;
  std::uint32_t rate;
  std::uint8_t channels;
};

// Only the layout matters here: the layer reads no channel position.
using pa_channel_position_t = int;

struct pa_channel_map {
  std::uint8_t channels;
  pa_channel_position_t map[PA_CHANNELS_MAX];
};

struct pa_cvolume {
  std::uint8_t channels;
  pa_volume_t values[PA_CHANNELS_MAX];
};

// ---------------------------------------------------------------------------
// Contexts

enum pa_context_state {
  PA_CONTEXT_UNCONNECTED = 0,
  PA_CONTEXT_CONNECTING = 1,
  PA_CONTEXT_AUTHORIZING = 2,
  PA_CONTEXT_SETTING_NAME = 3,
  PA_CONTEXT_READY = 4,
  PA_CONTEXT_FAILED = 5,
  PA_CONTEXT_TERMINATED = 6,
};
using pa_context_state_t = pa_context_state;

enum pa_context_flags {
  PA_CONTEXT_NOFLAGS = 0x0000U,
  PA_CONTEXT_NOAUTOSPAWN = 0x0001U,
  PA_CONTEXT_NOFAIL = 0x0002U,
};
using pa_context_flags_t = pa_context_flags;

// libpulse's error codes (pa_context_errno), those the layer tells apart.
enum pa_error_code {
  PA_OK = 0,
  PA_ERR_ACCESS = 1,
  PA_ERR_COMMAND = 2,
  PA_ERR_INVALID = 3,
  PA_ERR_EXIST = 4,
  PA_ERR_NOENTITY = 5,
  PA_ERR_CONNECTIONREFUSED = 6,
  PA_ERR_PROTOCOL = 7,
  PA_ERR_TIMEOUT = 8,
  PA_ERR_AUTHKEY = 9,
  PA_ERR_INTERNAL = 10,
  PA_ERR_CONNECTIONTERMINATED = 11,
  PA_ERR_KILLED = 12,
  PA_ERR_INVALIDSERVER = 13,
  PA_ERR_MODINITFAILED = 14,
  PA_ERR_BADSTATE = 15,
  PA_ERR_NODATA = 16,
  PA_ERR_VERSION = 17,
  PA_ERR_TOOLARGE = 18,
  PA_ERR_NOTSUPPORTED = 19,
  PA_ERR_UNKNOWN = 20,
  PA_ERR_NOEXTENSION = 21,
  PA_ERR_OBSOLETE = 22,
  PA_ERR_NOTIMPLEMENTED = 23,
  PA_ERR_FORKED = 24,
  PA_ERR_IO = 25,
  PA_ERR_BUSY = 26,
};
using pa_error_code_t = pa_error_code;

enum pa_subscription_mask {
  PA_SUBSCRIPTION_MASK_NULL = 0x0000U,
  PA_SUBSCRIPTION_MASK_SINK = 0x0001U,
  PA_SUBSCRIPTION_MASK_SOURCE = 0x0002U,
  PA_SUBSCRIPTION_MASK_SINK_INPUT = 0x0004U,
  PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT = 0x0008U,
  PA_SUBSCRIPTION_MASK_MODULE = 0x0010U,
  PA_SUBSCRIPTION_MASK_CLIENT = 0x0020U,
  PA_SUBSCRIPTION_MASK_SAMPLE_CACHE = 0x0040U,
  PA_SUBSCRIPTION_MASK_SERVER = 0x0080U,
  PA_SUBSCRIPTION_MASK_AUTOLOAD = 0x0100U,
  PA_SUBSCRIPTION_MASK_CARD = 0x0200U,
  PA_SUBSCRIPTION_MASK_ALL = 0x02ffU,
};
using pa_subscription_mask_t = pa_subscription_mask;

enum pa_subscription_event_type {
  PA_SUBSCRIPTION_EVENT_SINK = 0x0000U,
  PA_SUBSCRIPTION_EVENT_SOURCE = 0x0001U,
  PA_SUBSCRIPTION_EVENT_SINK_INPUT = 0x0002U,
  PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT = 0x0003U,
  PA_SUBSCRIPTION_EVENT_MODULE = 0x0004U,
  PA_SUBSCRIPTION_EVENT_CLIENT = 0x0005U,
  PA_SUBSCRIPTION_EVENT_SAMPLE_CACHE = 0x0006U,
  PA_SUBSCRIPTION_EVENT_SERVER = 0x0007U,
  PA_SUBSCRIPTION_EVENT_AUTOLOAD = 0x0008U,
  PA_SUBSCRIPTION_EVENT_CARD = 0x0009U,
  PA_SUBSCRIPTION_EVENT_FACILITY_MASK = 0x000FU,
  PA_SUBSCRIPTION_EVENT_NEW = 0x0000U,
  PA_SUBSCRIPTION_EVENT_CHANGE = 0x0010U,
  PA_SUBSCRIPTION_EVENT_REMOVE = 0x0020U,
  PA_SUBSCRIPTION_EVENT_TYPE_MASK = 0x0030U,
};
using pa_subscription_event_type_t = pa_subscription_event_type;

using pa_context_notify_cb_t = void (*)(pa_context* c, void* userdata);
using pa_context_success_cb_t = void (*)(pa_context* c, int success, void* userdata);
using pa_context_subscribe_cb_t = void (*)(pa_context* c, pa_subscription_event_type_t t,
                                           std::uint32_t idx, void* userdata);

// ---------------------------------------------------------------------------
// Introspection records, as libpulse lays them out

enum pa_sink_state {
  PA_SINK_INVALID_STATE = -1,
  PA_SINK_RUNNING = 0,
  PA_SINK_IDLE = 1,
  PA_SINK_SUSPENDED = 2,
};
using pa_sink_state_t = pa_sink_state;

enum pa_source_state {
  PA_SOURCE_INVALID_STATE = -1,
  PA_SOURCE_RUNNING = 0,
  PA_SOURCE_IDLE = 1,
  PA_SOURCE_SUSPENDED = 2,
};
using pa_source_state_t = pa_source_state;

// Flag sets; the layer reads none of their bits.
enum pa_sink_flags { PA_SINK_NOFLAGS = 0x0000U };
using pa_sink_flags_t = pa_sink_flags;
enum pa_source_flags { PA_SOURCE_NOFLAGS = 0x0000U };
using pa_source_flags_t = pa_source_flags;

struct pa_sink_info {
  const char* name;
  std::uint32_t index;
  const char* description;
  pa_sample_spec sample_spec;
  pa_channel_map channel_map;
  std::uint32_t owner_module;
  pa_cvolume volume;
  int mute;
  std::uint32_t monitor_source;
  const char* monitor_source_name;
  pa_usec_t latency;
  const char* driver;
  pa_sink_flags_t flags;
  pa_proplist* proplist;
  pa_usec_t configured_latency;
  pa_volume_t base_volume;
  pa_sink_state_t state;
  std::uint32_t n_volume_steps;
  std::uint32_t card;
  std::uint32_t n_ports;
  pa_sink_port_info** ports;
  pa_sink_port_info* active_port;
  std::uint8_t n_formats;
  pa_format_info** formats;
};

struct pa_source_info {
  const char* name;
  std::uint32_t index;
  const char* description;
  pa_sample_spec sample_spec;
  pa_channel_map channel_map;
  std::uint32_t owner_module;
  pa_cvolume volume;
  int mute;
  std::uint32_t monitor_of_sink;
  const char* monitor_of_sink_name;
  pa_usec_t latency;
  const char* driver;
  pa_source_flags_t flags;
  pa_proplist* proplist;
  pa_usec_t configured_latency;
  pa_volume_t base_volume;
  pa_source_state_t state;
  std::uint32_t n_volume_steps;
  std::uint32_t card;
  std::uint32_t n_ports;
  pa_source_port_info** ports;
  pa_source_port_info* active_port;
  std::uint8_t n_formats;
  pa_format_info** formats;
};

struct pa_server_info {
  const char* user_name;
  const char* host_name;
  const char* server_version;
  const char* server_name;
  pa_sample_spec sample_spec;
  const char* default_sink_name;
  const char* default_source_name;
  std::uint32_t cookie;
  pa_channel_map channel_map;
};

struct pa_client_info {
  std::uint32_t index;
  const char* name;
  std::uint32_t owner_module;
  const char* driver;
  pa_proplist* proplist;
};

struct pa_sink_input_info {
  std::uint32_t index;
  const char* name;
  std::uint32_t owner_module;
  std::uint32_t client;
  std::uint32_t sink;
  pa_sample_spec sample_spec;
  pa_channel_map channel_map;
  pa_cvolume volume;
  pa_usec_t buffer_usec;
  pa_usec_t sink_usec;
  const char* resample_method;
  const char* driver;
  int mute;
  pa_proplist* proplist;
  int corked;
  int has_volume;
  int volume_writable;
  pa_format_info* format;
};

struct pa_source_output_info {
  std::uint32_t index;
  const char* name;
  std::uint32_t owner_module;
  std::uint32_t client;
  std::uint32_t source;
  pa_sample_spec sample_spec;
  pa_channel_map channel_map;
  pa_usec_t buffer_usec;
  pa_usec_t source_usec;
  const char* resample_method;
  const char* driver;
  pa_proplist* proplist;
  int corked;
  pa_cvolume volume;
  int mute;
  int has_volume;
  int volume_writable;
  pa_format_info* format;
};

using pa_sink_info_cb_t = void (*)(pa_context* c, const pa_sink_info* i, int eol, void* userdata);
using pa_source_info_cb_t = void (*)(pa_context* c, const pa_source_info* i, int eol,
                                     void* userdata);
using pa_server_info_cb_t = void (*)(pa_context* c, const pa_server_info* i, void* userdata);
using pa_client_info_cb_t = void (*)(pa_context* c, const pa_client_info* i, int eol,
                                     void* userdata);
using pa_sink_input_info_cb_t = void (*)(pa_context* c, const pa_sink_input_info* i, int eol,
                                         void* userdata);
using pa_source_output_info_cb_t = void (*)(pa_context* c, const pa_source_output_info* i,
                                            int eol, void* userdata);

// ---------------------------------------------------------------------------
// Streams

enum pa_stream_state {
  PA_STREAM_UNCONNECTED = 0,
  PA_STREAM_CREATING = 1,
  PA_STREAM_READY = 2,
  PA_STREAM_FAILED = 3,
  PA_STREAM_TERMINATED = 4,
};
using pa_stream_state_t = pa_stream_state;

enum pa_stream_flags {
  PA_STREAM_NOFLAGS = 0x0000U,
  PA_STREAM_START_CORKED = 0x0001U,
  PA_STREAM_INTERPOLATE_TIMING = 0x0002U,
  PA_STREAM_NOT_MONOTONIC = 0x0004U,
  PA_STREAM_AUTO_TIMING_UPDATE = 0x0008U,
  PA_STREAM_NO_REMAP_CHANNELS = 0x0010U,
  PA_STREAM_NO_REMIX_CHANNELS = 0x0020U,
  PA_STREAM_FIX_FORMAT = 0x0040U,
  PA_STREAM_FIX_RATE = 0x0080U,
  PA_STREAM_FIX_CHANNELS = 0x0100U,
  PA_STREAM_DONT_MOVE = 0x0200U,
  PA_STREAM_VARIABLE_RATE = 0x0400U,
  PA_STREAM_PEAK_DETECT = 0x0800U,
  PA_STREAM_START_MUTED = 0x1000U,
  PA_STREAM_ADJUST_LATENCY = 0x2000U,
  PA_STREAM_EARLY_REQUESTS = 0x4000U,
  PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND = 0x8000U,
  PA_STREAM_START_UNMUTED = 0x10000U,
  PA_STREAM_FAIL_ON_SUSPEND = 0x20000U,
  PA_STREAM_RELATIVE_VOLUME = 0x40000U,
  PA_STREAM_PASSTHROUGH = 0x80000U,
};
using pa_stream_flags_t = pa_stream_flags;

struct pa_buffer_attr {
  std::uint32_t maxlength;
  std::uint32_t tlength;
  std::uint32_t prebuf;
  std::uint32_t minreq;
  std::uint32_t fragsize;
};

struct pa_timing_info {
  struct timeval timestamp;
  int synchronized_clocks;
  pa_usec_t sink_usec;
  pa_usec_t source_usec;
  pa_usec_t transport_usec;
  int playing;
  int write_index_corrupt;
  std::int64_t write_index;
  int read_index_corrupt;
  std::int64_t read_index;
  pa_usec_t configured_sink_usec;
  pa_usec_t configured_source_usec;
  std::int64_t since_underrun;
};

// ---------------------------------------------------------------------------
// The main loop's interface (mainloop-api.h): what a context asks of the loop
// it lives on. A table of functions, so that a loop of the project's own can
// stand in for libpulse's.

enum pa_io_event_flags {
  PA_IO_EVENT_NULL = 0,
  PA_IO_EVENT_INPUT = 1,
  PA_IO_EVENT_OUTPUT = 2,
  PA_IO_EVENT_HANGUP = 4,
  PA_IO_EVENT_ERROR = 8,
};
using pa_io_event_flags_t = pa_io_event_flags;

using pa_io_event_cb_t = void (*)(pa_mainloop_api* a, pa_io_event* e, int fd,
                                  pa_io_event_flags_t events, void* userdata);
using pa_io_event_destroy_cb_t = void (*)(pa_mainloop_api* a, pa_io_event* e, void* userdata);
using pa_time_event_cb_t = void (*)(pa_mainloop_api* a, pa_time_event* e,
                                    const struct timeval* tv, void* userdata);
using pa_time_event_destroy_cb_t = void (*)(pa_mainloop_api* a, pa_time_event* e,
                                            void* userdata);
using pa_defer_event_cb_t = void (*)(pa_mainloop_api* a, pa_defer_event* e, void* userdata);
using pa_defer_event_destroy_cb_t = void (*)(pa_mainloop_api* a, pa_defer_event* e,
                                             void* userdata);

struct pa_mainloop_api {
  void* userdata;
  pa_io_event* (*io_new)(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                         pa_io_event_cb_t cb, void* userdata);
  void (*io_enable)(pa_io_event* e, pa_io_event_flags_t events);
  void (*io_free)(pa_io_event* e);
  void (*io_set_destroy)(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  pa_time_event* (*time_new)(pa_mainloop_api* a, const struct timeval* tv,
                             pa_time_event_cb_t cb, void* userdata);
  void (*time_restart)(pa_time_event* e, const struct timeval* tv);
  void (*time_free)(pa_time_event* e);
  void (*time_set_destroy)(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  pa_defer_event* (*defer_new)(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata);
  void (*defer_enable)(pa_defer_event* e, int b);
  void (*defer_free)(pa_defer_event* e);
  void (*defer_set_destroy)(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  void (*quit)(pa_mainloop_api* a, int retval);
};

using pa_stream_notify_cb_t = void (*)(pa_stream* s, void* userdata);
using pa_stream_request_cb_t = void (*)(pa_stream* s, std::size_t nbytes, void* userdata);
using pa_stream_success_cb_t = void (*)(pa_stream* s, int success, void* userdata);

// ---------------------------------------------------------------------------
// Property names (libpulse's PA_PROP_*), as macros like libpulse's own, so
// that a file including both sets of headers sees one definition.

#ifndef PA_PROP_MEDIA_NAME
#define PA_PROP_MEDIA_NAME "media.name"
#endif
#ifndef PA_PROP_MEDIA_ROLE
#define PA_PROP_MEDIA_ROLE "media.role"
#endif
#ifndef PA_PROP_APPLICATION_NAME
#define PA_PROP_APPLICATION_NAME "application.name"
#endif
#ifndef PA_PROP_APPLICATION_ID
#define PA_PROP_APPLICATION_ID "application.id"
#endif
#ifndef PA_PROP_APPLICATION_PROCESS_ID
#define PA_PROP_APPLICATION_PROCESS_ID "application.process.id"
#endif
#ifndef PA_PROP_APPLICATION_PROCESS_BINARY
#define PA_PROP_APPLICATION_PROCESS_BINARY "application.process.binary"
#endif
#ifndef PA_PROP_APPLICATION_PROCESS_USER
#define PA_PROP_APPLICATION_PROCESS_USER "application.process.user"
#endif
#ifndef PA_PROP_APPLICATION_PROCESS_HOST
#define PA_PROP_APPLICATION_PROCESS_HOST "application.process.host"
#endif
#ifndef PA_PROP_DEVICE_CLASS
#define PA_PROP_DEVICE_CLASS "device.class"
#endif

// ---------------------------------------------------------------------------
// Functions. Never defined: the loader's table takes their types.

// Main loop
pa_mainloop* pa_mainloop_new();
void pa_mainloop_free(pa_mainloop* m);
pa_mainloop_api* pa_mainloop_get_api(pa_mainloop* m);
int pa_mainloop_prepare(pa_mainloop* m, int timeout);
int pa_mainloop_poll(pa_mainloop* m);
int pa_mainloop_dispatch(pa_mainloop* m);
void pa_mainloop_wakeup(pa_mainloop* m);

// Context
pa_context* pa_context_new_with_proplist(pa_mainloop_api* mainloop, const char* name,
                                         const pa_proplist* proplist);
void pa_context_unref(pa_context* c);
int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags,
                       const pa_spawn_api* api);
void pa_context_disconnect(pa_context* c);
pa_context_state_t pa_context_get_state(const pa_context* c);
int pa_context_errno(const pa_context* c);
std::uint32_t pa_context_get_index(const pa_context* c);
const char* pa_context_get_server(const pa_context* c);
std::uint32_t pa_context_get_protocol_version(const pa_context* c);
std::uint32_t pa_context_get_server_protocol_version(const pa_context* c);
int pa_context_is_local(const pa_context* c);
void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb, void* userdata);
void pa_context_set_subscribe_callback(pa_context* c, pa_context_subscribe_cb_t cb,
                                       void* userdata);
pa_operation* pa_context_subscribe(pa_context* c, pa_subscription_mask_t m,
                                   pa_context_success_cb_t cb, void* userdata);
pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_client_info(pa_context* c, std::uint32_t idx, pa_client_info_cb_t cb,
                                         void* userdata);
pa_operation* pa_context_get_client_info_list(pa_context* c, pa_client_info_cb_t cb,
                                              void* userdata);
pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb,
                                              void* userdata);
pa_operation* pa_context_get_source_info_by_index(pa_context* c, std::uint32_t idx,
                                                  pa_source_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_source_info_by_name(pa_context* c, const char* name,
                                                 pa_source_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_sink_info_list(pa_context* c, pa_sink_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_sink_info_by_index(pa_context* c, std::uint32_t idx,
                                                pa_sink_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_sink_info_by_name(pa_context* c, const char* name,
                                               pa_sink_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_source_output_info_list(pa_context* c, pa_source_output_info_cb_t cb,
                                                     void* userdata);
pa_operation* pa_context_get_source_output_info(pa_context* c, std::uint32_t idx,
                                                pa_source_output_info_cb_t cb, void* userdata);
pa_operation* pa_context_get_sink_input_info_list(pa_context* c, pa_sink_input_info_cb_t cb,
                                                  void* userdata);
pa_operation* pa_context_get_sink_input_info(pa_context* c, std::uint32_t idx,
                                             pa_sink_input_info_cb_t cb, void* userdata);

// Operations
void pa_operation_unref(pa_operation* o);

// Property lists
pa_proplist* pa_proplist_new();
void pa_proplist_free(pa_proplist* p);
int pa_proplist_sets(pa_proplist* p, const char* key, const char* value);
const char* pa_proplist_gets(const pa_proplist* p, const char* key);
int pa_proplist_contains(const pa_proplist* p, const char* key);
const char* pa_proplist_iterate(const pa_proplist* p, void** state);
char* pa_proplist_to_string(const pa_proplist* p);

// Errors, samples, memory
const char* pa_strerror(int error);
int pa_sample_spec_valid(const pa_sample_spec* spec);
std::size_t pa_bytes_per_second(const pa_sample_spec* spec);
void pa_xfree(void* p);

// Streams
pa_stream* pa_stream_new_with_proplist(pa_context* c, const char* name, const pa_sample_spec* ss,
                                       const pa_channel_map* map, pa_proplist* p);
void pa_stream_unref(pa_stream* s);
int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                             pa_stream_flags_t flags);
int pa_stream_disconnect(pa_stream* s);
pa_stream_state_t pa_stream_get_state(const pa_stream* p);
std::uint32_t pa_stream_get_index(const pa_stream* s);
std::uint32_t pa_stream_get_device_index(const pa_stream* s);
const char* pa_stream_get_device_name(const pa_stream* s);
int pa_stream_is_suspended(const pa_stream* s);
int pa_stream_is_corked(const pa_stream* s);
std::uint32_t pa_stream_get_monitor_stream(const pa_stream* s);
int pa_stream_set_monitor_stream(pa_stream* s, std::uint32_t sink_input_idx);
void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata);
void pa_stream_set_read_callback(pa_stream* p, pa_stream_request_cb_t cb, void* userdata);
void pa_stream_set_overflow_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata);
void pa_stream_set_underflow_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata);
void pa_stream_set_started_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata);
void pa_stream_set_latency_update_callback(pa_stream* p, pa_stream_notify_cb_t cb,
                                           void* userdata);
void pa_stream_set_moved_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata);
void pa_stream_set_suspended_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata);
int pa_stream_peek(pa_stream* p, const void** data, std::size_t* nbytes);
int pa_stream_drop(pa_stream* p);
std::size_t pa_stream_readable_size(const pa_stream* p);
pa_operation* pa_stream_update_timing_info(pa_stream* p, pa_stream_success_cb_t cb,
                                           void* userdata);
const pa_timing_info* pa_stream_get_timing_info(pa_stream* s);
int pa_stream_get_time(pa_stream* s, pa_usec_t* r_usec);
int pa_stream_get_latency(pa_stream* s, pa_usec_t* r_usec, int* negative);
const pa_sample_spec* pa_stream_get_sample_spec(pa_stream* s);
const pa_buffer_attr* pa_stream_get_buffer_attr(pa_stream* s);

}  // namespace quorvel::pulse
