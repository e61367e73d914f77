// The lines said and not yet taken by the writer: a ring of line numbers that one thread fills
// and one thread empties, each moving its own index, so that neither ever waits for the other
// and nothing is allocated. When it is full, the newest line takes the place of the last one
// waiting, so that the newest level is never lost and the oldest lines keep their order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace standard_output {

// `Number` is an unsigned type whose 0 marks no line.
template <typename Number, size_t Capacity>
class LineQueue {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "a power of two, 2 or more");
  static_assert(sizeof(Number) <= 4, "room beside it for the index it replaces");

 public:
  static constexpr size_t kCapacity = Capacity;

  // From the thread that says the lines. `line` is not 0.
  void push(Number line) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (isFull(tail)) {
      replacement_.store(tagged(tail, line));
      replacing_ = true;
      return;
    }
    if (replacing_) {
      // The line that took the last place, unless the writer has written it: there is room
      // again, so it goes in after the line it was to replace, and nothing is lost.
      replacing_ = false;
      if (uint64_t held = replacement_.exchange(0); held != 0) {
        append(tail++, numberIn(held));
        if (isFull(tail)) {
          replacement_.store(tagged(tail, line));
          replacing_ = true;
          return;
        }
      }
    }
    append(tail, line);
  }

  // From the writer's thread: the oldest line, taken out of the queue; 0 when it is empty.
  Number pop() {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) {
      // Said in place of the last line while the queue looked full to the thread that said it,
      // after the writer had taken that line.
      return takeReplacement(head);
    }
    Number line = slots_[head % Capacity];
    Number replaced = takeReplacement(head + 1);
    head_.store(head + 1, std::memory_order_release);
    return replaced != 0 ? replaced : line;
  }

  // From the writer's thread.
  bool empty() const {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head != tail_.load()) return false;
    uint64_t held = replacement_.load();
    return held == 0 || indexIn(held) != (head & kIndexMask);
  }

 private:
  static constexpr int kNumberBits = 8 * sizeof(Number);
  static constexpr uint64_t kIndexMask = ~uint64_t{0} >> kNumberBits;

  // A replacement names the queue's end at the time, the index after the line it replaces.
  static constexpr uint64_t tagged(uint64_t tail, Number line) {
    return (tail << kNumberBits) | line;
  }
  static constexpr uint64_t indexIn(uint64_t replacement) { return replacement >> kNumberBits; }
  static constexpr Number numberIn(uint64_t replacement) {
    return static_cast<Number>(replacement & ((uint64_t{1} << kNumberBits) - 1));
  }

  bool isFull(uint64_t tail) const {
    return tail - head_.load(std::memory_order_acquire) == Capacity;
  }
  void append(uint64_t tail, Number line) {
    slots_[tail % Capacity] = line;
    // Sequentially consistent, as the writer's sleep and the wake after a push rely on.
    tail_.store(tail + 1);
  }
  Number takeReplacement(uint64_t end) {
    uint64_t held = replacement_.load();
    while (held != 0 && indexIn(held) == (end & kIndexMask)) {
      if (replacement_.compare_exchange_weak(held, 0)) return numberIn(held);
    }
    return 0;
  }

  // Each index counts the lines that have passed it; a slot is the pusher's while it is at or
  // past the tail, and the writer's from the tail's store until the head passes it.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  // 0, or a line that takes the place of the last one waiting, with the index after that line.
  std::atomic<uint64_t> replacement_{0};
  // The pusher's own: a replacement was stored and may still be held.
  bool replacing_ = false;
  // Each written before it is read.
  Number slots_[Capacity];
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

}  // namespace standard_output
