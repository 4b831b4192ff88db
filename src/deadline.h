// The run deadline: one point in time shared by every network request of a
// run, so that the whole run, not each request, is bounded.
#pragma once

#include <chrono>

namespace haldrin {

class Deadline {
public:
  using Clock = std::chrono::steady_clock;

  // The text of the error a request fails with when the deadline has passed.
  static constexpr const char* kExceededText = "run deadline exceeded";

  // A deadline `span` from now.
  static Deadline after(Clock::duration span) {
    return Deadline(Clock::now() + span);
  }

  explicit Deadline(Clock::time_point at) : at_(at) {}

  // Time left, never negative; zero once passed.
  std::chrono::milliseconds remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

private:
  Clock::time_point at_;
};

} // namespace haldrin
