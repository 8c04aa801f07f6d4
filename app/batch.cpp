// The loop over the paths, one at a time or with several files in flight.
#include "app/batch.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "readers/reader_support.h"

namespace veldmark {
namespace {

constexpr int maxJobs = 256;

// The files this run itself writes while it reads (the report, a console stream that is a
// file): a path that opens onto one of them, by whatever name, must be read at its turn.
struct OwnFiles {
  std::vector<FileIdentity> ids;

  // The file number alone decides: an overlay shows the same file under another device
  // number through its upper layer, and a chance match only makes a path wait for its turn.
  bool mayHold(const FileIdentity& id) const {
    for (const FileIdentity& own : ids)
      if (own.file == id.file) return true;
    return false;
  }
};

// `own` set (a worker's read, ahead of its turn): whatever that read could settle otherwise
// than one file at a time would is left undone (*deferred = true): a file that is, or may
// be, one of our own, and an open or a read that ran out of descriptors or memory, which the
// other files in flight hold.
PathOutcome examine(const std::string& path, const OwnFiles* own, bool* deferred) {
  PathOutcome result;
  FileReader reader = readerFor(path);
  if (!reader) {
    result.found = pathExists(path);
    if (result.found) result.meta = failTags(errUnsupported);
    return result;
  }
  std::string err;
  bool lacked = false;
  std::unique_ptr<InputFile> file = openInputFile(path, &err, &lacked);
  if (!file) {
    if (own && lacked) {
      *deferred = true;
      return result;
    }
    result.found = pathExists(path);
    if (result.found) result.meta = failTags(std::move(err));
    return result;
  }
  if (own) {
    FileIdentity id;
    if (!file->identity(&id) || own->mayHold(id)) {
      *deferred = true;
      return result;
    }
  }
  result.found = true;
  result.meta = reader(*file);
  return result;
}

PathOutcome examineAhead(const std::string& path, const OwnFiles& own, bool* deferred) {
  try {
    return examine(path, &own, deferred);
  } catch (const std::exception&) {
    // Memory ran short with other files in flight; at its turn the path gets what one file
    // at a time would.
    *deferred = true;
    return PathOutcome();
  }
}

// The state that the driver's thread and the workers share. Paths are handed out in order;
// path i is read only once i < emitted + jobs, so at most `jobs` outcomes wait.
//
// On a warm cache a file costs a few microseconds, as little as putting a thread to sleep and
// waking it, and a second thread only adds to the work: so the driver reads the files itself,
// one at a time, until two in a row take long enough (`slowFile`) to show that the time goes
// in waiting, not in work. Only then are workers started, one at a time, each time the driver
// has waited a while for the next outcome, so that where every operation is a round trip the
// number in flight climbs within a few of them. Once started, a worker takes the next path as
// soon as a slot is free, so that `jobs` files stay in flight while the storage is slow; the
// common path takes no lock: a worker claims a path with one atomic step and publishes its
// outcome with another, and a thread sleeps only when it truly has to wait.
class InFlight {
 public:
  InFlight(const std::vector<std::string>& paths, size_t jobs, OwnFiles own)
      : paths_(paths), jobs_(jobs), own_(std::move(own)), slots_(new Slot[jobs]) {}

  ~InFlight() {
    for (std::thread& t : threads_) t.join();
  }

  // Emits every outcome in order on the calling thread.
  void drive(const EmitOutcome& emit, std::chrono::microseconds slowFile) {
    size_t i = 0;
    // Two slow files in a row: one alone may just have lost its core to another process.
    int slowInARow = slowFile.count() <= 0 ? 2 : 0;
    while (i < paths_.size() && slowInARow < 2) {
      const auto start = std::chrono::steady_clock::now();
      const PathOutcome outcome = examinePath(paths_[i]);
      slowInARow = std::chrono::steady_clock::now() - start >= slowFile ? slowInARow + 1 : 0;
      emit(i++, outcome);
    }
    if (i == paths_.size()) return;
    // No thread has run yet, so the workers start from these values.
    next_.store(i);
    emitted_.store(i);
    if (!startWorker()) {
      for (; i < paths_.size(); ++i) emit(i, examinePath(paths_[i]));
      return;
    }
    for (; i < paths_.size(); ++i) {
      Slot& slot = slots_[i % jobs_];
      if (!slot.ready.load(std::memory_order_acquire)) waitFor(i);
      if (slot.deferred) slot.outcome = examinePath(paths_[i]);
      emit(i, slot.outcome);
      slot.outcome = PathOutcome();
      slot.ready.store(false, std::memory_order_relaxed);
      // The slot is free again only now, after its block is out, so that a run that is
      // killed has every block before the first unfinished path.
      emitted_.store(i + 1);
      if (slot.roomWaiters.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.room.notify_all();
      }
    }
  }

 private:
  struct Slot {
    std::atomic<bool> ready{false};
    // Workers that wait for this slot to be emitted and freed, for the path `jobs` further on.
    // Mostly one; a second can come while the first, already woken, has yet to leave.
    std::atomic<int> roomWaiters{0};
    std::condition_variable room;
    bool deferred = false;  // the worker left the path to the driver, at its turn
    PathOutcome outcome;
  };

  static constexpr size_t noIndex = ~size_t{0};
  // How long the driver waits for one outcome before it puts another file in flight.
  static constexpr std::chrono::microseconds rampInterval = slowFileDefault;
  static constexpr std::chrono::microseconds spinTime{50};

  void work() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= paths_.size()) return;
      if (i >= emitted_.load() + jobs_) waitForRoom(i);
      Slot& slot = slots_[i % jobs_];
      bool deferred = false;
      slot.outcome = examineAhead(paths_[i], own_, &deferred);
      slot.deferred = deferred;
      slot.ready.store(true);
      if (driverWaitsFor_.load() == i) {
        std::lock_guard<std::mutex> lock(mutex_);
        driverWake_.notify_one();
      }
    }
  }

  // Path i has no free slot yet: the worker sleeps until the block that frees it is out.
  void waitForRoom(size_t i) {
    Slot& slot = slots_[i % jobs_];
    std::unique_lock<std::mutex> lock(mutex_);
    slot.roomWaiters.fetch_add(1);
    while (emitted_.load() + jobs_ <= i) slot.room.wait(lock);
    slot.roomWaiters.fetch_sub(1);
  }

  // The driver waits for path i's outcome: first briefly awake, since on a warm cache the
  // outcome is a few microseconds away and sleeping costs as much; then asleep, putting one
  // more file in flight each time a wait runs long.
  void waitFor(size_t i) {
    Slot& slot = slots_[i % jobs_];
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < spinTime) {
      if (slot.ready.load()) return;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    driverWaitsFor_.store(i);
    while (!slot.ready.load()) {
      // With nothing left to put in flight, a wait on a slow file (a FIFO nobody writes to)
      // must cost nothing: no timed wake-ups, no thread start tried again and again.
      if (canGrow_ && threads_.size() < jobs_ && next_.load() < paths_.size()) {
        if (driverWake_.wait_for(lock, rampInterval) == std::cv_status::timeout) {
          lock.unlock();
          canGrow_ = startWorker();
          lock.lock();
        }
      } else {
        driverWake_.wait(lock);
      }
    }
    driverWaitsFor_.store(noIndex);
  }

  bool startWorker() {
    try {
      threads_.emplace_back([this] { work(); });
      return true;
    } catch (const std::system_error&) {
      return false;  // the system gives no more threads: go on with those there are
    }
  }

  const std::vector<std::string>& paths_;
  const size_t jobs_;
  const OwnFiles own_;
  std::unique_ptr<Slot[]> slots_;  // slot i % jobs holds path i's outcome until it is emitted
  std::atomic<size_t> next_{0};     // the next path to hand out
  std::atomic<size_t> emitted_{0};  // the paths whose outcome is out
  std::atomic<size_t> driverWaitsFor_{noIndex};
  std::mutex mutex_;  // only for sleeping and waking
  std::condition_variable driverWake_;
  std::vector<std::thread> threads_;  // touched by the driver's thread alone
  bool canGrow_ = true;               // false once the system refused a thread; driver only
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
                const EmitOutcome& emit, std::chrono::microseconds slowFile) {
  // One path gains nothing from a second thread, and costs its start.
  size_t inFlight = std::min(paths.size(), static_cast<size_t>(jobs > 1 ? jobs : 1));
  if (report && inFlight > 1)
    inFlight = static_cast<size_t>(inputFileBudget(static_cast<int>(inFlight)));
  if (!report || inFlight < 2) return examineInOrder(paths, emit);

  OwnFiles own{{*report}};
  for (ConsoleStream stream : {ConsoleStream::Out, ConsoleStream::Err}) {
    FileIdentity id;
    if (consoleIdentity(stream, &id)) own.ids.push_back(id);
  }
  InFlight run(paths, inFlight, std::move(own));
  run.drive(emit, slowFile);
}

}  // namespace veldmark
