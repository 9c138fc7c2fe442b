#pragma once
// Order-flow statistics sampled once per emitted ladder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrix {

struct MetricsSample {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  uint32_t upticks = 0;
  uint32_t downticks = 0;
};

// A FIFO over one buffer allocated at construction. Index 0 is the oldest
// value. Pushing into a full queue grows it (the metrics never do: each of
// their queues is created with room for one value past its limit).
template <class T>
class RingQueue {
 public:
  explicit RingQueue(std::size_t capacity) : buffer_(capacity == 0 ? 1 : capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buffer_.size(); }
  bool empty() const { return size_ == 0; }

  const T& operator[](std::size_t i) const { return buffer_[wrap(head_ + i)]; }
  const T& front() const { return buffer_[head_]; }

  void push_back(T value) {
    if (size_ == buffer_.size()) grow();
    buffer_[wrap(head_ + size_)] = value;
    ++size_;
  }

  T pop_front() {
    T value = buffer_[head_];
    head_ = wrap(head_ + 1);
    --size_;
    return value;
  }

 private:
  std::size_t wrap(std::size_t i) const { return i >= buffer_.size() ? i - buffer_.size() : i; }

  void grow() {
    std::vector<T> bigger(buffer_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    buffer_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The rolling window: appends `value`, adds it to `sum`, and when the queue
// then holds more than `limit` values drops the oldest and subtracts it.
void push_window(RingQueue<double>& queue, double& sum, std::size_t limit, double value);

// Statistics state of one connection. Every queue has room for one value past
// its limit, so sample() never allocates.
class MetricsTracker {
 public:
  static constexpr std::size_t kPressureHistory = 20;
  static constexpr std::size_t kZScoreMinSamples = 5;
  static constexpr double kMinDeviation = 1e-9;
  static constexpr double kPressureWithoutAsks = 1.0;
  static constexpr std::size_t kWindow5 = 5;
  static constexpr std::size_t kWindow20 = 20;
  static constexpr std::size_t kWindow100 = 100;
  static constexpr double kMoveTolerance = 1e-5;
  static constexpr std::size_t kMoveHistory = 20;

  MetricsTracker();

  // One sample: bid and ask totals of the shown ladder and the book's best bid.
  MetricsSample sample(int64_t bid_total, int64_t ask_total, std::optional<double> best_bid);

  std::optional<double> last_best_bid;
  RingQueue<double> pressure_history;
  RingQueue<double> imbalance_5;
  RingQueue<double> imbalance_20;
  RingQueue<double> imbalance_100;
  RingQueue<int8_t> tick_history;
  double sum_5 = 0.0;
  double sum_20 = 0.0;
  double sum_100 = 0.0;
};

}  // namespace kestrix
