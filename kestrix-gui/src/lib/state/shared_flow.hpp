#pragma once
// The connection's FlowEngine as AppState holds it, shared by the trade and
// depth forwarders under a plain mutex: it is held for well under a
// microsecond, once a print and once a depth batch, and never across a wait
// (an AsyncMutex would cost a coroutine frame a print).
#include <mutex>
#include <utility>

#include "flow.hpp"

namespace kestrix::gui {

class SharedFlow {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(engine_);
  }

 private:
  std::mutex mutex_;
  FlowEngine engine_;
};

}  // namespace kestrix::gui
