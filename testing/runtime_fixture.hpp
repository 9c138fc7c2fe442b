#pragma once
// An io_context run by its own threads for the life of a test or benchmark,
// as the program runs its tasks.
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "channel.hpp"
#include "task_handle.hpp"
#include "wait.hpp"

namespace kestrix::test {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs a coroutine on a strand of its own to its end and returns its value
  // (or throws what it threw). `task` is an awaitable, or a function that
  // makes one: a lambda whose captures the coroutine uses must be passed as
  // the function, so that it lives as long as the coroutine.
  template <class Task>
  auto run(Task&& task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io_), std::forward<Task>(task), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return done.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The next item of `rx`, taken from a test's own thread without waiting on the
// runtime; nothing when none comes within `limit`.
template <class T>
std::optional<T> receive(Receiver<T>& rx, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<T> out;
    if (rx.try_receive(out) == RecvStatus::Item) return out;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether `task` finishes within `limit`.
inline bool wait_finished(const TaskHandle& task, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return wait_until([&] { return task.finished(); }, limit);
}

}  // namespace kestrix::test
