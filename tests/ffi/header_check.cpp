// quorvel.h compiles on its own as C++, pedantically; the layout assertions
// inside it run here too.
#include "quorvel.h"
#include "quorvel.h"  // and a second inclusion is harmless

int quorvel_header_check_cxx(const quorvel_event_t* event);

int quorvel_header_check_cxx(const quorvel_event_t* event) {
  quorvel_callback_t callback = 0;
  (void)callback;
  return event->kind == QUORVEL_EVENT_SPEAKER_CHANGED &&
         event->permission == QUORVEL_PERMISSION_ACCESSIBILITY;
}
