// Slow storage for the tests, preloaded into the program (LD_PRELOAD): every open and status
// query of a path under the folders named in SLOWFS_DIR waits SLOWFS_DELAY_US microseconds
// (default 400) before it is made, the way each such call waits for a round trip on a network
// share. Files there then take long enough for the program to read them ahead, so a test of
// files in flight really has them in flight; nothing in the program changes.
//
// It can also stall one file, as a share stalls that stops answering (a hard NFS mount, a FUSE
// daemon that answers late): every open and status query of the path SLOWFS_GATE waits until
// the file SLOWFS_GATE_RELEASE exists, looked for every millisecond. The path counts as the
// call names it: absolute, relative to the working folder or to the descriptor an *at call
// is given, or as a /proc/self/fd link to it, through which the program opens a file it has
// looked at.
//
// It can also stand for a file system that keeps no locks (an NFS mount without its lock
// service, some FUSE file systems): with SLOWFS_NOLOCK set to an errno number, every flock of
// a file under the slow folders fails with that error, whatever the operation, and each such
// refusal appends one line to the file SLOWFS_LOG (see below):
//   slowfs pid=<pid> comm=<name> flock=refused errno=<number>
//
// It also says what it saw, so that a test can tell that reading ahead really happened: while
// the process runs, each time the number of threads other than the first that made a slow call
// grows, or the most slow calls under way at once grows, and once more at exit, it appends one
// line to the file SLOWFS_LOG:
//   slowfs pid=<pid> comm=<name> calls=<slow calls> workers=<threads> most=<at once>
// and each time a call starts to wait at the gate, one line that says which thread made it:
//   slowfs pid=<pid> comm=<name> gate=<main|worker> tid=<thread id>
// The lines are written as they happen, so a process that is killed leaves what it had seen.
//
//   SLOWFS_DIR           folders whose files are slow, absolute paths, one per line (a path
//                        may hold ':', as Wine's names of its drives do)
//   SLOWFS_DELAY_US      the wait per call
//   SLOWFS_GATE          the stalled file, an absolute path
//   SLOWFS_GATE_RELEASE  the file whose existence ends the stall, an absolute path
//   SLOWFS_LOG           the file the lines are appended to (created when missing)
//   SLOWFS_NOLOCK        the errno that flock fails with under the slow folders
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define MAX_DIRS 8

static char dirs[MAX_DIRS][4096];
static int dirCount;
static char gate[4096], gateRelease[4096];  // both empty when no file is stalled
static long delayNs = 400 * 1000L;
static int noLockErrno;  // 0: flock is passed on
static int logFd = -1;
static pid_t mainTid;

static atomic_long calls;
static atomic_int inside, most, workers;
static __thread int seenThisThread;

// The next definition of a function, looked up once per call site: dlsym takes the loader's
// lock, which threads that look at files at once would queue on, and the quick files of a test
// would not stay quick.
static void *nextOnce(void **cache, const char *name) {
  void *fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}
#define next(name)          \
  ({                        \
    static void *cache;     \
    nextOnce(&cache, name); \
  })

// Appends "slowfs pid=<pid> comm=<name> <tail>".
static void writeLine(const char *tail) {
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
  char line[192];
  int n = snprintf(line, sizeof line, "slowfs pid=%d comm=%s %s\n", (int)getpid(), comm, tail);
  // One write on a file opened for appending: lines of processes that run at once stay whole.
  if (n > 0) (void)!write(logFd, line, (size_t)n);
}

static void writeCounts(void) {
  char tail[96];
  snprintf(tail, sizeof tail, "calls=%ld workers=%d most=%d", atomic_load(&calls),
           atomic_load(&workers), atomic_load(&most));
  writeLine(tail);
}

// Copies an absolute path that fits; leaves `to` empty otherwise.
static void takePath(char *to, size_t size, const char *from) {
  if (from && from[0] == '/' && strlen(from) < size) strcpy(to, from);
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
  const char *noLock = getenv("SLOWFS_NOLOCK");
  if (noLock && *noLock) noLockErrno = (int)strtol(noLock, NULL, 10);
  takePath(gate, sizeof gate, getenv("SLOWFS_GATE"));
  takePath(gateRelease, sizeof gateRelease, getenv("SLOWFS_GATE_RELEASE"));
  if (!gateRelease[0]) gate[0] = '\0';  // a stall nothing could end would only hang the test
  if (log && *log)
    logFd = ((int (*)(const char *, int, ...))next("open"))(log, O_WRONLY | O_APPEND | O_CREAT |
                                                                 O_CLOEXEC, 0666);
}

__attribute__((destructor)) static void finish(void) {
  if (atomic_load(&calls) > 0) writeCounts();
}

static int under(const char *full) {
  for (int i = 0; i < dirCount; ++i) {
    size_t len = strlen(dirs[i]);
    if (strncmp(full, dirs[i], len) == 0 && (full[len] == '\0' || full[len] == '/')) return 1;
  }
  return 0;
}

// The file that `path`, taken relative to `dirfd` as the *at calls take it, names, into `full`
// (`size` bytes); 0 when that cannot be told. The links of /proc/self/fd lead to where the
// descriptor's file lies; an empty path names `dirfd` itself, as with AT_EMPTY_PATH.
static int resolve(int dirfd, const char *path, char *full, size_t size) {
  if (strncmp(path, "/proc/self/fd/", 14) == 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%s", path + 14);
    ssize_t n = readlink(link, full, size - 1);
    if (n <= 0) return 0;
    full[n] = '\0';
    return 1;
  }
  if (path[0] == '/') {
    snprintf(full, size, "%s", path);
    return 1;
  }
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
  snprintf(full, size, path[0] ? "%s/%s" : "%s%s", base, path);
  return 1;
}

static int released(void) { return access(gateRelease, F_OK) == 0; }

// A call on the stalled file waits until the release file exists, however long that takes.
static void waitAtGate(void) {
  if (released()) return;
  const pid_t tid = (pid_t)syscall(SYS_gettid);
  char tail[64];
  snprintf(tail, sizeof tail, "gate=%s tid=%d", tid == mainTid ? "main" : "worker", (int)tid);
  writeLine(tail);
  const struct timespec ms = {0, 1000 * 1000L};
  while (!released()) nanosleep(&ms, NULL);
}

static void waitRoundTrip(void) {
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
  if (report) writeCounts();
}

static void intercept(int dirfd, const char *path) {
  char full[8192];
  if ((!gate[0] && dirCount == 0) || !path || !resolve(dirfd, path, full, sizeof full)) return;
  if (gate[0] && strcmp(full, gate) == 0) waitAtGate();
  if (under(full)) waitRoundTrip();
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
    intercept(AT_FDCWD, path);                                             \
    return ((int (*)(const char *, int, ...))next(#name))(path, flags, mode); \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                                           \
  int name(int dirfd, const char *path, int flags, ...) {                           \
    MODE_ARG(flags)                                                                 \
    intercept(dirfd, path);                                                         \
    return ((int (*)(int, const char *, int, ...))next(#name))(dirfd, path, flags, mode); \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

// The fortified forms that a build with _FORTIFY_SOURCE calls when the flags are not constant.
#define WRAP_OPEN_2(name)                                          \
  int name(const char *path, int flags) {                          \
    intercept(AT_FDCWD, path);                                     \
    return ((int (*)(const char *, int))next(#name))(path, flags); \
  }
WRAP_OPEN_2(__open_2)
WRAP_OPEN_2(__open64_2)
#define WRAP_OPENAT_2(name)                                                     \
  int name(int dirfd, const char *path, int flags) {                            \
    intercept(dirfd, path);                                                     \
    return ((int (*)(int, const char *, int))next(#name))(dirfd, path, flags); \
  }
WRAP_OPENAT_2(__openat_2)
WRAP_OPENAT_2(__openat64_2)

#define WRAP_STAT(name, type)                                   \
  int name(const char *path, type *st) {                        \
    intercept(AT_FDCWD, path);                                  \
    return ((int (*)(const char *, type *))next(#name))(path, st); \
  }
WRAP_STAT(stat, struct stat)
WRAP_STAT(lstat, struct stat)
WRAP_STAT(stat64, struct stat64)
WRAP_STAT(lstat64, struct stat64)

#define WRAP_FSTATAT(name, type)                                                      \
  int name(int dirfd, const char *path, type *st, int flags) {                        \
    intercept(dirfd, path);                                                           \
    return ((int (*)(int, const char *, type *, int))next(#name))(dirfd, path, st, flags); \
  }
WRAP_FSTATAT(fstatat, struct stat)
WRAP_FSTATAT(fstatat64, struct stat64)

// What binaries built against a glibc before 2.33 call for stat and lstat.
#define WRAP_XSTAT(name, type)                                                \
  int name(int ver, const char *path, type *st) {                             \
    intercept(AT_FDCWD, path);                                                \
    return ((int (*)(int, const char *, type *))next(#name))(ver, path, st); \
  }
WRAP_XSTAT(__xstat, struct stat)
WRAP_XSTAT(__lxstat, struct stat)
WRAP_XSTAT(__xstat64, struct stat64)
WRAP_XSTAT(__lxstat64, struct stat64)

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st) {
  intercept(dirfd, path);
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
  if (number == SYS_openat2) intercept((int)a[0], (const char *)a[1]);
#endif
  return ((long (*)(long, ...))next("syscall"))(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int flock(int fd, int operation) {
  char full[8192];
  if (noLockErrno && resolve(fd, "", full, sizeof full) && under(full)) {
    char tail[64];
    snprintf(tail, sizeof tail, "flock=refused errno=%d", noLockErrno);
    writeLine(tail);
    errno = noLockErrno;
    return -1;
  }
  return ((int (*)(int, int))next("flock"))(fd, operation);
}
