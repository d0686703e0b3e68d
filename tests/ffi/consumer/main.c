/* A C host built against an installed quorvel. */
#include <quorvel.h>
#include <stdio.h>
#include <string.h>

static void on_event(const quorvel_event_t *event, void *user_data) {
  if (event->kind == QUORVEL_EVENT_PERMISSIONS_GRANTED) ++*(int *)user_data;
}

int main(void) {
  int granted = 0;
  quorvel_t *q = quorvel_new();
  quorvel_on(q, on_event, &granted);
  quorvel_set_sample_rate(q, 48000);
  quorvel_set_output_dir(q, ".");
  if (quorvel_start(q) != 0) return 1;
  quorvel_stop(q);
  quorvel_free(q);
  if (granted != 1) return 2;
  if (strcmp(quorvel_version(), QUORVEL_VERSION_STRING) != 0) return 3;
  puts("quorvel consumer ok");
  return 0;
}
