// Tests of the platform's look at a path ahead of its turn, and of what it counts before
// files go in flight: the descriptor budget and the console's file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/posix_test_support.h"

namespace veldmark {
namespace {

// What the parent handed down counts against the same limit as what the run opens; an
// address-space limit leaves no room for the threads' stacks.
TEST(InputFileBudget, CountsHeldDescriptorsAndAddressSpaceLimits) {
  const rlim_t held = static_cast<rlim_t>(openDescriptors());
  {
    SoftLimit lim(RLIMIT_NOFILE, held + 16 + 4);
    ASSERT_TRUE(lim.ok());
    EXPECT_EQ(4, inputFileBudget(16));
    EXPECT_EQ(2, inputFileBudget(2));
    std::vector<int> inherited;
    for (int i = 0; i < 3; ++i) inherited.push_back(::open("/dev/null", O_RDONLY));
    EXPECT_EQ(1, inputFileBudget(16));
    for (int fd : inherited) ::close(fd);
    SoftLimit tight(RLIMIT_NOFILE, held + 2);
    EXPECT_EQ(1, inputFileBudget(16));
  }
  struct rlimit as;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_AS, &as));
  // The largest finite limit: no allocation of this test can meet it, even under a sanitizer.
  SoftLimit limited(RLIMIT_AS, as.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : as.rlim_max);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(1, inputFileBudget(16));
}

// Only a regular file behind standard output is a file the run writes that a path could
// reach ahead of its turn; a device or a pipe is never read ahead, and a device's number
// (/dev/null's is 3 or so) would only send the file of that number on a share to its turn.
TEST(ConsoleIdentity, OnlyARegularFileCounts) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const struct {
    const char* name;
    int fd;
    bool known;
  } cases[] = {
      {"a regular file", ::open((dir.path() + "/out.txt").c_str(), O_WRONLY | O_CREAT, 0644),
       true},
      {"/dev/null", ::open("/dev/null", O_WRONLY), false},
      {"a pipe", pipeFds[1], false},
  };
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    ::fflush(stdout);
    ASSERT_EQ(1, ::dup2(c.fd, 1));
    FileIdentity id;
    const bool known = consoleIdentity(ConsoleStream::Out, &id);
    ::dup2(saved, 1);
    EXPECT_EQ(c.known, known);
    struct stat st;
    ASSERT_EQ(0, ::fstat(c.fd, &st));
    if (known) {
      EXPECT_EQ(static_cast<uint64_t>(st.st_ino), id.file);
    }
    ::close(c.fd);
  }
  ::close(saved);
  ::close(pipeFds[0]);
}

// A file of the first cgroup file system mounted, whichever version; "/sys/" alone when none.
std::string cgroupFile() {
  std::FILE* mounts = std::fopen("/proc/self/mounts", "r");
  char dev[256], dir[512], type[64];
  std::string found = "/sys/";
  while (mounts && std::fscanf(mounts, "%255s %511s %63s %*[^\n]", dev, dir, type) == 3)
    if (std::string(type) == "cgroup2" || std::string(type) == "cgroup") {
      found = std::string(dir) + "/cgroup.procs";
      break;
    }
  if (mounts) std::fclose(mounts);
  return found;
}

// What may be read ahead: a regular file on an ordinary file system, and nothing else. A
// FIFO, a device or a folder waits for its turn without being opened; a path that shows the
// process itself (procfs, cgroups, the links to its open files) waits with no worker running.
TEST(LookAhead, OnlyRegularFilesOnOrdinaryFileSystems) {
  ASSERT_TRUE(canLookAhead()) << "this kernel offers no openat2 or no /proc";
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string regular = dir.path() + "/a.png", fifo = dir.path() + "/f.png";
  ASSERT_EQ(0, ::close(::open(regular.c_str(), O_WRONLY | O_CREAT, 0644)));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  ASSERT_EQ(0, ::symlink(regular.c_str(), (dir.path() + "/to-regular.png").c_str()));
  ASSERT_EQ(0, ::symlink("/proc/self/status", (dir.path() + "/status.png").c_str()));
  ASSERT_EQ(0, ::symlink("/proc/self/fd/0", (dir.path() + "/fd0.png").c_str()));
  ASSERT_EQ(0, ::symlink("loop2.png", (dir.path() + "/loop1.png").c_str()));
  ASSERT_EQ(0, ::symlink("loop1.png", (dir.path() + "/loop2.png").c_str()));
  // Names a worker could make appear: a thread's folder, a descriptor it holds, directly and
  // through a link that leads nowhere yet.
  const std::string noThread = "/proc/self/task/" + std::to_string(::getpid() + 100000);
  ASSERT_EQ(0, ::symlink(noThread.c_str(), (dir.path() + "/thread.png").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/fd/999", (dir.path() + "/fd999.png").c_str()));
  // A missing name under a link that leads somewhere is judged where the link leads: in a real
  // folder nothing a worker does adds it, however many links lead there; in the process's own
  // folders something may. A relative link counts from its own folder, not from ours.
  const std::string real = dir.path() + "/real";
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(real.c_str(), (dir.path() + "/dirlink").c_str()));
  ASSERT_EQ(0, ::symlink("chain2.png", (dir.path() + "/chain1.png").c_str()));
  ASSERT_EQ(0, ::symlink("real/missing.png", (dir.path() + "/chain2.png").c_str()));
  ASSERT_EQ(0, ::symlink("/proc/self/task", (dir.path() + "/tasks").c_str()));
  const std::string noThreadId = noThread.substr(noThread.rfind('/') + 1);
  ASSERT_EQ(0, ::symlink(("../tasks/" + noThreadId).c_str(), (real + "/thread.png").c_str()));
  const struct {
    std::string path;
    AheadLook want;
  } cases[] = {
      {regular, AheadLook::Regular},
      {dir.path() + "/to-regular.png", AheadLook::Regular},
      {fifo, AheadLook::AtItsTurn},
      {dir.path(), AheadLook::AtItsTurn},
      {dir.path() + "/missing.png", AheadLook::AtItsTurn},
      {dir.path() + "/missing/a.png", AheadLook::AtItsTurn},
      {noThread, AheadLook::Alone},
      {noThread + "/status", AheadLook::Alone},
      {"/proc/self/fd/999", AheadLook::Alone},
      {dir.path() + "/thread.png", AheadLook::Alone},
      {dir.path() + "/fd999.png", AheadLook::Alone},
      {dir.path() + "/dirlink/missing.png", AheadLook::AtItsTurn},
      {dir.path() + "/dirlink/missing/a.png", AheadLook::AtItsTurn},
      {dir.path() + "/chain1.png", AheadLook::AtItsTurn},
      {dir.path() + "/tasks/" + noThreadId, AheadLook::Alone},
      {dir.path() + "/dirlink/thread.png", AheadLook::Alone},
      {"/dev/null", AheadLook::AtItsTurn},
      {"/sys/kernel/mm/transparent_hugepage/enabled", AheadLook::AtItsTurn},
      {"/proc/self/status", AheadLook::Alone},
      {dir.path() + "/status.png", AheadLook::Alone},
      {dir.path() + "/fd0.png", AheadLook::Alone},
      {"/dev/stdin", AheadLook::Alone},
      {dir.path() + "/loop1.png", AheadLook::Alone},
      {cgroupFile(), AheadLook::Alone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    if (c.path.rfind("/sys/", 0) == 0 && (c.path == "/sys/" || ::stat(c.path.c_str(), &st) != 0)) {
      std::printf("not on this machine, not looked at: %s\n", c.path.c_str());
      continue;
    }
    FileIdentity id;
    std::unique_ptr<InputFile> file;
    EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(lookAhead(c.path, &id, &file)));
    EXPECT_EQ(c.want == AheadLook::Regular, file != nullptr);
  }
  // The file opened is the one looked at, whatever its name leads to afterwards, and the
  // look's identity is that file's.
  const std::string looked = dir.path() + "/looked.png", other = dir.path() + "/other.png";
  const std::string lookedBytes = "looked at", otherBytes = "put there after";
  for (const auto& [name, bytes] : {std::pair{looked, lookedBytes}, std::pair{other, otherBytes}}) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_TRUE(f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    ASSERT_EQ(0, std::fclose(f));
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(looked.c_str(), &st));
  FileIdentity id;
  std::unique_ptr<InputFile> file;
  ASSERT_EQ(static_cast<int>(AheadLook::Regular), static_cast<int>(lookAhead(looked, &id, &file)));
  ASSERT_TRUE(file);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), id.file);
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), id.volume);
  ASSERT_EQ(0, std::rename(other.c_str(), looked.c_str()));
  std::string err;
  char buf[32] = {};
  ASSERT_EQ(static_cast<int64_t>(lookedBytes.size()), file->readAt(0, buf, sizeof buf, &err))
      << err;
  EXPECT_EQ(lookedBytes, std::string(buf, lookedBytes.size()));
}

}  // namespace
}  // namespace veldmark
