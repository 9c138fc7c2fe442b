// The window shell under a burst of events: trade events at a fixed rate into
// the real GTK/WebKit shell showing the real page, with the real backend
// answering the page's commands. Prints, each second, the events emitted and
// delivered, the calls into the page, the queue, the main loop's worst
// lateness (a 10 ms timer), the worst round trip of a window request from
// another thread, and the resident memory of this process and of the page's
// web process. Then how long the queue took to drain after the burst.
//
//   shell_event_burst [events per second = 1000] [seconds = 10]
// Needs a display; for example under Xvfb:
//   Xvfb :7 & DISPLAY=:7 dbus-run-session -- build/bench/shell_event_burst
#include <glib.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "gtk_shell.hpp"
#include "log.hpp"
#include "settings.hpp"

using namespace std::chrono;
using namespace kestrix;
using namespace kestrix::gui;

namespace {

long rss_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Resident memory of every WebKit web process descending from this process.
long web_process_rss_kib() {
  std::map<long, long> parent;
  std::map<long, std::string> name;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const long pid = std::strtol(e->d_name, nullptr, 10);
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      name[pid] = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 2));
      char state;
      long ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  const long self = getpid();
  long total = 0;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (long p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == self) {
        total += rss_kib(std::to_string(pid));
        break;
      }
    }
  }
  return total;
}

struct Window {
  std::mutex mutex;
  long loop_lateness_us = 0;  // worst in the current second
  long title_round_trip_us = 0;
  void reset() {
    std::lock_guard lock(mutex);
    loop_lateness_us = 0;
    title_round_trip_us = 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  log::init();

  auto state = make_app_state(merge_startup(Args{}, SavedSettings{}));
  std::weak_ptr<Shell> weak_shell;
  Window window;

  ShellConfig config;
  config.route = [&](const std::string& name, const nlohmann::json& args,
                     std::function<void(CommandReply)> done) {
    invoke_command(state, weak_shell.lock(), name, args, std::move(done));
  };
  config.setup = [&](const std::shared_ptr<Shell>& shell) {
    weak_shell = shell;
    // The main loop's lateness: a 10 ms timer that notes how late it runs.
    static gint64 expected = 0;
    expected = g_get_monotonic_time() + 10'000;
    g_timeout_add(10, [](gpointer data) -> gboolean {
      auto* w = static_cast<Window*>(data);
      const gint64 now = g_get_monotonic_time();
      std::lock_guard lock(w->mutex);
      w->loop_lateness_us = std::max<long>(w->loop_lateness_us, static_cast<long>(now - expected));
      expected = now + 10'000;
      return G_SOURCE_CONTINUE;
    }, &window);
  };

  ShellBuild built = build_gtk_shell(std::move(config));
  if (!built) {
    std::fprintf(stderr, "cannot build the window: %s\n", built.error().c_str());
    return 1;
  }
  auto shell = *built;

  std::atomic<bool> probing{true};
  std::thread probe([&] {
    while (probing.load()) {
      const auto t0 = steady_clock::now();
      shell->set_title("Kestrix");
      const long us = duration_cast<microseconds>(steady_clock::now() - t0).count();
      {
        std::lock_guard lock(window.mutex);
        window.title_round_trip_us = std::max(window.title_round_trip_us, us);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  std::thread producer([&] {
    std::this_thread::sleep_for(4s);  // the page loads and starts listening
    std::printf("%d events/s for %d s into the window shell\n", rate, seconds);
    std::printf("%4s %9s %9s %7s %9s %10s %10s %9s %9s\n", "sec", "emitted", "delivered", "calls",
                "queue_B", "loop_ms", "title_ms", "rss_MiB", "web_MiB");
    auto report = [&](int second) {
      const EventStats s = shell->event_stats();
      long late, title;
      {
        std::lock_guard lock(window.mutex);
        late = window.loop_lateness_us;
        title = window.title_round_trip_us;
      }
      window.reset();
      std::printf("%4d %9llu %9llu %7llu %9zu %10.1f %10.1f %9.1f %9.1f\n", second,
                  static_cast<unsigned long long>(s.emitted), static_cast<unsigned long long>(s.delivered),
                  static_cast<unsigned long long>(s.deliveries), s.queued_bytes, late / 1000.0,
                  title / 1000.0, rss_kib("self") / 1024.0, web_process_rss_kib() / 1024.0);
      std::fflush(stdout);
    };
    window.reset();
    report(0);
    const auto start = steady_clock::now();
    const auto step = duration_cast<steady_clock::duration>(duration<double>(1.0 / rate));
    auto next = start;
    double price = 10.0;
    std::uint64_t n = 0;
    for (int sec = 1; sec <= seconds; ++sec) {
      const auto end = start + sec * 1s;
      while (next < end) {
        std::this_thread::sleep_until(next);
        price += (n % 7 < 3 ? -0.01 : 0.01);
        nlohmann::ordered_json t;
        t["time"] = "09:30:00";
        t["price"] = price;
        t["size"] = static_cast<int>(100 + n % 900);
        t["exchange"] = "ARCA";
        shell->emit("trade-update", std::move(t));
        ++n;
        next += step;
      }
      report(sec);
    }
    const auto burst_end = steady_clock::now();
    for (;;) {
      const EventStats s = shell->event_stats();
      if (s.delivered == s.emitted && s.queued_bytes == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    std::printf("drained %.1f ms after the burst\n",
                duration<double, std::milli>(steady_clock::now() - burst_end).count());
    std::this_thread::sleep_for(2s);
    report(seconds + 2);
    probing.store(false);
    shell->close_window();
  });

  const int status = shell->run();
  producer.join();
  probe.join();
  std::fflush(stdout);
  std::_Exit(status);
}
