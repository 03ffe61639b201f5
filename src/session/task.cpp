#include "session/task.h"

#include <atomic>
#include <exception>
#include <thread>

#include "logger/logger.h"

namespace velmo::session {
namespace {
std::atomic<int> live{0};
}

void StartTask(const char* name, std::function<void()> fn) {
  live.fetch_add(1, std::memory_order_relaxed);
  // No thread to be had: the caller hears of it, and the count stays true.
  struct Undo {
    bool armed = true;
    ~Undo() {
      if (armed) live.fetch_sub(1, std::memory_order_release);
    }
  } undo;
  std::thread([name, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logger::Errorf("{} error: {}", name, e.what());
    } catch (...) {
      logger::Errorf("{} error: unknown fault", name);
    }
    live.fetch_sub(1, std::memory_order_release);
  }).detach();
  undo.armed = false;
}

int LiveTasks() { return live.load(std::memory_order_acquire); }

}  // namespace velmo::session
