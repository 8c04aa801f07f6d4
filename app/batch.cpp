// The loop over the paths, one at a time or with several files in flight.
//
// Invariants of the files in flight (every field under mu_; doc/design.md says why):
// 1. Paths are handed out in order; path p's slot is p % slots, written only by its reader,
//    until `ready`, and then only by the writer, until it is emitted.
// 2. A reader takes the next path only while readers are wanted and it lies within 2 x the
//    readers wanted past the last block written; at most `slots` outcomes wait.
// 3. The writer waits only for a path a reader holds, or one an idle reader is about to take:
//    it reads an untaken path itself. So no block waits for a later file, but for rule 5.
// 4. Readers return plain records; a reader's files are its own and closed by it.
// 5. A path read alone waits until no reader is left; what they read stays in its slot.
// 6. A reader takes every byte its file allocates from the allowance first; only the file at
//    the head (the next to be emitted) may pass the limit, so the head never waits for memory.
#include "app/batch.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace veldmark {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int maxJobs = 256;
// A reader's deepest calls, a reader's and the C library's number formatting, take a few KiB;
// the rest is margin, for builds that check memory too.
constexpr size_t readerStack = 256 * 1024;

Micros since(Clock::time_point start) {
  return std::chrono::duration_cast<Micros>(Clock::now() - start);
}

// The reader's record, or the file's error when memory ran out while it read.
tiffTags readGuarded(FileReader reader, InputFile& file, const std::string& path) {
  try {
    return reader(file);
  } catch (const std::bad_alloc&) {
    return failTags("read " + path + ": " +
                    std::make_error_code(std::errc::not_enough_memory).message());
  }
}

// The heap bytes an outcome holds.
uint64_t bytesOf(const PathOutcome& o) {
  const tiffTags& t = o.meta;
  return t.ModelTiePoint.capacity() + t.PixelScale.capacity() + t.ImageWidth.capacity() +
         t.ImageHeight.capacity() + t.Err.capacity();
}

// What a reader found: an outcome, or a path the writer must read at its turn (a FIFO, a
// device, a file this run writes, a read that ran short of memory), alone or not.
enum class Found { Outcome, AtItsTurn, Alone };

struct Read {
  Found found = Found::Outcome;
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
      s.read = Read();  // emptied, not assigned over: a string keeps its capacity
      s.ready.store(false, std::memory_order_relaxed);
      emitted_ = i + 1;
      if (idle_ + memoryWaiters_ > 0) readerWake_.notify_all();
    }
  }

  // Called by a reader of path i before its file allocates `bytes` (rule 6).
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
    if (read.found == Found::Outcome) {
      pacing_.readAhead(read.took);
      return std::move(read.outcome);
    }
    lock.unlock();
    if (read.found == Found::Alone) endReaders();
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
    writerWaitsFor_ = i;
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
    writerWaitsFor_ = noPath;
    return s.ready.load(std::memory_order_relaxed);
  }

  PathOutcome readAtItsTurn(size_t i) {
    const auto start = Clock::now();
    PathOutcome o = examinePath(paths_[i]);
    pacing_.readAtItsTurn(since(start));
    return o;
  }

  // Starts readers up to the number wanted, while paths are left and the system gives threads.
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
      Read read = readAhead(i, &file);
      lock.lock();
      Slot& s = slot(i);
      s.read = std::move(read);
      s.ready.store(true, std::memory_order_release);
      if (writerWaitsFor_ == i) writerWake_.notify_one();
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
    if (writerWaitsFor_ != noPath) writerWake_.notify_one();  // the writer may read it now
  }

  // One file's draw on the allowance (rule 6).
  class Share : public MemoryAllowance {
   public:
    Share(Engine& engine, size_t path) : engine_(engine), path_(path) {}
    bool take(uint64_t bytes) override {
      if (!engine_.take(path_, bytes)) return gaveUp = true, false;
      taken += bytes;
      return true;
    }
    uint64_t taken = 0;
    bool gaveUp = false;  // the run is ending: the outcome is not whole

   private:
    Engine& engine_;
    const size_t path_;
  };

  // A reader's read of path i ahead of its turn. Whatever it could settle otherwise than one
  // file at a time would is left to the path's turn; *file is left to the reader to close.
  Read readAhead(size_t i, std::unique_ptr<InputFile>* file) {
    Share share(*this, i);
    const auto start = Clock::now();
    Read read;
    bool ranShort = false;
    try {
      readAheadInto(paths_[i], share, &read, file);
    } catch (const std::bad_alloc&) {
      ranShort = true;  // with other files in flight; at its turn it gets what it would alone
    }
    if ((ranShort || share.gaveUp) && read.found == Found::Outcome) {
      read.found = Found::AtItsTurn;
      read.outcome = PathOutcome();
    }
    read.held = bytesOf(read.outcome);
    read.took = since(start);
    std::lock_guard<std::mutex> lock(mu_);
    used_ = used_ - share.taken + read.held;
    if (share.taken > read.held && memoryWaiters_ > 0) readerWake_.notify_all();
    return read;
  }

  void readAheadInto(const std::string& path, Share& share, Read* read,
                     std::unique_ptr<InputFile>* file) {
    const FileReader reader = readerFor(path);
    FileIdentity id;
    const AheadLook look = lookAhead(path, &id, reader ? file : nullptr);
    if (look != AheadLook::Regular || isOwn(id)) {
      read->found = look == AheadLook::Alone ? Found::Alone : Found::AtItsTurn;
      return;
    }
    read->outcome.found = true;
    if (!reader) {
      read->outcome.meta = failTags(errUnsupported);
      return;
    }
    (*file)->drawFrom(&share);
    read->outcome.meta = reader(**file);
    (*file)->drawFrom(nullptr);
  }

  // A file this run writes while it reads (the report, a console stream's file) must be read
  // at its turn. The file number alone decides: an overlay shows the same file under another
  // device number, and a chance match only sends a path to its turn.
  bool isOwn(const FileIdentity& id) const {
    return std::any_of(own_.begin(), own_.end(),
                       [&](const FileIdentity& o) { return o.file == id.file; });
  }

  static constexpr size_t noPath = ~size_t{0};
  const std::vector<std::string>& paths_;
  const std::vector<FileIdentity> own_;
  const uint64_t limit_;
  Pacing pacing_;  // the writer's
  const size_t slotCount_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::unique_ptr<Reader>> readers_;  // the writer's
  bool canStart_ = true;              // the writer's
  std::mutex mu_;
  std::condition_variable writerWake_, readerWake_;
  size_t next_ = 0;     // the next path to hand out
  size_t emitted_ = 0;  // the paths whose blocks are out
  size_t wanted_ = 0;   // readers wanted
  size_t live_ = 0, idle_ = 0, memoryWaiters_ = 0, ended_ = 0;
  size_t writerWaitsFor_ = noPath;
  uint64_t used_ = 0;  // of the allowance
  bool stop_ = false;  // readers are to end
};

}  // namespace

PathOutcome examinePath(const std::string& path) {
  PathOutcome result;
  const FileReader reader = readerFor(path);
  std::string err;
  std::unique_ptr<InputFile> file = reader ? openInputFile(path, &err) : nullptr;
  if (!file) {
    result.found = pathExists(path);
    if (result.found) result.meta = failTags(reader ? std::move(err) : errUnsupported);
    return result;
  }
  result.found = true;
  result.meta = readGuarded(reader, *file, path);
  return result;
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
                const EmitOutcome& emit, PacingSettings pacing, uint64_t aheadMemory) {
  // One path gains nothing from a second thread, and costs its start. A reader holds two
  // descriptors at once for a moment: the look at the path and the open file.
  size_t inFlight = std::min(paths.size(), static_cast<size_t>(jobs > 1 ? jobs : 1));
  if (report && inFlight > 1)
    inFlight = static_cast<size_t>(inputFileBudget(static_cast<int>(2 * inFlight)) / 2);
  if (!report || inFlight < 2 || !canLookAhead()) {
    for (size_t i = 0; i < paths.size(); ++i) emit(i, examinePath(paths[i]));
    return;
  }
  std::vector<FileIdentity> own{*report};
  for (ConsoleStream stream : {ConsoleStream::Out, ConsoleStream::Err}) {
    FileIdentity id;
    if (consoleIdentity(stream, &id)) own.push_back(id);
  }
  setThreadStackSize(readerStack);
  Engine(paths, inFlight, std::move(own), aheadMemory, pacing).run(emit);
}

}  // namespace veldmark
