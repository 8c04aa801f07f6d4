// Files in flight: paths read ahead on reader threads, outcomes emitted in order.
//
// Invariants (all state under mu_; the design, and why: doc/design.md, "Files in flight"):
// 1. Paths are handed out in order, only while readers are wanted, and only up to 2 x the
//    readers wanted past the last block out. Path p's slot (p % slots) is its reader's until
//    `ready`, then the writer's until p is emitted.
// 2. The writer waits only for a path a reader holds or an idle reader is about to take; it
//    reads an untaken path itself. So no block waits for a later file, but by rule 4.
// 3. Readers hand back plain records; their files are their own, closed by them.
// 4. A path read alone is read once every reader has ended; what they read stays.
// 5. Every byte a file read ahead allocates is taken from the allowance first; only the head
//    (the path emitted next) may pass the limit, so it never waits for memory.
#include "app/in_flight.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace veldmark {
namespace {

using Clock = std::chrono::steady_clock;

Micros since(Clock::time_point start) {
  return std::chrono::duration_cast<Micros>(Clock::now() - start);
}

struct Read {
  Ahead found = Ahead::Read;
  PathOutcome outcome;
  uint64_t held = 0;  // of the allowance, until emitted
  Micros took{0};
};

struct Slot {
  std::atomic<bool> ready{false};
  Read read;
};

class Engine {
 public:
  Engine(const std::vector<std::string>& paths, size_t jobs, std::vector<FileIdentity> own,
         uint64_t memory, PacingSettings settings)
      : paths_(paths), own_(std::move(own)), limit_(memory), pacing_(jobs, settings),
        slotCount_(2 * jobs), slots_(new Slot[2 * jobs]) {}
  ~Engine() { endReaders(); }  // also when an emit threw: no reader outlives the engine

  void run(const EmitOutcome& emit) {
    for (size_t i = 0; i < paths_.size(); ++i) {
      emit(i, outcomeAt(i));
      std::lock_guard<std::mutex> lock(mu_);
      Slot& s = slot(i);
      used_ -= s.read.held;
      // Its texts freed: a string assigned an empty one would keep its capacity.
      (void)std::exchange(s.read, Read());
      s.ready.store(false, std::memory_order_relaxed);
      emitted_ = i + 1;
      // One more path has room, and the head has moved: a reader waiting for memory may be it.
      if (memoryWaiters_ > 0) {
        readerWake_.notify_all();
      } else if (idle_ > 0) {
        readerWake_.notify_one();
      }
    }
  }

  // Called by a reader of path i before its file allocates `bytes` (rule 5).
  bool take(size_t i, uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    ++memoryWaiters_;
    while (!stop_ && i != emitted_ && used_ + bytes > limit_) readerWake_.wait(lock);
    --memoryWaiters_;
    if (stop_) return false;
    used_ += bytes;
    return true;
  }

 private:
  struct Reader {
    std::thread thread;
    bool ended = false;  // out of work(): joining it waits for nothing
  };

  Slot& slot(size_t i) { return slots_[i % slotCount_]; }

  // Path i's outcome at its turn.
  PathOutcome outcomeAt(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    startReaders(lock);
    if (!waitFor(i, lock)) {
      next_ = std::max(next_, i + 1);  // claimed: no reader takes it now
      joinEnded(lock);
      lock.unlock();
      return readAtItsTurn(i);
    }
    Read& read = slot(i).read;
    if (read.found == Ahead::Read) {
      pacing_.readAhead(read.took);
      return std::move(read.outcome);
    }
    lock.unlock();
    if (read.found == Ahead::Alone) endReaders();
    return readAtItsTurn(i);
  }

  // Waits until path i's slot is ready (true), or until it is the writer's to read (false):
  // no reader holds it and none is idle to take it. Spins a little before it sleeps, since on
  // a warm cache an outcome is a few microseconds away, and sleeping costs as much.
  bool waitFor(size_t i, std::unique_lock<std::mutex>& lock) {
    Slot& s = slot(i);
    if (i >= next_ && idle_ == 0) return false;
    lock.unlock();
    for (const auto spun = Clock::now(); since(spun) < pacing_.settings().spin;)
      if (s.ready.load(std::memory_order_acquire)) break;
    lock.lock();
    while (!s.ready.load(std::memory_order_relaxed)) {
      if (i >= next_ && idle_ == 0) break;
      const Micros wake = pacing_.nextWake();
      if (wake.count() <= 0) {
        writerWake_.wait(lock);
        continue;
      }
      const auto asleep = Clock::now();
      writerWake_.wait_for(lock, wake);
      pacing_.slept(since(asleep));
      startReaders(lock);
    }
    return s.ready.load(std::memory_order_relaxed);
  }

  PathOutcome readAtItsTurn(size_t i) {
    const auto start = Clock::now();
    PathOutcome o = examinePath(paths_[i]);
    pacing_.readAtItsTurn(since(start));
    return o;
  }

  // Readers out of work() hold their stacks until joined; joining them waits for nothing.
  void joinEnded(std::unique_lock<std::mutex>& lock) {
    if (ended_ == 0) return;
    ended_ = 0;
    std::vector<std::unique_ptr<Reader>> gone;
    for (auto& r : readers_)
      if (r->ended) gone.push_back(std::move(r));
    readers_.erase(std::remove(readers_.begin(), readers_.end(), nullptr), readers_.end());
    lock.unlock();
    for (auto& r : gone) r->thread.join();
    lock.lock();
  }

  // Starts readers up to the number wanted, while paths are left and the system gives threads.
  void startReaders(std::unique_lock<std::mutex>& lock) {
    if (wanted_ != pacing_.readers()) readerWake_.notify_all();  // more room, or fewer readers
    wanted_ = pacing_.readers();
    joinEnded(lock);
    while (canStart_ && live_ < wanted_ && next_ < paths_.size()) {
      ++live_;
      ++idle_;
      lock.unlock();
      try {
        auto r = std::make_unique<Reader>();
        r->thread = std::thread([this, me = r.get()] { work(me); });
        readers_.push_back(std::move(r));  // the writer's alone: readers never touch it
      } catch (const std::system_error&) {
        canStart_ = false;  // go on with the readers there are, or one at a time
      }
      lock.lock();
      if (!canStart_) {
        --live_;
        --idle_;
      }
    }
  }

  // Ends every reader, each after the path it holds; the writer's thread alone.
  void endReaders() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      readerWake_.notify_all();
    }
    for (auto& r : readers_) r->thread.join();
    readers_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
    ended_ = 0;
  }

  void work(Reader* me) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ && live_ <= wanted_ && next_ < paths_.size()) {
      if (next_ >= emitted_ + 2 * wanted_) {
        readerWake_.wait(lock);
        continue;
      }
      const size_t i = next_++;
      --idle_;
      lock.unlock();
      std::unique_ptr<InputFile> file;
      uint64_t taken = 0;
      Read read = readAhead(i, &file, &taken);
      lock.lock();
      used_ = used_ - taken + read.held;  // what the file held while read, for what it keeps
      if (taken > read.held && memoryWaiters_ > 0) readerWake_.notify_all();
      Slot& s = slot(i);
      s.read = std::move(read);
      s.ready.store(true, std::memory_order_release);
      writerWake_.notify_one();
      ++idle_;
      // A close is a round trip of its own on a share: the outcome goes out first.
      lock.unlock();
      file.reset();
      lock.lock();
    }
    --live_;
    --idle_;
    me->ended = true;
    ++ended_;
    writerWake_.notify_one();  // the writer may read the path it waits for itself now
  }

  // One file's draw on the allowance (rule 5).
  struct Share : MemoryAllowance {
    Share(Engine& engine, size_t path) : engine(engine), path(path) {}
    bool take(uint64_t bytes) override {
      gaveUp = !engine.take(path, bytes);
      taken += gaveUp ? 0 : bytes;
      return !gaveUp;
    }
    Engine& engine;
    const size_t path;
    uint64_t taken = 0;
    bool gaveUp = false;  // the run is ending: the outcome is not whole
  };

  // A reader's read of path i ahead of its turn; *file is left to the reader to close, and
  // *taken is what the file took of the allowance while it was read.
  Read readAhead(size_t i, std::unique_ptr<InputFile>* file, uint64_t* taken) {
    Share share(*this, i);
    const auto start = Clock::now();
    Read read;
    read.found = examineAhead(paths_[i], own_, share, &read.outcome, file);
    if (share.gaveUp) {
      read = Read();
      read.found = Ahead::AtItsTurn;
    }
    read.held = bytesHeld(read.outcome);
    read.took = since(start);
    *taken = share.taken;
    return read;
  }

  const std::vector<std::string>& paths_;
  const std::vector<FileIdentity> own_;
  const uint64_t limit_;
  Pacing pacing_;  // the writer's
  const size_t slotCount_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::unique_ptr<Reader>> readers_;  // the writer's
  bool canStart_ = true;                          // the writer's
  std::mutex mu_;
  std::condition_variable writerWake_, readerWake_;
  size_t next_ = 0;     // the next path to hand out
  size_t emitted_ = 0;  // the paths whose blocks are out
  size_t wanted_ = 0;   // readers wanted
  size_t live_ = 0, idle_ = 0, memoryWaiters_ = 0, ended_ = 0;
  uint64_t used_ = 0;  // of the allowance
  bool stop_ = false;  // readers are to end
};

}  // namespace

void examineInFlight(const std::vector<std::string>& paths, size_t jobs,
                     std::vector<FileIdentity> own, uint64_t memory, PacingSettings pacing,
                     const EmitOutcome& emit) {
  Engine(paths, jobs, std::move(own), memory, pacing).run(emit);
}

}  // namespace veldmark
