/*
 * Hands tasks from submitting threads to workers through one queue under one mutex. A worker
 * counts as idle until it has woken and retaken the lock, so Submit weighs idle workers against
 * tasks already queued.
 */
#include "bridge/task_pool.h"

#include <exception>

#include "logger/logger.h"

namespace velmo::bridge {

TaskPool::TaskPool(size_t maxThreads, size_t maxQueued) : maxThreads_(maxThreads), maxQueued_(maxQueued) {}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Each queued task already claims one idle worker. With one idle and one queued, a new task
  // needs another thread. This test also keeps the unsigned subtraction below from wrapping.
  if (idle_ <= queue_.size()) {
    if (threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { work(); });
    } else if (queue_.size() - idle_ >= maxQueued_) {
      return false;
    }
  }
  queue_.push_back(std::move(task));
  ready_.notify_one();
  return true;
}

void TaskPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  // Joined without mu_, which the workers need to drain the queue.
  for (auto& t : threads) t.join();
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      logger::Error("bridge task error:", {{"error", e.what()}});
    } catch (...) {
      logger::Error("bridge task error:", {{"error", "unknown"}});
    }
    task = nullptr;  // release what the task held before sleeping
    lock.lock();
  }
}

}  // namespace velmo::bridge
