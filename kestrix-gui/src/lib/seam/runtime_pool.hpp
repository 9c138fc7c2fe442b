#pragma once
// The asynchronous runtime a shell owns: one io_context run by a small pool of
// threads. Commands and background tasks are posted to its executor.
//
// The pool is never joined at exit: relay connections end with the process,
// so the program leaves through a quick exit once its event loop has ended.
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrix::gui {

class RuntimePool {
 public:
  explicit RuntimePool(std::size_t threads = 2)
      : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  RuntimePool(const RuntimePool&) = delete;
  RuntimePool& operator=(const RuntimePool&) = delete;

  // Only reached when a shell is destroyed without ending the process (a
  // failed build): no task has run yet, so stopping and joining is quick.
  ~RuntimePool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // A second io_context of `threads` threads, made at the first call and
  // owned by this runtime (a replay plays on it: its player's strand apart
  // from its forwarders', 0.85 -> 1.0-1.4 M frames/s at "max", while the
  // commands' runtime may be a single thread).
  boost::asio::any_io_executor worker_executor(std::size_t threads = 2) {
    std::lock_guard lock(worker_mutex_);
    if (!worker_) worker_ = std::make_unique<RuntimePool>(threads);
    return worker_->executor();
  }

 private:
  std::mutex worker_mutex_;
  std::unique_ptr<RuntimePool> worker_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrix::gui
