// The project's libpulse declarations against libpulse's own headers, at
// compile time: a wrong size, offset, enumerator or prototype fails the build.
//
// The project's header comes first: its macros (property names, constants)
// are taken as values and undefined, so that libpulse's own definitions can
// be compared with them.
#include "monitor/pulse/pulse_abi.h"

#include <cstddef>
#include <string_view>
#include <type_traits>

// X(name): each macro that the project's header defines in libpulse's stead.
#define QV_MACROS(X)                                                                    \
  X(PA_PROP_MEDIA_NAME) X(PA_PROP_MEDIA_ROLE) X(PA_PROP_APPLICATION_NAME)               \
  X(PA_PROP_APPLICATION_ID) X(PA_PROP_APPLICATION_PROCESS_ID)                           \
  X(PA_PROP_APPLICATION_PROCESS_BINARY) X(PA_PROP_APPLICATION_PROCESS_USER)             \
  X(PA_PROP_APPLICATION_PROCESS_HOST) X(PA_PROP_DEVICE_CLASS)
#define QV_TAKE_MACRO(name) constexpr std::string_view our_##name = name;
namespace {
QV_MACROS(QV_TAKE_MACRO)
constexpr unsigned our_PA_CHANNELS_MAX = PA_CHANNELS_MAX;
constexpr std::uint32_t our_PA_INVALID_INDEX = PA_INVALID_INDEX;
}  // namespace
#undef QV_TAKE_MACRO
#undef PA_PROP_MEDIA_NAME
#undef PA_PROP_MEDIA_ROLE
#undef PA_PROP_APPLICATION_NAME
#undef PA_PROP_APPLICATION_ID
#undef PA_PROP_APPLICATION_PROCESS_ID
#undef PA_PROP_APPLICATION_PROCESS_BINARY
#undef PA_PROP_APPLICATION_PROCESS_USER
#undef PA_PROP_APPLICATION_PROCESS_HOST
#undef PA_PROP_DEVICE_CLASS
#undef PA_CHANNELS_MAX
#undef PA_INVALID_INDEX

#include <pulse/pulseaudio.h>

namespace {

namespace ours = quorvel::pulse;

// Mirror<T>: T with every libpulse type replaced by the project's namesake,
// through pointers, const and function types, so that prototypes can be
// compared whole.
template <class T>
struct Mirror {
  using type = T;
};
template <class T>
using mirror_t = typename Mirror<T>::type;
template <class T>
struct Mirror<T*> {
  using type = mirror_t<T>*;
};
template <class T>
struct Mirror<const T> {
  using type = const mirror_t<T>;
};
template <class R, class... A>
struct Mirror<R(A...)> {
  using type = mirror_t<R>(mirror_t<A>...);
};

#define QV_MIRROR(name)   \
  template <>             \
  struct Mirror<::name> { \
    using type = ours::name; \
  };
QV_MIRROR(pa_mainloop)
QV_MIRROR(pa_mainloop_api)
QV_MIRROR(pa_context)
QV_MIRROR(pa_stream)
QV_MIRROR(pa_operation)
QV_MIRROR(pa_proplist)
QV_MIRROR(pa_format_info)
QV_MIRROR(pa_sink_port_info)
QV_MIRROR(pa_source_port_info)
QV_MIRROR(pa_spawn_api)
QV_MIRROR(pa_io_event)
QV_MIRROR(pa_time_event)
QV_MIRROR(pa_defer_event)
QV_MIRROR(pa_io_event_flags)
QV_MIRROR(pa_sample_spec)
QV_MIRROR(pa_channel_map)
QV_MIRROR(pa_cvolume)
QV_MIRROR(pa_sink_info)
QV_MIRROR(pa_source_info)
QV_MIRROR(pa_server_info)
QV_MIRROR(pa_client_info)
QV_MIRROR(pa_sink_input_info)
QV_MIRROR(pa_source_output_info)
QV_MIRROR(pa_buffer_attr)
QV_MIRROR(pa_timing_info)
QV_MIRROR(pa_sample_format)
QV_MIRROR(pa_context_state)
QV_MIRROR(pa_context_flags)
QV_MIRROR(pa_subscription_mask)
QV_MIRROR(pa_subscription_event_type)
QV_MIRROR(pa_sink_state)
QV_MIRROR(pa_source_state)
QV_MIRROR(pa_sink_flags)
QV_MIRROR(pa_source_flags)
QV_MIRROR(pa_stream_state)
QV_MIRROR(pa_stream_flags)
#undef QV_MIRROR

// Every prototype, the same as libpulse's once its types are mirrored.
#define QV_SAME_PROTOTYPE(name)                                                   \
  static_assert(std::is_same_v<mirror_t<std::remove_pointer_t<decltype(&::name)>>, \
                               std::remove_pointer_t<decltype(&ours::name)>>,    \
                #name " differs from libpulse's");
QV_SAME_PROTOTYPE(pa_mainloop_new)
QV_SAME_PROTOTYPE(pa_mainloop_free)
QV_SAME_PROTOTYPE(pa_mainloop_get_api)
QV_SAME_PROTOTYPE(pa_mainloop_prepare)
QV_SAME_PROTOTYPE(pa_mainloop_poll)
QV_SAME_PROTOTYPE(pa_mainloop_dispatch)
QV_SAME_PROTOTYPE(pa_mainloop_wakeup)
QV_SAME_PROTOTYPE(pa_context_new_with_proplist)
QV_SAME_PROTOTYPE(pa_context_unref)
QV_SAME_PROTOTYPE(pa_context_connect)
QV_SAME_PROTOTYPE(pa_context_disconnect)
QV_SAME_PROTOTYPE(pa_context_get_state)
QV_SAME_PROTOTYPE(pa_context_errno)
QV_SAME_PROTOTYPE(pa_context_get_index)
QV_SAME_PROTOTYPE(pa_context_get_server)
QV_SAME_PROTOTYPE(pa_context_get_protocol_version)
QV_SAME_PROTOTYPE(pa_context_get_server_protocol_version)
QV_SAME_PROTOTYPE(pa_context_is_local)
QV_SAME_PROTOTYPE(pa_context_set_state_callback)
QV_SAME_PROTOTYPE(pa_context_set_subscribe_callback)
QV_SAME_PROTOTYPE(pa_context_subscribe)
QV_SAME_PROTOTYPE(pa_context_get_server_info)
QV_SAME_PROTOTYPE(pa_context_get_client_info)
QV_SAME_PROTOTYPE(pa_context_get_client_info_list)
QV_SAME_PROTOTYPE(pa_context_get_source_info_list)
QV_SAME_PROTOTYPE(pa_context_get_source_info_by_index)
QV_SAME_PROTOTYPE(pa_context_get_source_info_by_name)
QV_SAME_PROTOTYPE(pa_context_get_sink_info_list)
QV_SAME_PROTOTYPE(pa_context_get_sink_info_by_index)
QV_SAME_PROTOTYPE(pa_context_get_sink_info_by_name)
QV_SAME_PROTOTYPE(pa_context_get_source_output_info_list)
QV_SAME_PROTOTYPE(pa_context_get_source_output_info)
QV_SAME_PROTOTYPE(pa_context_get_sink_input_info_list)
QV_SAME_PROTOTYPE(pa_context_get_sink_input_info)
QV_SAME_PROTOTYPE(pa_operation_unref)
QV_SAME_PROTOTYPE(pa_proplist_new)
QV_SAME_PROTOTYPE(pa_proplist_free)
QV_SAME_PROTOTYPE(pa_proplist_sets)
QV_SAME_PROTOTYPE(pa_proplist_gets)
QV_SAME_PROTOTYPE(pa_proplist_contains)
QV_SAME_PROTOTYPE(pa_proplist_iterate)
QV_SAME_PROTOTYPE(pa_proplist_to_string)
QV_SAME_PROTOTYPE(pa_strerror)
QV_SAME_PROTOTYPE(pa_sample_spec_valid)
QV_SAME_PROTOTYPE(pa_bytes_per_second)
QV_SAME_PROTOTYPE(pa_xfree)
QV_SAME_PROTOTYPE(pa_stream_new_with_proplist)
QV_SAME_PROTOTYPE(pa_stream_unref)
QV_SAME_PROTOTYPE(pa_stream_connect_record)
QV_SAME_PROTOTYPE(pa_stream_disconnect)
QV_SAME_PROTOTYPE(pa_stream_get_state)
QV_SAME_PROTOTYPE(pa_stream_get_index)
QV_SAME_PROTOTYPE(pa_stream_get_device_index)
QV_SAME_PROTOTYPE(pa_stream_get_device_name)
QV_SAME_PROTOTYPE(pa_stream_is_suspended)
QV_SAME_PROTOTYPE(pa_stream_is_corked)
QV_SAME_PROTOTYPE(pa_stream_get_monitor_stream)
QV_SAME_PROTOTYPE(pa_stream_set_monitor_stream)
QV_SAME_PROTOTYPE(pa_stream_set_state_callback)
QV_SAME_PROTOTYPE(pa_stream_set_read_callback)
QV_SAME_PROTOTYPE(pa_stream_set_overflow_callback)
QV_SAME_PROTOTYPE(pa_stream_set_underflow_callback)
QV_SAME_PROTOTYPE(pa_stream_set_started_callback)
QV_SAME_PROTOTYPE(pa_stream_set_latency_update_callback)
QV_SAME_PROTOTYPE(pa_stream_set_moved_callback)
QV_SAME_PROTOTYPE(pa_stream_set_suspended_callback)
QV_SAME_PROTOTYPE(pa_stream_peek)
QV_SAME_PROTOTYPE(pa_stream_drop)
QV_SAME_PROTOTYPE(pa_stream_readable_size)
QV_SAME_PROTOTYPE(pa_stream_update_timing_info)
QV_SAME_PROTOTYPE(pa_stream_get_timing_info)
QV_SAME_PROTOTYPE(pa_stream_get_time)
QV_SAME_PROTOTYPE(pa_stream_get_latency)
QV_SAME_PROTOTYPE(pa_stream_get_sample_spec)
QV_SAME_PROTOTYPE(pa_stream_get_buffer_attr)
#undef QV_SAME_PROTOTYPE

// Every structure: its size, alignment, and each field's offset and type.
#define QV_SAME_SIZE(type)                                                      \
  static_assert(sizeof(::type) == sizeof(ours::type), #type " size differs");   \
  static_assert(alignof(::type) == alignof(ours::type), #type " alignment differs");
#define QV_SAME_FIELD(type, field)                                              \
  static_assert(offsetof(::type, field) == offsetof(ours::type, field),        \
                #type "." #field " offset differs");                            \
  static_assert(std::is_same_v<mirror_t<decltype(::type::field)>,               \
                               decltype(ours::type::field)>,                    \
                #type "." #field " type differs");

QV_SAME_SIZE(pa_mainloop_api)
QV_SAME_FIELD(pa_mainloop_api, userdata)
QV_SAME_FIELD(pa_mainloop_api, io_new)
QV_SAME_FIELD(pa_mainloop_api, io_enable)
QV_SAME_FIELD(pa_mainloop_api, io_free)
QV_SAME_FIELD(pa_mainloop_api, io_set_destroy)
QV_SAME_FIELD(pa_mainloop_api, time_new)
QV_SAME_FIELD(pa_mainloop_api, time_restart)
QV_SAME_FIELD(pa_mainloop_api, time_free)
QV_SAME_FIELD(pa_mainloop_api, time_set_destroy)
QV_SAME_FIELD(pa_mainloop_api, defer_new)
QV_SAME_FIELD(pa_mainloop_api, defer_enable)
QV_SAME_FIELD(pa_mainloop_api, defer_free)
QV_SAME_FIELD(pa_mainloop_api, defer_set_destroy)
QV_SAME_FIELD(pa_mainloop_api, quit)

QV_SAME_SIZE(pa_sample_spec)
QV_SAME_FIELD(pa_sample_spec, format)
QV_SAME_FIELD(pa_sample_spec, rate)
QV_SAME_FIELD(pa_sample_spec, channels)

QV_SAME_SIZE(pa_channel_map)
QV_SAME_FIELD(pa_channel_map, channels)
static_assert(offsetof(::pa_channel_map, map) == offsetof(ours::pa_channel_map, map));
static_assert(sizeof(::pa_channel_position_t) == sizeof(ours::pa_channel_position_t));

QV_SAME_SIZE(pa_cvolume)
QV_SAME_FIELD(pa_cvolume, channels)
QV_SAME_FIELD(pa_cvolume, values)

#define QV_DEVICE_INFO_FIELDS(type, monitor, monitor_name)                     \
  QV_SAME_SIZE(type)                                                            \
  QV_SAME_FIELD(type, name)                                                     \
  QV_SAME_FIELD(type, index)                                                    \
  QV_SAME_FIELD(type, description)                                              \
  QV_SAME_FIELD(type, sample_spec)                                              \
  static_assert(offsetof(::type, channel_map) == offsetof(ours::type, channel_map)); \
  QV_SAME_FIELD(type, owner_module)                                             \
  QV_SAME_FIELD(type, volume)                                                   \
  QV_SAME_FIELD(type, mute)                                                     \
  QV_SAME_FIELD(type, monitor)                                                  \
  QV_SAME_FIELD(type, monitor_name)                                             \
  QV_SAME_FIELD(type, latency)                                                  \
  QV_SAME_FIELD(type, driver)                                                   \
  QV_SAME_FIELD(type, flags)                                                    \
  QV_SAME_FIELD(type, proplist)                                                 \
  QV_SAME_FIELD(type, configured_latency)                                       \
  QV_SAME_FIELD(type, base_volume)                                              \
  QV_SAME_FIELD(type, state)                                                    \
  QV_SAME_FIELD(type, n_volume_steps)                                           \
  QV_SAME_FIELD(type, card)                                                     \
  QV_SAME_FIELD(type, n_ports)                                                  \
  QV_SAME_FIELD(type, ports)                                                    \
  QV_SAME_FIELD(type, active_port)                                              \
  QV_SAME_FIELD(type, n_formats)                                                \
  QV_SAME_FIELD(type, formats)
QV_DEVICE_INFO_FIELDS(pa_sink_info, monitor_source, monitor_source_name)
QV_DEVICE_INFO_FIELDS(pa_source_info, monitor_of_sink, monitor_of_sink_name)
#undef QV_DEVICE_INFO_FIELDS

QV_SAME_SIZE(pa_server_info)
QV_SAME_FIELD(pa_server_info, user_name)
QV_SAME_FIELD(pa_server_info, host_name)
QV_SAME_FIELD(pa_server_info, server_version)
QV_SAME_FIELD(pa_server_info, server_name)
QV_SAME_FIELD(pa_server_info, sample_spec)
QV_SAME_FIELD(pa_server_info, default_sink_name)
QV_SAME_FIELD(pa_server_info, default_source_name)
QV_SAME_FIELD(pa_server_info, cookie)
static_assert(offsetof(::pa_server_info, channel_map) ==
              offsetof(ours::pa_server_info, channel_map));

QV_SAME_SIZE(pa_client_info)
QV_SAME_FIELD(pa_client_info, index)
QV_SAME_FIELD(pa_client_info, name)
QV_SAME_FIELD(pa_client_info, owner_module)
QV_SAME_FIELD(pa_client_info, driver)
QV_SAME_FIELD(pa_client_info, proplist)

#define QV_STREAM_INFO_FIELDS(type, device, device_usec)                       \
  QV_SAME_SIZE(type)                                                            \
  QV_SAME_FIELD(type, index)                                                    \
  QV_SAME_FIELD(type, name)                                                     \
  QV_SAME_FIELD(type, owner_module)                                             \
  QV_SAME_FIELD(type, client)                                                   \
  QV_SAME_FIELD(type, device)                                                   \
  QV_SAME_FIELD(type, sample_spec)                                              \
  static_assert(offsetof(::type, channel_map) == offsetof(ours::type, channel_map)); \
  QV_SAME_FIELD(type, volume)                                                   \
  QV_SAME_FIELD(type, buffer_usec)                                              \
  QV_SAME_FIELD(type, device_usec)                                              \
  QV_SAME_FIELD(type, resample_method)                                          \
  QV_SAME_FIELD(type, driver)                                                   \
  QV_SAME_FIELD(type, mute)                                                     \
  QV_SAME_FIELD(type, proplist)                                                 \
  QV_SAME_FIELD(type, corked)                                                   \
  QV_SAME_FIELD(type, has_volume)                                               \
  QV_SAME_FIELD(type, volume_writable)                                          \
  QV_SAME_FIELD(type, format)
QV_STREAM_INFO_FIELDS(pa_sink_input_info, sink, sink_usec)
QV_STREAM_INFO_FIELDS(pa_source_output_info, source, source_usec)
#undef QV_STREAM_INFO_FIELDS

QV_SAME_SIZE(pa_buffer_attr)
QV_SAME_FIELD(pa_buffer_attr, maxlength)
QV_SAME_FIELD(pa_buffer_attr, tlength)
QV_SAME_FIELD(pa_buffer_attr, prebuf)
QV_SAME_FIELD(pa_buffer_attr, minreq)
QV_SAME_FIELD(pa_buffer_attr, fragsize)

QV_SAME_SIZE(pa_timing_info)
QV_SAME_FIELD(pa_timing_info, timestamp)
QV_SAME_FIELD(pa_timing_info, synchronized_clocks)
QV_SAME_FIELD(pa_timing_info, sink_usec)
QV_SAME_FIELD(pa_timing_info, source_usec)
QV_SAME_FIELD(pa_timing_info, transport_usec)
QV_SAME_FIELD(pa_timing_info, playing)
QV_SAME_FIELD(pa_timing_info, write_index_corrupt)
QV_SAME_FIELD(pa_timing_info, write_index)
QV_SAME_FIELD(pa_timing_info, read_index_corrupt)
QV_SAME_FIELD(pa_timing_info, read_index)
QV_SAME_FIELD(pa_timing_info, configured_sink_usec)
QV_SAME_FIELD(pa_timing_info, configured_source_usec)
QV_SAME_FIELD(pa_timing_info, since_underrun)
#undef QV_SAME_FIELD
#undef QV_SAME_SIZE

// Every enumeration's size, and every enumerator's value.
#define QV_SAME_ENUM(type) \
  static_assert(sizeof(::type) == sizeof(ours::type), #type " size differs");
QV_SAME_ENUM(pa_sample_format)
QV_SAME_ENUM(pa_context_state)
QV_SAME_ENUM(pa_context_flags)
QV_SAME_ENUM(pa_error_code)
QV_SAME_ENUM(pa_subscription_mask)
QV_SAME_ENUM(pa_subscription_event_type)
QV_SAME_ENUM(pa_sink_state)
QV_SAME_ENUM(pa_source_state)
QV_SAME_ENUM(pa_sink_flags)
QV_SAME_ENUM(pa_source_flags)
QV_SAME_ENUM(pa_stream_state)
QV_SAME_ENUM(pa_stream_flags)
QV_SAME_ENUM(pa_io_event_flags)
#undef QV_SAME_ENUM

#define QV_SAME_VALUE(name)                                                   \
  static_assert(static_cast<long long>(::name) == static_cast<long long>(ours::name), \
                #name " differs from libpulse's");
#define QV_VALUES(X)                                                                         \
  X(PA_SAMPLE_U8) X(PA_SAMPLE_ALAW) X(PA_SAMPLE_ULAW) X(PA_SAMPLE_S16LE) X(PA_SAMPLE_S16BE) \
  X(PA_SAMPLE_FLOAT32LE) X(PA_SAMPLE_FLOAT32BE) X(PA_SAMPLE_S32LE) X(PA_SAMPLE_S32BE)        \
  X(PA_SAMPLE_S24LE) X(PA_SAMPLE_S24BE) X(PA_SAMPLE_S24_32LE) X(PA_SAMPLE_S24_32BE)          \
  X(PA_SAMPLE_INVALID)                                                                       \
  X(PA_CONTEXT_UNCONNECTED) X(PA_CONTEXT_CONNECTING) X(PA_CONTEXT_AUTHORIZING)               \
  X(PA_CONTEXT_SETTING_NAME) X(PA_CONTEXT_READY) X(PA_CONTEXT_FAILED)                        \
  X(PA_CONTEXT_TERMINATED)                                                                   \
  X(PA_CONTEXT_NOFLAGS) X(PA_CONTEXT_NOAUTOSPAWN) X(PA_CONTEXT_NOFAIL)                       \
  X(PA_IO_EVENT_NULL) X(PA_IO_EVENT_INPUT) X(PA_IO_EVENT_OUTPUT) X(PA_IO_EVENT_HANGUP)       \
  X(PA_IO_EVENT_ERROR)                                                                       \
  X(PA_OK) X(PA_ERR_ACCESS) X(PA_ERR_COMMAND) X(PA_ERR_INVALID) X(PA_ERR_EXIST)              \
  X(PA_ERR_NOENTITY) X(PA_ERR_CONNECTIONREFUSED) X(PA_ERR_PROTOCOL) X(PA_ERR_TIMEOUT)        \
  X(PA_ERR_AUTHKEY) X(PA_ERR_INTERNAL) X(PA_ERR_CONNECTIONTERMINATED) X(PA_ERR_KILLED)       \
  X(PA_ERR_INVALIDSERVER) X(PA_ERR_MODINITFAILED) X(PA_ERR_BADSTATE) X(PA_ERR_NODATA)        \
  X(PA_ERR_VERSION) X(PA_ERR_TOOLARGE) X(PA_ERR_NOTSUPPORTED) X(PA_ERR_UNKNOWN)              \
  X(PA_ERR_NOEXTENSION) X(PA_ERR_OBSOLETE) X(PA_ERR_NOTIMPLEMENTED) X(PA_ERR_FORKED)         \
  X(PA_ERR_IO) X(PA_ERR_BUSY)                                                                \
  X(PA_SUBSCRIPTION_MASK_NULL) X(PA_SUBSCRIPTION_MASK_SINK) X(PA_SUBSCRIPTION_MASK_SOURCE)   \
  X(PA_SUBSCRIPTION_MASK_SINK_INPUT) X(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT)                   \
  X(PA_SUBSCRIPTION_MASK_MODULE) X(PA_SUBSCRIPTION_MASK_CLIENT)                              \
  X(PA_SUBSCRIPTION_MASK_SAMPLE_CACHE) X(PA_SUBSCRIPTION_MASK_SERVER)                        \
  X(PA_SUBSCRIPTION_MASK_AUTOLOAD) X(PA_SUBSCRIPTION_MASK_CARD) X(PA_SUBSCRIPTION_MASK_ALL)  \
  X(PA_SUBSCRIPTION_EVENT_SINK) X(PA_SUBSCRIPTION_EVENT_SOURCE)                              \
  X(PA_SUBSCRIPTION_EVENT_SINK_INPUT) X(PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)                 \
  X(PA_SUBSCRIPTION_EVENT_MODULE) X(PA_SUBSCRIPTION_EVENT_CLIENT)                            \
  X(PA_SUBSCRIPTION_EVENT_SAMPLE_CACHE) X(PA_SUBSCRIPTION_EVENT_SERVER)                      \
  X(PA_SUBSCRIPTION_EVENT_AUTOLOAD) X(PA_SUBSCRIPTION_EVENT_CARD)                            \
  X(PA_SUBSCRIPTION_EVENT_FACILITY_MASK) X(PA_SUBSCRIPTION_EVENT_NEW)                        \
  X(PA_SUBSCRIPTION_EVENT_CHANGE) X(PA_SUBSCRIPTION_EVENT_REMOVE)                            \
  X(PA_SUBSCRIPTION_EVENT_TYPE_MASK)                                                         \
  X(PA_SINK_INVALID_STATE) X(PA_SINK_RUNNING) X(PA_SINK_IDLE) X(PA_SINK_SUSPENDED)           \
  X(PA_SOURCE_INVALID_STATE) X(PA_SOURCE_RUNNING) X(PA_SOURCE_IDLE) X(PA_SOURCE_SUSPENDED)   \
  X(PA_SINK_NOFLAGS) X(PA_SOURCE_NOFLAGS)                                                    \
  X(PA_STREAM_UNCONNECTED) X(PA_STREAM_CREATING) X(PA_STREAM_READY) X(PA_STREAM_FAILED)      \
  X(PA_STREAM_TERMINATED)                                                                    \
  X(PA_STREAM_NOFLAGS) X(PA_STREAM_START_CORKED) X(PA_STREAM_INTERPOLATE_TIMING)             \
  X(PA_STREAM_NOT_MONOTONIC) X(PA_STREAM_AUTO_TIMING_UPDATE) X(PA_STREAM_NO_REMAP_CHANNELS)  \
  X(PA_STREAM_NO_REMIX_CHANNELS) X(PA_STREAM_FIX_FORMAT) X(PA_STREAM_FIX_RATE)               \
  X(PA_STREAM_FIX_CHANNELS) X(PA_STREAM_DONT_MOVE) X(PA_STREAM_VARIABLE_RATE)                \
  X(PA_STREAM_PEAK_DETECT) X(PA_STREAM_START_MUTED) X(PA_STREAM_ADJUST_LATENCY)              \
  X(PA_STREAM_EARLY_REQUESTS) X(PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND)                         \
  X(PA_STREAM_START_UNMUTED) X(PA_STREAM_FAIL_ON_SUSPEND) X(PA_STREAM_RELATIVE_VOLUME)       \
  X(PA_STREAM_PASSTHROUGH)
QV_VALUES(QV_SAME_VALUE)
#undef QV_VALUES
#undef QV_SAME_VALUE

#define QV_SAME_MACRO(name) static_assert(our_##name == name, #name " differs from libpulse's");
QV_MACROS(QV_SAME_MACRO)
#undef QV_SAME_MACRO
#undef QV_MACROS
static_assert(our_PA_CHANNELS_MAX == PA_CHANNELS_MAX);
static_assert(our_PA_INVALID_INDEX == PA_INVALID_INDEX);

static_assert(sizeof(::pa_usec_t) == sizeof(ours::pa_usec_t));
static_assert(sizeof(::pa_volume_t) == sizeof(ours::pa_volume_t));

}  // namespace
