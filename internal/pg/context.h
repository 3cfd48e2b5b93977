// Context: the deadline and cancellation that every database operation takes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/errors/errors.h"

namespace pg {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled.
  static Context Background() { return Context(); }

  // A copy of this context that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }

  // A cancellable copy; Cancel() on any copy cancels all of them.
  Context WithCancel() const {
    Context c = *this;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }
  void Cancel() const {
    if (cancelled_) cancelled_->store(true);
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  bool Cancelled() const { return cancelled_ && cancelled_->load(); }
  bool Expired() const { return Cancelled() || (deadline_ && Clock::now() >= *deadline_); }
  // Why the context has ended: "context canceled", or a time-out whose text
  // is "context deadline exceeded". Empty while it has not.
  errors::Error Err() const {
    if (Cancelled()) return errors::New("context canceled");
    if (Expired()) return errors::Make<errors::TimeoutError>(std::string(errors::kDeadlineExceeded));
    return errors::Error();
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace pg
