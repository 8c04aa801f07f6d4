// The fortified reads of the POSIX platform, end to end: a reader's buffer whose size the
// compiler sees at the call is checked against the count on each read the platform makes, in
// the C library, so a count past the buffer ends the program before the kernel writes there.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace veldmark {
namespace {

// Where the bytes of kBytes come from: a file read at any offset (pread), or a pipe, read only
// in order (read) once a first read found that it cannot be read at an offset.
enum class Source { RegularFile, Pipe };
constexpr char kBytes[] = "0123456789abcdefghijklmnopqrstuv";

// Opens a fresh source: `scratch` rewritten, or a pipe that is full and closed for writing
// before it is opened again by name.
std::unique_ptr<InputFile> openSource(Source source, const std::string& scratch) {
  const ssize_t size = sizeof kBytes - 1;
  std::string path = scratch, err;
  int fds[2] = {-1, -1};
  if (source == Source::RegularFile) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, kBytes, size) == size;
    if (fd >= 0) ::close(fd);
    if (!written) return nullptr;
  } else {
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const bool written = ::write(fds[1], kBytes, size) == size;
    ::close(fds[1]);
    if (!written) return nullptr;
    path = "/proc/self/fd/" + std::to_string(fds[0]);
  }
  std::unique_ptr<InputFile> file = openInputFile(path, &err);
  if (fds[0] >= 0) ::close(fds[0]);
  return file;
}

// Reads the first byte of `source`, then n bytes from the second on into a buffer of 16, as a
// reader would: the platform is told the buffer's size by the compiler alone.
int64_t readIntoSixteen(Source source, const std::string& scratch, size_t n, std::string* got) {
  std::unique_ptr<InputFile> file = openSource(source, scratch);
  if (!file) return -2;  // no source to read: fails the test's expectations
  char first, buf[16];
  std::string err;
  if (file->readAt(0, &first, 1, &err) != 1) return -3;
  int64_t r = file->readAt(1, buf, n, &err);
  if (r >= 0) got->assign(buf, static_cast<size_t>(r));
  return r;
}

TEST(HardeningReadBounds, CountsWithinTheBufferReadAndCountsPastItEndTheProgram) {
  const std::string scratch = ::testing::TempDir() + "veldmark_read_bounds_" +
                              std::to_string(::getpid());
  struct Case {
    const char* name;
    Source source;
  } cases[] = {{"regular file (pread)", Source::RegularFile}, {"pipe (read)", Source::Pipe}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    EXPECT_EQ(readIntoSixteen(c.source, scratch, 16, &got), 16);
    EXPECT_EQ(got, std::string(kBytes + 1, 16));
    // Unchecked, the byte past the buffer is written without a sign: the stack canary need
    // not lie right behind the buffer.
    EXPECT_DEATH(readIntoSixteen(c.source, scratch, 17, &got), "buffer overflow detected");
  }
  ::unlink(scratch.c_str());
}

}  // namespace
}  // namespace veldmark
