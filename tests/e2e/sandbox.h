// Runs the real executable against a private, throw-away /tmp so that the tests can plant
// anything at the report's name without ever touching the machine's own report.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace veldmark_e2e {

inline constexpr char kReport[] = "/tmp/veldmarkmetadata.txt";
inline constexpr char kWork[] = "/tmp/work";  // every run's working directory

// Moves this process into a mount namespace of its own whose mounts do not propagate back
// to the machine. Done once; false with *err when the system refuses (not root, no
// CAP_SYS_ADMIN), in which case nothing may be mounted.
bool enterPrivateMounts(std::string* err);

// Mounts a fresh tmpfs of mode 1777 (like a real /tmp) over `target`, with extra mount
// options such as "size=4k". Only inside private mounts; popAllMounts undoes every one.
bool pushMount(const std::string& target, const std::string& options, std::string* err);
void popAllMounts();

// How many descriptors process `pid` holds on `path`, by the name it was opened with.
int descriptorsOn(pid_t pid, const std::string& path);

// How the child's standard streams are set up.
enum class Streams {
  Piped,         // stdout and stderr captured
  Closed12,      // descriptors 1 and 2 closed
  Closed012,     // descriptors 0, 1 and 2 closed
  BrokenStdout,  // stdout a pipe whose reader is gone (writes fail with EPIPE)
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when the program was killed
  std::string out, err;
};

// One run of veldmark in kWork, with DISPLAY and WAYLAND_DISPLAY removed from its
// environment so that the dialog can never come up and wait for a user, and TMPDIR removed
// so that the report goes to the private /tmp. `env` adds entries ("NAME=value") after that.
// With `user` other than 0 (and the tests running as root) the program runs as that user and
// group, with no supplementary groups.
class Child {
 public:
  Child(const std::vector<std::string>& args, Streams streams = Streams::Piped,
        const std::vector<std::string>& env = {}, uid_t user = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the program has ended (does not block).
  bool ended();
  pid_t pid() const { return pid_; }
  // Waits for the end (killing the program after 30 s) and returns what it printed.
  RunResult finish();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool reaped_ = false;
  int rawStatus_ = 0;
};

// Runs to the end.
RunResult runVeldmark(const std::vector<std::string>& args, Streams streams = Streams::Piped,
                      const std::vector<std::string>& env = {}, uid_t user = 0);

// Whole-file helpers; readFile gives false when the file cannot be opened.
bool readFile(const std::string& path, std::string* bytes);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace veldmark_e2e
