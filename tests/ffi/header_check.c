/* quorvel.h compiles on its own, pedantically, in every C standard the build
 * checks; the layout assertions inside it run here too. */
#include "quorvel.h"
#include "quorvel.h" /* and a second inclusion is harmless */

int quorvel_header_check_c(const quorvel_event_t *event);

int quorvel_header_check_c(const quorvel_event_t *event) {
  quorvel_callback_t callback = 0;
  (void)callback;
  return event->kind == QUORVEL_EVENT_SPEAKER_CHANGED &&
         event->permission == QUORVEL_PERMISSION_ACCESSIBILITY &&
         event->status == QUORVEL_PERMISSION_STATE_DENIED &&
         event->capture_kind == QUORVEL_CAPTURE_VIDEO;
}
