/* Preloaded into an engram process by the sync soak: its wall clock runs ENGRAM_CLOCK_SHIFT
 * seconds (may be negative) from the machine's. Only the real-time clocks move; the monotonic
 * ones that time-outs use stay as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long shift_seconds(void) {
  static int read = 0;
  static long shift = 0;
  if (!read) {
    const char* text = getenv("ENGRAM_CLOCK_SHIFT");
    shift = text ? strtol(text, NULL, 10) : 0;
    read = 1;
  }
  return shift;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*) = NULL;
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_seconds();
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0 && tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  (void)tz;
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
