// The private /tmp and the child process behind the end-to-end tests.
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace veldmark_e2e {

// How many descriptors process `pid` holds on `path`, by the name it was opened with.
int descriptorsOn(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    char target[4096];
    const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

namespace {

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool privateMounts = false;
std::vector<std::string> mounted;  // in mounting order

// The child's environment: ours without any way to reach a display and without a TMPDIR
// that would move the report out of the private /tmp, then `extra`.
std::vector<char*> childEnvironment(std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) == 0 || std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0 ||
        std::strncmp(*e, "TMPDIR=", 7) == 0)
      continue;
    env.push_back(*e);
  }
  for (std::string& e : extra) env.push_back(e.data());
  env.push_back(nullptr);
  return env;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const std::vector<char*>& argv, const std::vector<char*>& env,
                            Streams streams, int outWrite, int errWrite, uid_t user) {
  switch (streams) {
    case Streams::Piped:
    case Streams::BrokenStdout:
      ::dup2(outWrite, 1);
      ::dup2(errWrite, 2);
      break;
    case Streams::Closed12:
      ::close(1);
      ::close(2);
      break;
    case Streams::Closed012:
      ::close(0);
      ::close(1);
      ::close(2);
      break;
  }
  // The program must cope with a vanished reader itself, whatever its parent ignores.
  ::signal(SIGPIPE, SIG_DFL);
  if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0))
    ::_exit(125);
  if (::chdir(kWork) != 0) ::_exit(126);
  ::execve(argv[0], argv.data(), env.data());
  ::_exit(127);
}

}  // namespace

bool enterPrivateMounts(std::string* err) {
  static bool tried = false;
  static std::string failure;
  if (!tried) {
    tried = true;
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = sysError("unshare(CLONE_NEWNS)");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // Still shared with the machine: mounting now would hide the real /tmp from everyone.
      failure = sysError("making / private");
    } else {
      privateMounts = true;
    }
  }
  *err = failure;
  return privateMounts;
}

// The first element under `dir` of each of `paths` that lies there, once each: a checkout or
// build that lives under it must stay reachable when a fresh file system covers it.
std::vector<std::string> topEntriesUnder(const std::string& dir,
                                         const std::vector<std::string>& paths) {
  std::vector<std::string> tops;
  const std::string prefix = dir + "/";
  for (const std::string& p : paths) {
    if (p.compare(0, prefix.size(), prefix) != 0) continue;
    std::string top = p.substr(0, p.find('/', prefix.size()));
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
  }
  return tops;
}

bool pushMount(const std::string& target, const std::string& options, std::string* err) {
  if (!privateMounts) {
    *err = "mounts are not private";
    return false;
  }
  // Held open across the mount: the kernel follows /proc/self/fd to the hidden directory.
  std::vector<std::pair<std::string, int>> keep;
  for (const std::string& top : topEntriesUnder(target, {VELDMARK_EXE, VELDMARK_CORPUS_DIR})) {
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) keep.emplace_back(top, fd);
  }
  std::string opts = "mode=1777" + (options.empty() ? "" : "," + options);
  bool ok = ::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  if (!ok) *err = sysError("mount tmpfs on " + target);
  if (ok) mounted.push_back(target);
  for (const auto& [path, fd] : keep) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (ok && (::mkdir(path.c_str(), 0755) != 0 ||
               ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
      *err = sysError("bind " + path + " back over the new " + target);
      ok = false;
    } else if (ok) {
      mounted.push_back(path);
    }
    ::close(fd);
  }
  return ok;
}

void popAllMounts() {
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  mounted.clear();
}

Child::Child(const std::vector<std::string>& args, Streams streams,
             const std::vector<std::string>& env, uid_t user) {
  std::vector<std::string> all = {VELDMARK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> extra = env;
  std::vector<char*> envp = childEnvironment(extra);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  // Closed before the child exists, so that its very first write already meets no reader.
  if (streams == Streams::BrokenStdout) {
    ::close(out[0]);
    out[0] = -1;
  }
  pid_ = ::fork();
  if (pid_ == 0) execChild(argv, envp, streams, out[1], err[1], user);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &rawStatus_, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Child::ended() {
  if (pid_ <= 0 || reaped_) return true;
  if (::waitpid(pid_, &rawStatus_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

RunResult Child::finish() {
  RunResult result;
  if (pid_ <= 0) {
    result.err = "could not start " VELDMARK_EXE;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  };
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && msLeft() > 0) {
    if (::poll(fds, 2, msLeft()) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  while (!ended() && msLeft() > 0) ::usleep(5000);
  if (!ended()) {
    ::kill(pid_, SIGKILL);  // a hung run: its status then shows the signal
    ::waitpid(pid_, &rawStatus_, 0);
    reaped_ = true;
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  outFd_ = errFd_ = -1;
  result.status = WIFEXITED(rawStatus_) ? WEXITSTATUS(rawStatus_) : 128 + WTERMSIG(rawStatus_);
  return result;
}

RunResult runVeldmark(const std::vector<std::string>& args, Streams streams,
                      const std::vector<std::string>& env, uid_t user) {
  return Child(args, streams, env, user).finish();
}

bool readFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *bytes = ss.str();
  return true;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace veldmark_e2e
