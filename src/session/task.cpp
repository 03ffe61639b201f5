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
}

int LiveTasks() { return live.load(std::memory_order_acquire); }

}  // namespace velmo::session
