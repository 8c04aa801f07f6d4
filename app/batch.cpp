// The loop over the paths, one at a time or with several files in flight.
#include "app/batch.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "readers/read_exact.h"

namespace veldmark {
namespace {

constexpr int maxJobs = 256;

// An outcome that a worker could not settle: the path is the report itself (or may be).
struct Slot {
  bool ready = false;
  bool deferred = false;
  PathOutcome outcome;
};

// `report` set: a file that is, or may be, the report is left unread (*deferred = true).
PathOutcome examine(const std::string& path, const FileIdentity* report, bool* deferred) {
  PathOutcome result;
  FileReader reader = readerFor(path);
  if (!reader) {
    result.found = pathExists(path);
    if (result.found) result.meta = failTags(errUnsupported);
    return result;
  }
  std::string err;
  std::unique_ptr<InputFile> file = openInputFile(path, &err);
  if (!file) {
    result.found = pathExists(path);
    if (result.found) result.meta = failTags(std::move(err));
    return result;
  }
  if (report) {
    FileIdentity id;
    if (!file->identity(&id) || id == *report) {
      *deferred = true;
      return result;
    }
  }
  result.found = true;
  result.meta = reader(*file);
  return result;
}

// The state that the driver's thread and the workers share. Paths are handed out in order;
// path i may be taken only while i < written + jobs, so at most `jobs` outcomes wait.
class InFlight {
 public:
  InFlight(const std::vector<std::string>& paths, size_t jobs, const FileIdentity& report)
      : paths_(paths), jobs_(jobs), report_(report), slots_(jobs) {}

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (next_ < paths_.size() && next_ >= written_ + jobs_) {
        ++idleWorkers_;
        workerWake_.wait(lock);
        --idleWorkers_;
      }
      if (next_ >= paths_.size()) return;
      const size_t i = next_++;
      lock.unlock();
      bool deferred = false;
      PathOutcome outcome = examine(paths_[i], &report_, &deferred);
      lock.lock();
      Slot& slot = slots_[i % jobs_];
      slot.outcome = std::move(outcome);
      slot.deferred = deferred;
      slot.ready = true;
      if (i == driverWaitsFor_) driverWake_.notify_one();
    }
  }

  // Emits every outcome in order. Outcomes that are ready together are taken in one go, and
  // their slots given back only once they are emitted, so that a run that is killed has
  // every block before the first unfinished path in the report.
  void drive(const EmitOutcome& emit) {
    std::vector<Slot> ready;
    for (size_t i = 0; i < paths_.size();) {
      ready.clear();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        driverWaitsFor_ = i;
        driverWake_.wait(lock, [&] { return slots_[i % jobs_].ready; });
        driverWaitsFor_ = noIndex;
        for (size_t j = i; j < paths_.size() && j < i + jobs_ && slots_[j % jobs_].ready; ++j) {
          ready.push_back(std::move(slots_[j % jobs_]));
          slots_[j % jobs_] = Slot();
        }
      }
      for (Slot& slot : ready) {
        if (slot.deferred) slot.outcome = examinePath(paths_[i]);
        emit(i, slot.outcome);
        ++i;
      }
      size_t wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = i;
        wake = std::min(static_cast<size_t>(idleWorkers_), ready.size());
      }
      if (wake == ready.size() && wake > 1) {
        workerWake_.notify_all();
      } else {
        for (size_t k = 0; k < wake; ++k) workerWake_.notify_one();
      }
    }
  }

 private:
  static constexpr size_t noIndex = ~size_t{0};

  const std::vector<std::string>& paths_;
  const size_t jobs_;
  const FileIdentity report_;
  std::mutex mutex_;
  std::condition_variable workerWake_, driverWake_;
  std::vector<Slot> slots_;  // slot i % jobs holds path i's outcome until it is emitted
  size_t next_ = 0;          // the next path to hand out
  size_t written_ = 0;       // the paths emitted so far
  size_t driverWaitsFor_ = noIndex;
  int idleWorkers_ = 0;
};

void examineInOrder(const std::vector<std::string>& paths, const EmitOutcome& emit) {
  for (size_t i = 0; i < paths.size(); ++i) emit(i, examinePath(paths[i]));
}

}  // namespace

PathOutcome examinePath(const std::string& path) {
  bool deferred = false;
  return examine(path, nullptr, &deferred);
}

int jobsFromSetting(const char* value) {
  if (!value || !*value) return 1;
  const char* end = value;
  while (*end) ++end;
  unsigned n = 0;
  auto r = std::from_chars(value, end, n);
  if (r.ec != std::errc() || r.ptr != end || n < 2 || n > maxJobs) return 1;
  return static_cast<int>(n);
}

void examineAll(const std::vector<std::string>& paths, int jobs, const FileIdentity* report,
                const EmitOutcome& emit) {
  // One path gains nothing from a second thread, and costs its start.
  size_t workers = std::min(paths.size(), static_cast<size_t>(jobs > 1 ? jobs : 1));
  if (report && workers > 1) workers = static_cast<size_t>(inputFileBudget(static_cast<int>(workers)));
  if (!report || workers < 2) return examineInOrder(paths, emit);

  InFlight inFlight(paths, workers, *report);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t k = 0; k < workers; ++k) {
    try {
      threads.emplace_back([&inFlight] { inFlight.work(); });
    } catch (const std::system_error&) {
      break;  // the system gave fewer threads than asked: work with those there are
    }
  }
  if (threads.empty()) return examineInOrder(paths, emit);
  inFlight.drive(emit);
  for (std::thread& t : threads) t.join();
}

}  // namespace veldmark
