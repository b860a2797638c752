/* Preloaded into an engram process by the sync soak: its wall clock runs ENGRAM_CLOCK_SHIFT
 * seconds (may be negative) from the machine's, or, when ENGRAM_CLOCK_SHIFT_FILE names a file,
 * the number of seconds that file holds, read again at most every 200 ms, so that the soak can
 * set the clock while the process runs (as a person or a time service does). Only the real-time
 * clocks move; the monotonic ones that time-outs use stay as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*gettime_fn)(clockid_t, struct timespec*);

static gettime_fn real_gettime(void) {
  static gettime_fn real = NULL;
  gettime_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (!f) {
    f = (gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    __atomic_store_n(&real, f, __ATOMIC_RELEASE);
  }
  return f;
}

static long fixed_shift(void) {
  static int read = 0;
  static long shift = 0;
  if (!__atomic_load_n(&read, __ATOMIC_ACQUIRE)) {
    const char* text = getenv("ENGRAM_CLOCK_SHIFT");
    __atomic_store_n(&shift, text ? strtol(text, NULL, 10) : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&read, 1, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&shift, __ATOMIC_RELAXED);
}

/* The file's number, read with plain system calls (no allocation inside a clock call). */
static long file_shift(const char* path) {
  static long shift = 0;
  static long long next_read_ns = 0;
  struct timespec now;
  real_gettime()(CLOCK_MONOTONIC, &now);
  long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
  if (ns >= __atomic_load_n(&next_read_ns, __ATOMIC_RELAXED)) {
    __atomic_store_n(&next_read_ns, ns + 200000000LL, __ATOMIC_RELAXED);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32];
      ssize_t n = read(fd, text, sizeof text - 1);
      close(fd);
      if (n > 0) {
        text[n] = '\0';
        __atomic_store_n(&shift, strtol(text, NULL, 10), __ATOMIC_RELAXED);
      }
    }
  }
  return __atomic_load_n(&shift, __ATOMIC_RELAXED);
}

static long shift_seconds(void) {
  static const char* path = NULL;
  static int looked = 0;
  if (!__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&path, getenv("ENGRAM_CLOCK_SHIFT_FILE"), __ATOMIC_RELAXED);
    __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  }
  const char* file = __atomic_load_n(&path, __ATOMIC_RELAXED);
  return file ? file_shift(file) : fixed_shift();
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = real_gettime()(id, ts);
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
