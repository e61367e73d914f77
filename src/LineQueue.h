// The lines said while the run loop runs and not yet taken by the writer: a short queue packed
// into one word, so that the thread that says a line and the writer each change it with one
// compare-and-swap, and neither ever waits for the other.
#pragma once

#include <atomic>
#include <cstdint>

namespace status_line {

// A line's number in the queue, 1 to 3; 0 marks a free place.
using LineNumber = uint64_t;

class LineQueue {
 public:
  static constexpr int kCapacity = 32;

  // The queue's steps on its packed word: two bits a line, the oldest in the lowest bits.
  static constexpr int length(uint64_t queue) {
    return queue == 0 ? 0 : (64 - __builtin_clzll(queue) + 1) / 2;
  }
  // `line` joins the end; when the queue is full it takes the place of the last line waiting,
  // so that the newest level is never lost and the oldest lines keep their order.
  static constexpr uint64_t pushed(uint64_t queue, LineNumber line) {
    int places = length(queue);
    if (places == kCapacity) {
      places = kCapacity - 1;
      queue &= ~(uint64_t{3} << (2 * places));
    }
    return queue | (line << (2 * places));
  }
  static constexpr LineNumber front(uint64_t queue) { return queue & 3; }
  static constexpr uint64_t popped(uint64_t queue) { return queue >> 2; }

  void push(LineNumber line) {
    uint64_t queue = packed_.load();
    while (!packed_.compare_exchange_weak(queue, pushed(queue, line))) {
    }
  }
  // The oldest line, taken out of the queue; 0 when it is empty.
  LineNumber pop() {
    uint64_t queue = packed_.load();
    while (queue != 0 && !packed_.compare_exchange_weak(queue, popped(queue))) {
    }
    return front(queue);
  }
  bool empty() const { return packed_.load() == 0; }

 private:
  std::atomic<uint64_t> packed_{0};
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

}  // namespace status_line
