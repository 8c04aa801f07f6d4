// The file-open dialog on POSIX desktops: the desktop's own chooser, through zenity or else
// kdialog, started from an argument list (no shell) and read back through pipes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace veldmark {
namespace {

constexpr char kTitle[] = "Select one or more image files";

struct ChildResult {
  bool started = false;
  int startError = 0;
  int status = 0;  // as from waitpid
  std::string out, err;
};

// Runs argv[0] found on PATH with stdin on /dev/null, collecting stdout and stderr.
ChildResult runChild(const std::vector<std::string>& args) {
  ChildResult res;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    res.startError = errno;
    return res;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    res.startError = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return res;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    res.startError = rc;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return res;
  }
  res.started = true;

  // Both pipes are drained together so that neither can fill up and stall the child.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  while (::waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
  }
  return res;
}

// Splits the chooser's newline-separated answer into paths.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string lastLine(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace

DialogOutcome showImageDialog(std::vector<std::string>* chosen, std::string* err) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    *err = "no graphical display is available (DISPLAY is not set)";
    return DialogOutcome::Failed;
  }
  const std::vector<std::vector<std::string>> choosers = {
      {"zenity", "--file-selection", "--multiple", "--separator=\n",
       std::string("--title=") + kTitle,
       // The chooser's patterns match case-sensitively; spelling out both cases keeps a
       // camera's DSC_0001.JPG in view, since any case of the extension is read.
       "--file-filter=Images | *.[tT][iI][fF] *.[tT][iI][fF][fF] *.[jJ][pP][gG] "
       "*.[jJ][pP][eE][gG] *.[pP][nN][gG]"},
      {"kdialog", "--title", kTitle, "--multiple", "--separate-output", "--getopenfilename", "",
       "Images (*.tif *.tiff *.jpg *.jpeg *.png)"},
  };
  for (const auto& args : choosers) {
    ChildResult r = runChild(args);
    if (!r.started) {
      if (r.startError == ENOENT) continue;
      *err = "cannot start " + args[0] + ": " + std::strerror(r.startError);
      return DialogOutcome::Failed;
    }
    if (!WIFEXITED(r.status)) {
      *err = args[0] + " ended abnormally";
      return DialogOutcome::Failed;
    }
    int code = WEXITSTATUS(r.status);
    if (code == 0) {
      *chosen = splitLines(r.out);
      return DialogOutcome::Chosen;
    }
    // Both choosers answer 1 for a cancelled dialog; the toolkit also exits with 1 when it
    // cannot reach the display, which only its message tells apart.
    std::string why = lastLine(r.err);
    if (code == 1 && r.err.find("cannot open display") == std::string::npos &&
        r.err.find("cannot connect to X server") == std::string::npos)
      return DialogOutcome::Cancelled;
    *err = args[0] + " failed with status " + std::to_string(code) +
           (why.empty() ? std::string() : ": " + why);
    return DialogOutcome::Failed;
  }
  *err = "no file dialog program found (install zenity or kdialog)";
  return DialogOutcome::Failed;
}

}  // namespace veldmark
