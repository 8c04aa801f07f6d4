/* The least work any tool of this kind must do per image, as the benchmark's yardstick:
 * status of the path, open, one 64 KiB read, close, then one unbuffered write of a report
 * line and one of a progress line. No parsing, no formatting beyond the path itself.
 *
 * Usage: floor REPORT PATH...   (the report is created or truncated; progress goes to stdout)
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[64 * 1024];

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: floor REPORT PATH...\n", stderr);
    return 1;
  }
  int report = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (report < 0) {
    perror(argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const char* path = argv[i];
    struct stat st;
    if (stat(path, &st) != 0) continue;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (read(fd, buf, sizeof buf) < 0) perror(path);
      close(fd);
    }
    char line[4096];
    int len = snprintf(line, sizeof line, "%s\n", path);
    if (len > 0 && (size_t)len < sizeof line) {
      if (write(report, line, (size_t)len) < 0) return 1;
      if (write(STDOUT_FILENO, line, (size_t)len) < 0) return 1;
    }
  }
  close(report);
  return 0;
}
