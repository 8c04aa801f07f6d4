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
// And the file systems that show this process itself (its threads, its open files), where
// what a path reaches changes with the threads and files in flight.
struct OwnFiles {
  std::vector<FileIdentity> ids;
  std::vector<uint64_t> processVolumes;

  // The file number alone decides: an overlay shows the same file under another device
  // number through its upper layer, and a chance match only makes a path wait for its turn.
  bool mayHold(const FileIdentity& id) const {
    for (const FileIdentity& own : ids)
      if (own.file == id.file) return true;
    return false;
  }
  bool showsProcess(const FileIdentity& id) const {
    for (uint64_t volume : processVolumes)
      if (volume == id.volume) return true;
    return false;
  }
};

// What a worker leaves to the driver, to be done at the path's turn.
enum class Defer {
  No,
  // After every earlier block is out: a file that is, or may be, one of our own, and an open
  // or a read that ran out of descriptors or memory, which the other files in flight hold.
  ToItsTurn,
  // At its turn with no other thread left and no other file open: a path that reaches this
  // process's own threads or open files, which the files in flight change.
  ToItsTurnAlone,
};

// Whether `path` exists, as pathExists tells. For a worker (`own` set), a path that reaches
// this process itself is left to its turn instead (false, *defer set): a thread of ours,
// seen through the process's own file system, may be found or refuse an open where one file
// at a time would find nothing.
bool exists(const std::string& path, const OwnFiles* own, Defer* defer) {
  if (!own) return pathExists(path);
  FileIdentity id;
  bool processLink = false;
  const bool found = pathReaches(path, &id, &processLink);
  if (!processLink && !own->showsProcess(id)) return found;
  *defer = Defer::ToItsTurnAlone;
  return false;
}

// `own` set (a worker's read, ahead of its turn): whatever that read could settle otherwise
// than one file at a time would is left undone (*defer set).
PathOutcome examine(const std::string& path, const OwnFiles* own, Defer* defer) {
  PathOutcome result;
  FileReader reader = readerFor(path);
  if (!reader) {
    result.found = exists(path, own, defer);
    if (result.found) result.meta = failTags(errUnsupported);
    return result;
  }
  std::string err;
  bool lacked = false, processLink = false;
  std::unique_ptr<InputFile> file =
      openInputFile(path, &err, &lacked, own ? &processLink : nullptr);
  if (processLink) {
    *defer = Defer::ToItsTurnAlone;
    return result;
  }
  if (!file) {
    if (own && lacked) {
      *defer = Defer::ToItsTurn;
      return result;
    }
    result.found = exists(path, own, defer);
    if (result.found) result.meta = failTags(std::move(err));
    return result;
  }
  if (own) {
    FileIdentity id;
    if (!file->identity(&id) || own->mayHold(id)) {
      *defer = Defer::ToItsTurn;
      return result;
    }
    if (own->showsProcess(id)) {
      *defer = Defer::ToItsTurnAlone;
      return result;
    }
  }
  result.found = true;
  result.meta = reader(*file);
  return result;
}

// From path `from` to the end, each path read only after the previous block is out.
void examineInOrder(const std::vector<std::string>& paths, size_t from,
                    const EmitOutcome& emit) {
  for (size_t i = from; i < paths.size(); ++i) emit(i, examinePath(paths[i]));
}

PathOutcome examineAhead(const std::string& path, const OwnFiles& own, Defer* defer) {
  try {
    return examine(path, &own, defer);
  } catch (const std::exception&) {
    // Memory ran short with other files in flight; at its turn the path gets what one file
    // at a time would.
    *defer = Defer::ToItsTurn;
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
    while (i < paths_.size()) {
      i = oneAtATime(i, emit, slowFile);
      if (i < paths_.size()) i = inFlight(i, emit);
    }
  }

 private:
  // From path i, one file at a time until two in a row were slow (one alone may just have
  // lost its core to another process). Returns the next path.
  size_t oneAtATime(size_t i, const EmitOutcome& emit, std::chrono::microseconds slowFile) {
    int slowInARow = slowFile.count() <= 0 ? 2 : 0;
    while (i < paths_.size() && slowInARow < 2) {
      const auto start = std::chrono::steady_clock::now();
      const PathOutcome outcome = examinePath(paths_[i]);
      slowInARow = std::chrono::steady_clock::now() - start >= slowFile ? slowInARow + 1 : 0;
      emit(i++, outcome);
    }
    return i;
  }

  // From path i, files in flight, up to the end or up to a path that must be read with no
  // other thread running: that one is read after every worker has ended, and the next path is
  // returned.
  size_t inFlight(size_t i, const EmitOutcome& emit) {
    // No worker runs now, so the workers start from these values.
    next_.store(i);
    emitted_.store(i);
    stop_.store(false);
    for (size_t k = 0; k < jobs_; ++k) {
      slots_[k].ready.store(false);
      slots_[k].defer = Defer::No;
      slots_[k].outcome = PathOutcome();
    }
    if (!startWorker()) {
      examineInOrder(paths_, i, emit);
      return paths_.size();
    }
    for (; i < paths_.size(); ++i) {
      Slot& slot = slots_[i % jobs_];
      if (!slot.ready.load(std::memory_order_acquire)) waitFor(i);
      if (slot.defer == Defer::ToItsTurnAlone) {
        // What the workers read ahead is dropped and read again later: this is rare, and the
        // slots and the count of paths handed out start afresh.
        stopWorkers();
        emit(i, examinePath(paths_[i]));
        return i + 1;
      }
      if (slot.defer == Defer::ToItsTurn) slot.outcome = examinePath(paths_[i]);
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
    return i;
  }

  // Ends every worker: each finishes the path it is reading, if any, and takes no other. A
  // worker held by a slow file (a FIFO with no writer yet) is waited for.
  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
      for (size_t k = 0; k < jobs_; ++k) slots_[k].room.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  struct Slot {
    std::atomic<bool> ready{false};
    // Workers that wait for this slot to be emitted and freed, for the path `jobs` further on.
    // Mostly one; a second can come while the first, already woken, has yet to leave.
    std::atomic<int> roomWaiters{0};
    std::condition_variable room;
    Defer defer = Defer::No;  // what the worker left to the driver
    PathOutcome outcome;
  };

  static constexpr size_t noIndex = ~size_t{0};
  // How long the driver waits for one outcome before it puts another file in flight.
  static constexpr std::chrono::microseconds rampInterval = slowFileDefault;
  static constexpr std::chrono::microseconds spinTime{50};

  void work() {
    while (!stop_.load()) {
      const size_t i = next_.fetch_add(1);
      if (i >= paths_.size()) return;
      if (i >= emitted_.load() + jobs_ && !waitForRoom(i)) return;
      Slot& slot = slots_[i % jobs_];
      Defer defer = Defer::No;
      slot.outcome = examineAhead(paths_[i], own_, &defer);
      slot.defer = defer;
      slot.ready.store(true);
      if (driverWaitsFor_.load() == i) {
        std::lock_guard<std::mutex> lock(mutex_);
        driverWake_.notify_one();
      }
    }
  }

  // Path i has no free slot yet: the worker sleeps until the block that frees it is out.
  // False when the workers are being stopped instead.
  bool waitForRoom(size_t i) {
    Slot& slot = slots_[i % jobs_];
    std::unique_lock<std::mutex> lock(mutex_);
    slot.roomWaiters.fetch_add(1);
    while (emitted_.load() + jobs_ <= i && !stop_.load()) slot.room.wait(lock);
    slot.roomWaiters.fetch_sub(1);
    return !stop_.load();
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
  std::atomic<bool> stop_{false};  // the workers are to end
  std::mutex mutex_;  // only for sleeping and waking
  std::condition_variable driverWake_;
  std::vector<std::thread> threads_;  // touched by the driver's thread alone
  bool canGrow_ = true;               // false once the system refused a thread; driver only
};

}  // namespace

PathOutcome examinePath(const std::string& path) {
  Defer defer = Defer::No;
  return examine(path, nullptr, &defer);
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
  if (!report || inFlight < 2) return examineInOrder(paths, 0, emit);

  OwnFiles own{{*report}, processFileSystems()};
  for (ConsoleStream stream : {ConsoleStream::Out, ConsoleStream::Err}) {
    FileIdentity id;
    if (consoleIdentity(stream, &id)) own.ids.push_back(id);
  }
  InFlight run(paths, inFlight, std::move(own));
  run.drive(emit, slowFile);
}

}  // namespace veldmark
