/* The part of C11's <threads.h> that flow_host.c uses, which MinGW's C library lacks, over the
 * system's slim locks and condition variables. It is the example's, not the library's: a host
 * built with another compiler has its own. */
#ifndef ZOLT_EXAMPLE_THREADS_H
#define ZOLT_EXAMPLE_THREADS_H

#include <time.h>
#include <windows.h>

enum { thrd_success = 0, thrd_timedout = 1, thrd_error = 2 };
enum { mtx_plain = 0 };

typedef SRWLOCK mtx_t;
typedef CONDITION_VARIABLE cnd_t;

#ifndef TIME_UTC
#define TIME_UTC 1
/* The time since the Unix epoch. */
static inline int timespec_get(struct timespec* now, int base) {
  FILETIME file_time;
  ULARGE_INTEGER ticks; /* of 100 ns since 1601 */
  GetSystemTimePreciseAsFileTime(&file_time);
  ticks.LowPart = file_time.dwLowDateTime;
  ticks.HighPart = file_time.dwHighDateTime;
  ticks.QuadPart -= 116444736000000000ULL;
  now->tv_sec = (time_t)(ticks.QuadPart / 10000000);
  now->tv_nsec = (long)(ticks.QuadPart % 10000000) * 100;
  return base;
}
#endif

static inline int mtx_init(mtx_t* mutex, int type) {
  (void)type;
  InitializeSRWLock(mutex);
  return thrd_success;
}
static inline int mtx_lock(mtx_t* mutex) {
  AcquireSRWLockExclusive(mutex);
  return thrd_success;
}
static inline int mtx_unlock(mtx_t* mutex) {
  ReleaseSRWLockExclusive(mutex);
  return thrd_success;
}

static inline int cnd_init(cnd_t* condition) {
  InitializeConditionVariable(condition);
  return thrd_success;
}
static inline int cnd_broadcast(cnd_t* condition) {
  WakeAllConditionVariable(condition);
  return thrd_success;
}
/* Waits until `deadline`, a time of TIME_UTC; it may also return early, as the standard allows. */
static inline int cnd_timedwait(cnd_t* condition, mtx_t* mutex, const struct timespec* deadline) {
  struct timespec now;
  timespec_get(&now, TIME_UTC);
  long long left = ((long long)deadline->tv_sec - now.tv_sec) * 1000 +
                   (deadline->tv_nsec - now.tv_nsec) / 1000000;
  if (left <= 0) return thrd_timedout;
  if (SleepConditionVariableSRW(condition, mutex, (DWORD)left, 0)) return thrd_success;
  return GetLastError() == ERROR_TIMEOUT ? thrd_timedout : thrd_error;
}

static inline int thrd_sleep(const struct timespec* duration, struct timespec* remaining) {
  (void)remaining;
  Sleep((DWORD)(duration->tv_sec * 1000 + (duration->tv_nsec + 999999) / 1000000));
  return 0;
}

#endif
