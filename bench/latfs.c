/* Storage with a round trip in every file operation, to time a batch as on a network share.
 *
 * A read-only FUSE passthrough that mirrors a directory and sleeps a fixed delay in every request
 * a network file system answers with a round trip: lookup/getattr, open, read, flush (the half of
 * close the caller waits for) and release (the half it does not). Requests are served by many
 * threads, so concurrent requests overlap their delays as they do on a network.
 *
 * Usage: latfs SRC MOUNTPOINT [--delay=US] [--threads=N] [--cached] [--max-bg=N] [-f] [-d] [-o ...]
 *   --delay=US  sleep US microseconds in each request (default 0)
 *   --threads=N at most N serving threads (default 256; libfuse's own default of 10 would cap
 *               concurrency, and libfuse 3.14's fuse_main ignores -o max_threads)
 *   --cached    use the kernel page cache (readahead then decides read sizes); default: direct
 *               I/O, so every read(2) the caller makes reaches latfs with its own size
 *   --max-bg=N  kernel limit on background requests (async release, readahead; default 128)
 * The kernel's caching of names and attributes is off (entry, attribute and negative timeouts
 * 0), or it would hide the lookups and status queries. At unmount latfs prints on stderr how
 * many requests of each kind it served (lookups are counted under getattr: libfuse's high-level
 * API serves both with it; run with -d to split them).
 */
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static struct {
  char *src;
  unsigned delay_us, threads, max_bg;
  int cached;
} opt = {.threads = 256, .max_bg = 128};

enum { GETATTR, OPEN, READ, FLUSH, RELEASE, READDIR, NOPS };
static const char *const op_name[NOPS] = {"getattr", "open", "read", "flush", "release", "readdir"};
static atomic_ulong calls[NOPS], read_bytes;

/* One simulated round trip: count it, then wait out the delay. */
static void round_trip(int op) {
  atomic_fetch_add(&calls[op], 1);
  if (opt.delay_us) {
    struct timespec t = {opt.delay_us / 1000000, (long)(opt.delay_us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
}

/* The source path for a path inside the mount (which always starts with '/'). */
static int source_path(char *out, const char *path) {
  return snprintf(out, PATH_MAX, "%s%s", opt.src, path) < PATH_MAX ? 0 : -ENAMETOOLONG;
}

static int lf_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  int r = source_path(p, path);
  if (r) return r;
  round_trip(GETATTR);
  if ((fi ? fstat((int)fi->fh, st) : lstat(p, st)) != 0) return -errno;
  st->st_mode &= ~0222; /* read-only mirror */
  return 0;
}

static int lf_open(const char *path, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  int r = source_path(p, path);
  if (r) return r;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  round_trip(OPEN);
  int fd = open(p, O_RDONLY);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  fi->direct_io = !opt.cached;
  fi->keep_cache = 0; /* cached mode: the kernel drops the file's pages at every open */
  return 0;
}

static int lf_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  round_trip(READ);
  ssize_t n = pread((int)fi->fh, buf, size, off);
  if (n < 0) return -errno;
  atomic_fetch_add(&read_bytes, (unsigned long)n);
  return (int)n;
}

static int lf_flush(const char *path, struct fuse_file_info *fi) {
  (void)path, (void)fi;
  round_trip(FLUSH);
  return 0;
}

static int lf_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  round_trip(RELEASE);
  close((int)fi->fh);
  return 0;
}

static int lf_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)off, (void)fi, (void)flags;
  char p[PATH_MAX];
  int r = source_path(p, path);
  if (r) return r;
  round_trip(READDIR);
  DIR *d = opendir(p);
  if (!d) return -errno;
  for (struct dirent *e; (e = readdir(d)) != NULL;) fill(buf, e->d_name, NULL, 0, 0);
  closedir(d);
  return 0;
}

static void *lf_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)cfg;
  conn->max_background = opt.max_bg;
  conn->congestion_threshold = opt.max_bg * 3 / 4;
  return NULL;
}

static void lf_destroy(void *data) {
  (void)data;
  fprintf(stderr, "latfs: delay %u us;", opt.delay_us);
  for (int i = 0; i < NOPS; i++) fprintf(stderr, " %s %lu", op_name[i], atomic_load(&calls[i]));
  fprintf(stderr, "; read bytes %lu\n", atomic_load(&read_bytes));
}

static const struct fuse_operations ops = {
    .getattr = lf_getattr, .open = lf_open,       .read = lf_read,       .flush = lf_flush,
    .release = lf_release, .readdir = lf_readdir, .init = lf_init, .destroy = lf_destroy,
};

static const struct fuse_opt opt_table[] = {
    {"--delay=%u", offsetof(__typeof__(opt), delay_us), 0},
    {"--threads=%u", offsetof(__typeof__(opt), threads), 0},
    {"--max-bg=%u", offsetof(__typeof__(opt), max_bg), 0},
    {"--cached", offsetof(__typeof__(opt), cached), 1},
    FUSE_OPT_END,
};

/* The first non-option argument is the source directory; the rest go to libfuse. */
static int take_source(void *data, const char *arg, int key, struct fuse_args *args) {
  (void)data, (void)args;
  if (key == FUSE_OPT_KEY_NONOPT && !opt.src) {
    opt.src = realpath(arg, NULL);
    if (!opt.src) perror(arg);
    return opt.src ? 0 : -1;
  }
  return 1;
}

int main(int argc, char *argv[]) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  struct fuse_cmdline_opts co = {0};
  if (fuse_opt_parse(&args, &opt, opt_table, take_source) != 0) return 1;
  /* Defaults that the command line may still override (later -o options win). */
  fuse_opt_insert_arg(&args, 1, "-oro,attr_timeout=0,entry_timeout=0,negative_timeout=0");
  if (fuse_parse_cmdline(&args, &co) != 0 || !opt.src || !co.mountpoint) {
    fprintf(stderr, "usage: %s SRC MOUNTPOINT [--delay=US] [--threads=N] [--cached] [--max-bg=N]"
                    " [-f] [-d] [-o opt,...]\n", argv[0]);
    return 1;
  }
  prctl(PR_SET_TIMERSLACK, 1000UL); /* 1 us: serving threads inherit it, so short delays stay short */
  struct fuse *f = fuse_new(&args, &ops, sizeof ops, NULL);
  if (!f || fuse_mount(f, co.mountpoint) != 0) return 1;
  fuse_daemonize(co.foreground);
  fuse_set_signal_handlers(fuse_get_session(f));
  struct fuse_loop_config *lc = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(lc, opt.threads);
  int r = co.singlethread ? fuse_loop(f) : fuse_loop_mt(f, lc);
  fuse_loop_cfg_destroy(lc);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  return r == 0 ? 0 : 1;
}
