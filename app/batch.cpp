// The loop over the paths, one at a time or with several files in flight.
#include "app/batch.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace veldmark {
namespace {

constexpr int maxJobs = 256;

// A worker's stack: its deepest calls, a reader's and the C library's number formatting, take
// a few KiB; the rest is margin, for builds that check memory too.
constexpr size_t workerStack = 256 * 1024;

// The files this run itself writes while it reads (the report, a console stream that is a
// file): a path that reaches one of them, by whatever name, must be read at its turn. The
// file number alone decides: an overlay shows the same file under another device number
// through its upper layer, and a chance match only makes a path wait for its turn.
struct OwnFiles {
  std::vector<FileIdentity> ids;
  bool mayHold(const FileIdentity& id) const {
    for (const FileIdentity& own : ids)
      if (own.file == id.file) return true;
    return false;
  }
};

// What a worker leaves to the driver, to be done at the path's turn.
enum class Defer {
  No,
  ToItsTurn,       // after every earlier block is out
  ToItsTurnAlone,  // the same, with no worker left running
};

// The memory that outcomes read ahead may hold between them, shared by every worker.
class SharedAllowance {
 public:
  explicit SharedAllowance(uint64_t bytes) : left_(bytes) {}
  bool take(uint64_t bytes) {
    uint64_t left = left_.load();
    do {
      if (bytes > left) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return true;
  }
  void giveBack(uint64_t bytes) { left_.fetch_add(bytes); }

 private:
  std::atomic<uint64_t> left_;
};

// One file's share of the shared allowance: what it took, and whether it was refused.
class FileAllowance : public MemoryAllowance {
 public:
  explicit FileAllowance(SharedAllowance& shared) : shared_(shared) {}
  bool take(uint64_t bytes) override {
    if (!lend(bytes)) {
      refused_ = true;
      return false;
    }
    return true;
  }
  bool lend(uint64_t bytes) override {
    if (!shared_.take(bytes)) return false;
    taken_ += bytes;
    return true;
  }
  uint64_t taken() const { return taken_; }
  bool refused() const { return refused_; }

 private:
  SharedAllowance& shared_;
  uint64_t taken_ = 0;
  bool refused_ = false;
};

// The reader's result, or the file's error when memory ran out while it read.
tiffTags readGuarded(InputFile& file, const std::string& path) {
  try {
    return extractMetadata(path, file);
  } catch (const std::bad_alloc&) {
    return failTags("read " + path + ": " +
                    std::make_error_code(std::errc::not_enough_memory).message());
  }
}

// From path `from` to the end, each path read only after the previous block is out.
void examineInOrder(const std::vector<std::string>& paths, size_t from,
                    const EmitOutcome& emit) {
  for (size_t i = from; i < paths.size(); ++i) emit(i, examinePath(paths[i]));
}

// The outcome of a file already open, read as one at a time reads it.
PathOutcome examineOpened(const std::string& path, InputFile& file) {
  PathOutcome result;
  result.found = true;
  file.drawFrom(nullptr);
  result.meta = readGuarded(file, path);
  return result;
}

// A worker's read of a path ahead of its turn. Whatever that read could settle otherwise than
// one file at a time would is left undone (*defer set); *taken is what the outcome holds of
// the shared allowance. A file with a whole outcome is left in *keep, for the worker to close
// once the outcome is out: on network storage a close is a round trip of its own. So is one
// that may be a file this run writes: read at its turn from there, it costs the driver no
// lookup and no open, and on a share whose file numbers are small a chance match is common
// (opening a regular file changes nothing that its turn could see).
PathOutcome examineAhead(const std::string& path, const OwnFiles& own, SharedAllowance& shared,
                         Defer* defer, uint64_t* taken, std::unique_ptr<InputFile>* keep) {
  PathOutcome result;
  const FileReader reader = readerFor(path);
  FileIdentity id;
  std::unique_ptr<InputFile> file;
  const AheadLook look = lookAhead(path, &id, reader ? &file : nullptr);
  if (look == AheadLook::Alone) {
    *defer = Defer::ToItsTurnAlone;
    return result;
  }
  if (look != AheadLook::Regular || own.mayHold(id)) {
    *defer = Defer::ToItsTurn;
    *keep = std::move(file);
    return result;
  }
  result.found = true;
  if (!reader) {
    result.meta = failTags(errUnsupported);
    return result;
  }
  FileAllowance allowance(shared);
  file->drawFrom(&allowance);
  bool ranShort = false;
  try {
    result.meta = extractMetadata(path, *file);
  } catch (const std::bad_alloc&) {
    ranShort = true;  // with other files in flight; at its turn it gets what it would alone
  }
  if (ranShort || allowance.refused()) {
    shared.giveBack(allowance.taken());
    *defer = Defer::ToItsTurn;
    return PathOutcome();
  }
  file->drawFrom(nullptr);
  *taken = allowance.taken();
  *keep = std::move(file);
  return result;
}

// The state that the driver's thread and the workers share. Paths are handed out in order;
// path i is read only once i < emitted + window, so at most `window` outcomes wait. The
// window is twice the files in flight: a file that needs a few more round trips than the
// rest holds its block back, and with a window of `jobs` alone the workers that finished
// the files after it would sit idle until it is out.
//
// On a warm cache a file costs a few microseconds, as little as putting a thread to sleep and
// waking it, and a second thread only adds to the work: so the driver reads the files itself,
// one at a time, until one takes long enough (`slowFile`) to show that the time goes in
// waiting, not in work. Only the first file is read by a worker from the start (one thread
// started and ended, where the files answer at once), since on slow storage the round trips
// of a whole file read alone would cost more than the rest of the batch in flight. Then one
// worker starts, and each time the driver has slept a while in all waiting for outcomes, as
// many again as run already, so that where every operation is a round trip the number in
// flight reaches `jobs` within a few of them, while a warm cache that only hiccuped gets one
// worker. A worker takes the next path as soon as a slot is free;
// the common path takes no lock: a worker claims a path with one atomic step and publishes its
// outcome with another, and a thread sleeps only when it truly has to wait.
class InFlight {
 public:
  InFlight(const std::vector<std::string>& paths, size_t jobs, OwnFiles own, uint64_t memory)
      : paths_(paths), jobs_(jobs), window_(2 * jobs), own_(std::move(own)), shared_(memory),
        slots_(new Slot[2 * jobs]) {}

  // Also on the way out of an emit that threw: no worker may outlive the state it uses.
  ~InFlight() { stopWorkers(); }

  // Emits every outcome in order on the calling thread. The first file is read by a worker
  // while this thread waits for it, so that where it is slow more files go in flight a few
  // hundred microseconds into the run rather than after that whole file; where it answers at
  // once, the worker ends and the run goes on one file at a time.
  void drive(const EmitOutcome& emit, std::chrono::microseconds slowFile) {
    slowFile_ = slowFile;
    size_t i = inFlight(0, emit, slowFile);
    while (i < paths_.size()) {
      const bool slow = slowAtItsTurn_;
      slowAtItsTurn_ = false;
      if (!slow) i = oneAtATime(i, emit, slowFile);
      if (i < paths_.size()) i = inFlight(i, emit, std::chrono::microseconds(0));
    }
  }

 private:
  // From path i, one file at a time until one was slow. Returns the next path.
  size_t oneAtATime(size_t i, const EmitOutcome& emit, std::chrono::microseconds slowFile) {
    bool slow = slowFile.count() <= 0;
    while (i < paths_.size() && !slow) {
      const auto start = std::chrono::steady_clock::now();
      PathOutcome outcome = examinePath(paths_[i]);
      slow = std::chrono::steady_clock::now() - start >= slowFile;
      emit(i++, std::move(outcome));
    }
    return i;
  }

  // From path i, files in flight, up to the end or up to a path that must be read with no
  // worker running: that one is read after every worker has ended, and the next path is
  // returned. When path i's outcome comes within `fastFirst`, the workers end after it and
  // the path after it is returned.
  size_t inFlight(size_t i, const EmitOutcome& emit, std::chrono::microseconds fastFirst) {
    const auto start = std::chrono::steady_clock::now();
    bool first = fastFirst.count() > 0;
    size_t quickInARow = 0;
    // No worker runs now, so the workers start from these values.
    next_.store(i);
    emitted_.store(i);
    stop_.store(false);
    asleepSinceGrowth_ = std::chrono::microseconds(0);
    for (size_t k = 0; k < window_; ++k) {
      slots_[k].ready.store(false);
      slots_[k].defer = Defer::No;
      slots_[k].taken = 0;
      slots_[k].outcome.reset();
    }
    if (!startWorkers(1)) {
      examineInOrder(paths_, i, emit);
      return paths_.size();
    }
    for (; i < paths_.size(); ++i) {
      Slot& slot = slots_[i % window_];
      if (!slot.ready.load(std::memory_order_acquire)) waitFor(i);
      if (slot.defer == Defer::ToItsTurnAlone) {
        // What the workers read ahead, regular files alone, is dropped and read again later:
        // this is rare, and the slots and the count of paths handed out start afresh.
        stopWorkers();
        emit(i, examinePath(paths_[i]));
        return i + 1;
      }
      if (slot.defer == Defer::ToItsTurn) slot.outcome = atItsTurn(i, slot);
      // Files that a worker read in less than `slowFile` each, one after another: the storage
      // answers at once after all (a file was slow only because the machine was busy), and
      // one at a time costs less there.
      quickInARow = slot.defer == Defer::No && slot.quick ? quickInARow + 1 : 0;
      // A quick file says the storage answers at once: the sleeps before it showed a busy
      // machine, not round trips, and must not add threads that would only share its cores.
      if (slot.quick) asleepSinceGrowth_ = std::chrono::microseconds(0);
      const bool backToOne = (first && std::chrono::steady_clock::now() - start < fastFirst) ||
                             quickInARow >= quickBeforeOneAtATime;
      first = false;
      emit(i, std::move(*slot.outcome));
      empty(slot);
      // The slot is free again only now, after its block is out, so that a run that is
      // killed has every block before the first unfinished path.
      emitted_.store(i + 1);
      if (slot.roomWaiters.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.room.notify_all();
      }
      if (backToOne) {
        // What the workers finished meanwhile is what one at a time would find, read a moment
        // earlier: it goes out before the run goes on alone, so that no file is read twice.
        // A path left to its turn is read now, as one at a time would, and the rest goes on.
        endWorkers();
        while (i + 1 < paths_.size()) {
          Slot& next = slots_[(i + 1) % window_];
          if (!next.ready.load(std::memory_order_acquire) ||
              next.defer == Defer::ToItsTurnAlone)
            break;
          ++i;
          if (next.defer == Defer::ToItsTurn) {
            // A slow one says the storage is slow after all: files go in flight again next.
            const auto read = std::chrono::steady_clock::now();
            next.outcome = atItsTurn(i, next);
            if (std::chrono::steady_clock::now() - read >= slowFile_) slowAtItsTurn_ = true;
          }
          emit(i, std::move(*next.outcome));
          empty(next);
        }
        stopWorkers();
        return i + 1;
      }
    }
    return i;
  }

  // Ends every worker: each finishes the path it is reading, if any (a regular file, so
  // never one that waits for someone else), or the one it took if that has room, and takes
  // no other.
  void endWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
      for (size_t k = 0; k < window_; ++k) slots_[k].room.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Ends every worker, and empties the slots: outcomes left there give their memory back.
  void stopWorkers() {
    endWorkers();
    for (size_t k = 0; k < window_; ++k) {
      shared_.giveBack(slots_[k].taken);
      slots_[k].taken = 0;
      slots_[k].outcome.reset();
      slots_[k].opened.reset();
    }
  }

  struct Slot {
    std::atomic<bool> ready{false};
    // Workers that wait for this slot to be emitted and freed, for the path `window` further on.
    // Mostly one; a second can come while the first, already woken, has yet to leave.
    std::atomic<int> roomWaiters{0};
    std::condition_variable room;
    Defer defer = Defer::No;  // what the worker left to the driver
    bool quick = false;       // the worker read it in less than slowFile_
    uint64_t taken = 0;       // what the outcome holds of the shared allowance
    // Reset, not assigned, once emitted: a string assigned a short one keeps its capacity,
    // and every slot would go on holding the longest text it ever had.
    std::optional<PathOutcome> outcome;
    // The file a worker opened for an outcome left to the path's turn; closed by the worker
    // that takes the slot next, so that the close costs the driver no round trip.
    std::unique_ptr<InputFile> opened;
  };

  // Path i's outcome, read by the driver at its turn, from the file the worker opened if any.
  PathOutcome atItsTurn(size_t i, Slot& slot) {
    return slot.opened ? examineOpened(paths_[i], *slot.opened) : examinePath(paths_[i]);
  }

  // A slot whose block is out: its outcome gone, its memory given back, ready for a path
  // `window` further on.
  void empty(Slot& slot) {
    slot.outcome.reset();
    shared_.giveBack(slot.taken);
    slot.taken = 0;
    slot.ready.store(false, std::memory_order_relaxed);
  }

  static constexpr size_t noIndex = ~size_t{0};
  // How long the driver waits for one outcome before it puts more files in flight.
  static constexpr std::chrono::microseconds rampInterval = slowFileDefault;
  static constexpr std::chrono::microseconds spinTime{50};
  // Files read quickly in a row after which the run goes back to one at a time.
  static constexpr size_t quickBeforeOneAtATime = 16;

  void work() {
    while (!stop_.load()) {
      const size_t i = next_.fetch_add(1);
      if (i >= paths_.size()) return;
      if (i >= emitted_.load() + window_ && !waitForRoom(i)) return;
      Slot& slot = slots_[i % window_];
      slot.opened.reset();  // from the path `window` before, which is out
      Defer defer = Defer::No;
      uint64_t taken = 0;
      std::unique_ptr<InputFile> file;
      const auto start = std::chrono::steady_clock::now();
      try {
        slot.outcome = examineAhead(paths_[i], own_, shared_, &defer, &taken, &file);
      } catch (const std::bad_alloc&) {
        slot.outcome.reset();
        defer = Defer::ToItsTurn;
      }
      slot.defer = defer;
      slot.quick = std::chrono::steady_clock::now() - start < slowFile_;
      slot.taken = taken;
      if (defer != Defer::No) slot.opened = std::move(file);
      slot.ready.store(true);
      if (driverWaitsFor_.load() == i) {
        std::lock_guard<std::mutex> lock(mutex_);
        driverWake_.notify_one();
      }
      file.reset();
    }
  }

  // Path i has no free slot yet: the worker sleeps until the block that frees it is out.
  // False when the workers are being stopped before it has one.
  bool waitForRoom(size_t i) {
    Slot& slot = slots_[i % window_];
    std::unique_lock<std::mutex> lock(mutex_);
    slot.roomWaiters.fetch_add(1);
    while (emitted_.load() + window_ <= i && !stop_.load()) slot.room.wait(lock);
    slot.roomWaiters.fetch_sub(1);
    // A path that has room is read even when the workers are being ended: a later path may
    // have found room sooner and been read, and the outcomes that go out when the run goes
    // back to one at a time must have no gap before it, or it would be read twice.
    return emitted_.load() + window_ > i;
  }

  // The driver waits for path i's outcome: first briefly awake, since on a warm cache the
  // outcome is a few microseconds away and sleeping costs as much; then asleep, putting more
  // files in flight each time a wait runs long.
  void waitFor(size_t i) {
    Slot& slot = slots_[i % window_];
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < spinTime) {
      if (slot.ready.load()) return;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    driverWaitsFor_.store(i);
    while (!slot.ready.load()) {
      // With nothing left to put in flight, a wait on a slow file must cost nothing: no timed
      // wake-ups, no thread start tried again and again.
      if (canGrow_ && threads_.size() < jobs_ && next_.load() < paths_.size()) {
        // The time asleep adds up over the waits, not within one: where every operation is a
        // round trip, the outcomes of the files in flight come a little apart, each waking the
        // driver before one long wait could show that more files belong in flight.
        const auto asleep = std::chrono::steady_clock::now();
        driverWake_.wait_for(lock, rampInterval - asleepSinceGrowth_);
        asleepSinceGrowth_ += std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - asleep);
        if (asleepSinceGrowth_ >= rampInterval) {
          asleepSinceGrowth_ = std::chrono::microseconds(0);
          lock.unlock();
          canGrow_ = startWorkers(threads_.size());
          lock.lock();
        }
      } else {
        driverWake_.wait(lock);
      }
    }
    driverWaitsFor_.store(noIndex);
  }

  // Starts up to n more workers, no more than `jobs` in all and no more than paths are left.
  // False when the system gave none.
  bool startWorkers(size_t n) {
    const size_t left = paths_.size() - std::min(paths_.size(), next_.load());
    n = std::min({n, jobs_ - threads_.size(), left});
    for (size_t k = 0; k < n; ++k) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        return k > 0;  // the system gives no more threads: go on with those there are
      }
    }
    return true;
  }

  const std::vector<std::string>& paths_;
  const size_t jobs_;    // files in flight: the most workers
  const size_t window_;  // outcomes that may wait to be emitted
  const OwnFiles own_;
  SharedAllowance shared_;
  std::unique_ptr<Slot[]> slots_;  // slot i % window holds path i's outcome until it is emitted
  std::atomic<size_t> next_{0};     // the next path to hand out
  std::atomic<size_t> emitted_{0};  // the paths whose outcome is out
  std::atomic<size_t> driverWaitsFor_{noIndex};
  std::atomic<bool> stop_{false};  // the workers are to end
  std::mutex mutex_;               // only for sleeping and waking
  std::condition_variable driverWake_;
  std::vector<std::thread> threads_;  // touched by the driver's thread alone
  bool slowAtItsTurn_ = false;        // a path read at its turn while going back to one was slow
  bool canGrow_ = true;               // false once the system refused a thread; driver only
  // What the driver slept waiting for outcomes since workers were last started; driver only.
  std::chrono::microseconds asleepSinceGrowth_{0};
  std::chrono::microseconds slowFile_{0};  // set before any worker starts
};

}  // namespace

PathOutcome examinePath(const std::string& path) {
  PathOutcome result;
  const FileReader reader = readerFor(path);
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
  return examineOpened(path, *file);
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
                const EmitOutcome& emit, std::chrono::microseconds slowFile,
                uint64_t aheadMemory) {
  // One path gains nothing from a second thread, and costs its start. A worker holds two
  // descriptors at once for a moment: the look at the path and the open file.
  size_t inFlight = std::min(paths.size(), static_cast<size_t>(jobs > 1 ? jobs : 1));
  if (report && inFlight > 1)
    inFlight = static_cast<size_t>(inputFileBudget(static_cast<int>(2 * inFlight)) / 2);
  if (!report || inFlight < 2 || !canLookAhead()) return examineInOrder(paths, 0, emit);

  OwnFiles own{{*report}};
  for (ConsoleStream stream : {ConsoleStream::Out, ConsoleStream::Err}) {
    FileIdentity id;
    if (consoleIdentity(stream, &id)) own.ids.push_back(id);
  }
  setThreadStackSize(workerStack);
  InFlight run(paths, inFlight, std::move(own), aheadMemory);
  run.drive(emit, slowFile);
}

}  // namespace veldmark
