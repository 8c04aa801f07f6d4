// Slow storage for the tests, preloaded into the program (LD_PRELOAD): every open and status
// query of a path under the folders named in SLOWFS_DIR waits SLOWFS_DELAY_US microseconds
// (default 400) before it is made, the way each such call waits for a round trip on a network
// share. Files there then take long enough for the program to read them ahead, so a test of
// files in flight really has them in flight; nothing in the program changes.
//
// It also says what it saw, so that a test can tell that reading ahead really happened: while
// the process runs, each time the number of threads other than the first that made a slow call
// grows, or the most slow calls under way at once grows, and once more at exit, it appends one
// line to the file SLOWFS_LOG:
//   slowfs pid=<pid> comm=<name> calls=<slow calls> workers=<threads> most=<at once>
// The lines are written as they happen, so a process that is killed leaves what it had seen.
//
//   SLOWFS_DIR       folders whose files are slow, absolute paths, one per line (a path may
//                    hold ':', as Wine's names of its drives do)
//   SLOWFS_DELAY_US  the wait per call
//   SLOWFS_LOG       the file the lines are appended to (created when missing)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define MAX_DIRS 8

static char dirs[MAX_DIRS][4096];
static int dirCount;
static long delayNs = 400 * 1000L;
static int logFd = -1;
static pid_t mainTid;

static atomic_long calls;
static atomic_int inside, most, workers;
static __thread int seenThisThread;

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void writeLine(void) {
  if (logFd < 0) return;
  char comm[32] = "?";
  // Read each time: Wine names its process only once the program is loaded.
  int fd = ((int (*)(const char *, int, ...))next("open"))("/proc/self/comm", O_RDONLY);
  if (fd >= 0) {
    ssize_t n = read(fd, comm, sizeof comm - 1);
    close(fd);
    comm[n > 0 ? n : 0] = '\0';
    char *nl = strchr(comm, '\n');
    if (nl) *nl = '\0';
  }
  char line[160];
  int n = snprintf(line, sizeof line, "slowfs pid=%d comm=%s calls=%ld workers=%d most=%d\n",
                   (int)getpid(), comm, atomic_load(&calls), atomic_load(&workers),
                   atomic_load(&most));
  // One write on a file opened for appending: lines of processes that run at once stay whole.
  if (n > 0) (void)!write(logFd, line, (size_t)n);
}

__attribute__((constructor)) static void start(void) {
  mainTid = (pid_t)syscall(SYS_gettid);
  const char *list = getenv("SLOWFS_DIR");
  const char *delay = getenv("SLOWFS_DELAY_US");
  const char *log = getenv("SLOWFS_LOG");
  if (delay && *delay) delayNs = strtol(delay, NULL, 10) * 1000L;
  for (const char *p = list; p && *p && dirCount < MAX_DIRS;) {
    const char *end = strchr(p, '\n');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    while (len > 1 && p[len - 1] == '/') --len;
    if (len > 0 && len < sizeof dirs[0] && p[0] == '/') {
      memcpy(dirs[dirCount], p, len);
      dirs[dirCount++][len] = '\0';
    }
    p = end ? end + 1 : p + len;
  }
  if (log && *log)
    logFd = ((int (*)(const char *, int, ...))next("open"))(log, O_WRONLY | O_APPEND | O_CREAT |
                                                                 O_CLOEXEC, 0666);
}

__attribute__((destructor)) static void finish(void) {
  if (atomic_load(&calls) > 0) writeLine();
}

static int under(const char *full) {
  for (int i = 0; i < dirCount; ++i) {
    size_t len = strlen(dirs[i]);
    if (strncmp(full, dirs[i], len) == 0 && (full[len] == '\0' || full[len] == '/')) return 1;
  }
  return 0;
}

// Whether `path`, taken relative to `dirfd` as the *at calls take it, lies under a slow folder.
// The links of /proc/self/fd lead to where the descriptor's file lies.
static int isSlow(int dirfd, const char *path) {
  if (dirCount == 0 || !path) return 0;
  char full[8192];
  if (strncmp(path, "/proc/self/fd/", 14) == 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%s", path + 14);
    ssize_t n = readlink(link, full, sizeof full - 1);
    if (n <= 0) return 0;
    full[n] = '\0';
    return under(full);
  }
  if (path[0] == '/') return under(path);
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  snprintf(full, sizeof full, "%s/%s", base, path);
  return under(full);
}

static void waitRoundTrip(int dirfd, const char *path) {
  if (!isSlow(dirfd, path)) return;
  int now = atomic_fetch_add(&inside, 1) + 1;
  int report = 0;
  int seen = atomic_load(&most);
  while (now > seen && !atomic_compare_exchange_weak(&most, &seen, now)) {
  }
  if (now > seen) report = 1;
  if (!seenThisThread) {
    seenThisThread = 1;
    if ((pid_t)syscall(SYS_gettid) != mainTid) {
      atomic_fetch_add(&workers, 1);
      report = 1;
    }
  }
  atomic_fetch_add(&calls, 1);
  struct timespec ts = {delayNs / 1000000000L, delayNs % 1000000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  atomic_fetch_sub(&inside, 1);
  if (report) writeLine();
}

// The mode argument is there only with O_CREAT or O_TMPFILE.
#define MODE_ARG(flags)                            \
  mode_t mode = 0;                                 \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {         \
    va_list ap;                                    \
    va_start(ap, flags);                           \
    mode = (mode_t)va_arg(ap, int);                \
    va_end(ap);                                    \
  }

#define WRAP_OPEN(name)                                                    \
  int name(const char *path, int flags, ...) {                             \
    MODE_ARG(flags)                                                        \
    waitRoundTrip(AT_FDCWD, path);                                         \
    return ((int (*)(const char *, int, ...))next(#name))(path, flags, mode); \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                                           \
  int name(int dirfd, const char *path, int flags, ...) {                           \
    MODE_ARG(flags)                                                                 \
    waitRoundTrip(dirfd, path);                                                     \
    return ((int (*)(int, const char *, int, ...))next(#name))(dirfd, path, flags, mode); \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

// The fortified forms that a build with _FORTIFY_SOURCE calls when the flags are not constant.
#define WRAP_OPEN_2(name)                                          \
  int name(const char *path, int flags) {                          \
    waitRoundTrip(AT_FDCWD, path);                                 \
    return ((int (*)(const char *, int))next(#name))(path, flags); \
  }
WRAP_OPEN_2(__open_2)
WRAP_OPEN_2(__open64_2)
#define WRAP_OPENAT_2(name)                                                     \
  int name(int dirfd, const char *path, int flags) {                            \
    waitRoundTrip(dirfd, path);                                                 \
    return ((int (*)(int, const char *, int))next(#name))(dirfd, path, flags); \
  }
WRAP_OPENAT_2(__openat_2)
WRAP_OPENAT_2(__openat64_2)

#define WRAP_STAT(name, type)                                   \
  int name(const char *path, type *st) {                        \
    waitRoundTrip(AT_FDCWD, path);                              \
    return ((int (*)(const char *, type *))next(#name))(path, st); \
  }
WRAP_STAT(stat, struct stat)
WRAP_STAT(lstat, struct stat)
WRAP_STAT(stat64, struct stat64)
WRAP_STAT(lstat64, struct stat64)

#define WRAP_FSTATAT(name, type)                                                      \
  int name(int dirfd, const char *path, type *st, int flags) {                        \
    waitRoundTrip(dirfd, path);                                                       \
    return ((int (*)(int, const char *, type *, int))next(#name))(dirfd, path, st, flags); \
  }
WRAP_FSTATAT(fstatat, struct stat)
WRAP_FSTATAT(fstatat64, struct stat64)

// What binaries built against a glibc before 2.33 call for stat and lstat.
#define WRAP_XSTAT(name, type)                                                \
  int name(int ver, const char *path, type *st) {                             \
    waitRoundTrip(AT_FDCWD, path);                                            \
    return ((int (*)(int, const char *, type *))next(#name))(ver, path, st); \
  }
WRAP_XSTAT(__xstat, struct stat)
WRAP_XSTAT(__lxstat, struct stat)
WRAP_XSTAT(__xstat64, struct stat64)
WRAP_XSTAT(__lxstat64, struct stat64)

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st) {
  waitRoundTrip(dirfd, path);
  return ((int (*)(int, const char *, int, unsigned, struct statx *))next("statx"))(
      dirfd, path, flags, mask, st);
}

// openat2 has no wrapper in this C library: programs call it through syscall().
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_openat2
  if (number == SYS_openat2) waitRoundTrip((int)a[0], (const char *)a[1]);
#endif
  return ((long (*)(long, ...))next("syscall"))(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
