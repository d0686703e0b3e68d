#include "monitor/pulse/connection.h"

#include <string>

#include "base/log.h"
#include "monitor/pulse/owner.h"
#include "monitor/pulse/server_address.h"

namespace quorvel::pulse {

namespace {
void log_server(pa_context*, const pa_server_info* info, void*) noexcept {
  if (info == nullptr) return;
  QV_LOG(Info, std::string("connected to ") + (info->server_name ? info->server_name : "?") +
                   " " + (info->server_version ? info->server_version : "?"));
}
}  // namespace

bool Connection::open() noexcept {
  close();
  context_ = new_context(api_, loop_, "quorvel");
  if (context_ == nullptr) return false;
  api_.context_set_state_callback(context_, &Connection::on_state, this);
  QV_LOG(Info, "connecting to the sound server at " + server_address());
  if (api_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    QV_LOG(Info,
           std::string("cannot connect: ") + api_.strerror(api_.context_errno(context_)));
    close();
    return false;
  }
  state_ = State::Connecting;
  return true;
}

void Connection::close() noexcept {
  if (context_ != nullptr) {
    // Callbacks off first: disconnecting would report the state change, and
    // the pending operations are cancelled without calling back.
    api_.context_set_state_callback(context_, nullptr, nullptr);
    api_.context_set_subscribe_callback(context_, nullptr, nullptr);
    api_.context_disconnect(context_);
    api_.context_unref(context_);
    context_ = nullptr;
  }
  state_ = State::Closed;
}

void Connection::on_state(pa_context* context, void* self_ptr) noexcept {
  auto* self = static_cast<Connection*>(self_ptr);
  switch (self->api_.context_get_state(context)) {
    case PA_CONTEXT_READY:
      self->became_ready();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      QV_LOG(Info, std::string("connection failed or lost: ") +
                       self->api_.strerror(self->api_.context_errno(context)));
      // The owner notices after the dispatch and closes; closing here would
      // free the context inside its own callback.
      self->state_ = State::Failed;
      break;
    default:
      break;
  }
}

void Connection::became_ready() noexcept {
  state_ = State::Ready;
  // Only for the log: a failed send must not fail the connection, as sent() would.
  if (log::enabled(log::Level::Info)) {
    pa_operation* op = api_.context_get_server_info(context_, &log_server, nullptr);
    if (op != nullptr) api_.operation_unref(op);
  }
  detector_.set_own_client(api_.context_get_index(context_));
  api_.context_set_subscribe_callback(context_, &Connection::on_event, this);
  // Subscribing before listing: an object created between the two shows up
  // twice, which is harmless; none is missed.
  sent(api_.context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT),
      nullptr, nullptr));
  sent(api_.context_get_source_info_list(context_, &Connection::on_source, this));
  sent(api_.context_get_sink_info_list(context_, &Connection::on_sink, this));
  sent(api_.context_get_source_output_info_list(context_, &Connection::on_capture, this));
  sent(api_.context_get_sink_input_info_list(context_, &Connection::on_playback, this));
}

void Connection::sent(pa_operation* operation) noexcept {
  if (operation == nullptr) {
    state_ = State::Failed;
    return;
  }
  api_.operation_unref(operation);
}

void Connection::on_event(pa_context* context, pa_subscription_event_type_t type,
                          std::uint32_t index, void* self_ptr) noexcept {
  auto* self = static_cast<Connection*>(self_ptr);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  const Api& api = self->api_;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (removed) {
        self->detector_.remove_source(index);
      } else {
        self->sent(api.context_get_source_info_by_index(context, index, &on_source, self));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (removed) {
        self->detector_.remove_sink(index);
      } else {
        self->sent(api.context_get_sink_info_by_index(context, index, &on_sink, self));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (removed) {
        self->detector_.remove_capture(index);
      } else {
        self->sent(api.context_get_source_output_info(context, index, &on_capture, self));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (removed) {
        self->detector_.remove_playback(index);
      } else {
        self->sent(api.context_get_sink_input_info(context, index, &on_playback, self));
      }
      break;
    default:
      break;
  }
}

// An info callback with eol < 0 answers a lookup of an object that went away
// meanwhile; its removal event has been or will be applied.

void Connection::on_source(pa_context*, const pa_source_info* info, int eol,
                           void* self_ptr) noexcept {
  if (eol != 0 || info == nullptr) return;
  auto* self = static_cast<Connection*>(self_ptr);
  self->detector_.put_source(
      info->index, Source{info->name ? info->name : "", info->monitor_of_sink != kNoIndex});
}

void Connection::on_sink(pa_context*, const pa_sink_info* info, int eol,
                         void* self_ptr) noexcept {
  if (eol != 0 || info == nullptr) return;
  auto* self = static_cast<Connection*>(self_ptr);
  self->detector_.put_sink(info->index, Sink{info->name ? info->name : "", info->monitor_source});
}

void Connection::on_capture(pa_context* context, const pa_source_output_info* info, int eol,
                            void* self_ptr) noexcept {
  if (eol != 0 || info == nullptr) return;
  auto* self = static_cast<Connection*>(self_ptr);
  CaptureStream stream;
  stream.owner = owner_of(self->api_, info->client, info->proplist);
  stream.source = info->source;
  stream.media_name = property(self->api_, info->proplist, PA_PROP_MEDIA_NAME);
  // A source created together with the stream may not have been listed yet.
  if (info->source != kNoIndex && !self->detector_.has_source(info->source)) {
    self->sent(self->api_.context_get_source_info_by_index(context, info->source, &on_source,
                                                           self));
  }
  QV_LOG(Debug, "capture stream " + std::to_string(info->index) + " " +
                    describe_owner(stream.owner) + ": " +
                    describe(self->detector_.judge(stream).verdict));
  self->detector_.put_capture(info->index, std::move(stream));
}

void Connection::on_playback(pa_context*, const pa_sink_input_info* info, int eol,
                             void* self_ptr) noexcept {
  if (eol != 0 || info == nullptr) return;
  auto* self = static_cast<Connection*>(self_ptr);
  PlaybackStream stream;
  stream.owner = owner_of(self->api_, info->client, info->proplist);
  stream.sink = info->sink;
  stream.media_name = property(self->api_, info->proplist, PA_PROP_MEDIA_NAME);
  // The app as a capture of this owner would be judged: the playback of a
  // shared electron is named by its app folder, not by "Chromium".
  QV_LOG(Debug, "playback stream " + std::to_string(info->index) + " " +
                    describe_owner(stream.owner) + ": " +
                    (identify_app(stream.owner) != nullptr ? "a known app" : "not a known app"));
  self->detector_.put_playback(info->index, std::move(stream));
}

}  // namespace quorvel::pulse
