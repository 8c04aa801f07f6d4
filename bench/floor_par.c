/* The least I/O a header reader must do per file with N files in flight, as the latency yardstick.
 *
 * Per file: stat, open, pread of the first 64 KiB, close. N worker threads take the files in list
 * order; one line per file goes to OUT strictly in list order (one write each, as a report does),
 * and one progress line to stdout (as the console does). N=1 runs in the main thread alone: the
 * one-file-at-a-time floor. A file that cannot be read gets an "error" line in OUT.
 *
 * Usage: floor_par LIST N OUT   (LIST: one path a line; exit status 1 when a line is missing)
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { HEAD = 65536 };
struct result { int done, err; long long size; ssize_t got; unsigned char first; };

static char **paths;
static struct result *res;
static size_t count, written;
static atomic_size_t next;
static int out;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Writes the lines of all files done so far in an unbroken run from the start. Holds the lock. */
static void write_ready(void) {
  char line[4352];
  for (; written < count && res[written].done; written++) {
    struct result *r = &res[written];
    int n = r->err ? snprintf(line, sizeof line, "%s\terror %s\n", paths[written], strerror(r->err))
                   : snprintf(line, sizeof line, "%s\t%lld\t%zd\t%u\n", paths[written], r->size,
                              r->got, r->first);
    if (write(out, line, (size_t)n) != n) perror("write report");
    n = snprintf(line, sizeof line, "[%zu/%zu] %s\n", written + 1, count, paths[written]);
    if (write(1, line, (size_t)n) < 0) perror("write console");
  }
}

static void *worker(void *arg) {
  (void)arg;
  unsigned char *buf = malloc(HEAD);
  if (!buf) {
    perror("floor_par");
    exit(1);
  }
  for (size_t i; (i = atomic_fetch_add(&next, 1)) < count;) {
    struct result r = {.done = 1};
    struct stat st;
    int fd = -1;
    if (stat(paths[i], &st) != 0 || (fd = open(paths[i], O_RDONLY | O_CLOEXEC)) < 0) {
      r.err = errno;
    } else {
      r.size = (long long)st.st_size;
      r.got = pread(fd, buf, HEAD, 0);
      if (r.got < 0) r.err = errno;
      r.first = r.got > 0 ? buf[0] : 0;
      close(fd);
    }
    pthread_mutex_lock(&lock);
    res[i] = r;
    write_ready();
    pthread_mutex_unlock(&lock);
  }
  free(buf);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4 || atoi(argv[2]) < 1 || atoi(argv[2]) > 1024) {
    fprintf(stderr, "usage: %s LIST N OUT\n", argv[0]);
    return 2;
  }
  FILE *list = fopen(argv[1], "r");
  if (!list) return perror(argv[1]), 1;
  size_t cap = 0, len = 0;
  for (char *s = NULL; getline(&s, &len, list) > 0; s = NULL, len = 0) {
    s[strcspn(s, "\n")] = 0;
    if (count == cap && !(paths = realloc(paths, (cap = cap ? 2 * cap : 1024) * sizeof *paths)))
      return perror("floor_par"), 1;
    paths[count++] = s;
  }
  fclose(list);
  res = calloc(count ? count : 1, sizeof *res);
  if (!res) return perror("floor_par"), 1;
  out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return perror(argv[3]), 1;

  int n = atoi(argv[2]);
  if (n == 1) {
    worker(NULL);
  } else {
    pthread_t t[1024];
    int started = 0;
    while (started < n && pthread_create(&t[started], NULL, worker, NULL) == 0) started++;
    if (started < n) fprintf(stderr, "floor_par: only %d of %d threads started\n", started, n);
    for (int k = 0; k < started; k++) pthread_join(t[k], NULL);
    if (started < n) return 1;
  }
  close(out);
  return written == count ? 0 : 1;
}
