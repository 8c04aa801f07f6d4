// When to read files ahead and how many at once.
#include "app/pacing.h"

#include <algorithm>

namespace veldmark {

Pacing::Pacing(size_t jobs, PacingSettings settings)
    : jobs_(jobs), settings_(settings), readers_(jobs > 1 ? 1 : 0) {}

void Pacing::readAhead(Micros took) {
  const bool quick = took < settings_.slowFile;
  if (first_) {
    first_ = false;
    if (quick) readers_ = 0;  // storage that answers at once gains nothing from threads
    return;
  }
  if (!quick) {
    quick_ = 0;
    return;
  }
  // A quick file says the sleeps before it showed a busy machine, not round trips: they must
  // not add threads that would only share its cores.
  asleep_ = Micros(0);
  if (++quick_ >= settings_.quickInARow) {
    quick_ = 0;
    readers_ = 0;
  }
}

void Pacing::readAtItsTurn(Micros took) {
  if (jobs_ < 2) return;
  if (took < settings_.slowFile) {
    slow_ = 0;
    return;
  }
  first_ = false;
  quick_ = 0;
  // One slow file among quick ones is mostly a thread that lost its core for a moment (a
  // busy or virtual machine), which threads would only share; storage that makes a file wait
  // makes the next one wait too.
  if (readers_ == 0 && ++slow_ >= settings_.slowInARow) {
    slow_ = 0;
    readers_ = 1;
    asleep_ = Micros(0);
  }
}

void Pacing::slept(Micros slept) {
  if (readers_ == 0 || readers_ >= jobs_) return;
  // Added up over the waits, not within one: where every operation is a round trip, the
  // outcomes of the files in flight come a little apart, each ending one wait too soon.
  asleep_ += slept;
  if (asleep_ >= settings_.rampWait) {
    asleep_ = Micros(0);
    readers_ = std::min(jobs_, 2 * readers_);
  }
}

Micros Pacing::nextWake() const {
  if (readers_ == 0 || readers_ >= jobs_) return Micros(0);
  return settings_.rampWait - asleep_;
}

}  // namespace veldmark
