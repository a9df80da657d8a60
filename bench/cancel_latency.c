/* Cancelling a large rendering from its progress callback: renders a page
   at a size (default 20000 x 20000) and asks to stop at several moments;
   prints, for each, the time from the callback's nonzero return to the
   return of lumo_page_render, and the longest gap between two calls of
   the callback (how long a request may wait to be heard).
   Usage: cancel_latency PAGE [WIDTH HEIGHT [THREADS]] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "lumo/lumo.h"

static double now_ms(void)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct watch {
  double start, last, longest_gap, stop_after, asked;
  double done_at_ask;
  int calls;
};

static int on_progress(void *user, double done)
{
  struct watch *w = user;
  const double t = now_ms();
  if (t - w->last > w->longest_gap)
    w->longest_gap = t - w->last;
  w->last = t;
  w->calls++;
  if (w->stop_after >= 0 && t - w->start >= w->stop_after && w->asked == 0) {
    w->asked = t;
    w->done_at_ask = done;
    return 1;
  }
  return 0;
}

int main(int argc, char **argv)
{
  if (argc != 2 && argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s PAGE [WIDTH HEIGHT [THREADS]]\n", argv[0]);
    return 2;
  }
  lumo_error err;
  lumo_page *page;
  if (lumo_page_open_file(argv[1], NULL, &page, &err) != LUMO_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], err.message);
    return 1;
  }
  lumo_render_options o;
  lumo_render_options_init(&o, LUMO_API_VERSION);
  o.scaling = LUMO_SCALE_SIZE;
  o.width = argc >= 4 ? atoi(argv[2]) : 20000;
  o.height = argc >= 4 ? atoi(argv[3]) : 20000;
  o.threads = argc == 5 ? atoi(argv[4]) : 0;
  const size_t stride = (size_t)o.width * 3;
  unsigned char *buffer = malloc(stride * o.height);
  if (!buffer) {
    fprintf(stderr, "no memory for the %dx%d buffer\n", o.width, o.height);
    return 1;
  }
  struct watch w;
  o.progress = on_progress;
  o.progress_user = &w;
  static const double moments[] = {-1, 0, 5, 20, 50, 100, 200, 400, 800};
  double worst = 0;
  for (size_t i = 0; i < sizeof(moments) / sizeof(moments[0]); i++) {
    w.start = w.last = now_ms();
    w.longest_gap = w.asked = w.done_at_ask = 0;
    w.calls = 0;
    w.stop_after = moments[i];
    const lumo_status s = lumo_page_render(page, &o, LUMO_PIXEL_RGB, buffer, stride, NULL, &err);
    const double end = now_ms();
    if (moments[i] < 0) {
      printf("%dx%d rendered whole in %.1f ms (%s), %d progress calls, longest gap %.1f ms\n",
             o.width, o.height, end - w.start, lumo_status_text(s), w.calls, w.longest_gap);
      continue;
    }
    if (!w.asked) {
      printf("stop to be asked at %6.1f ms: %s in %.1f ms, before the request\n", moments[i],
             lumo_status_text(s), end - w.start);
      continue;
    }
    const double latency = end - w.asked;
    if (latency > worst)
      worst = latency;
    printf("stop asked at %6.1f ms (done %.3f): %s %.2f ms later; longest gap %.1f ms\n",
           w.asked - w.start, w.done_at_ask, lumo_status_text(s), latency, w.longest_gap);
  }
  printf("longest time from request to return: %.2f ms\n", worst);
  free(buffer);
  lumo_page_close(page);
  return 0;
}
