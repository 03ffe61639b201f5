// Runs each submitted task on a thread of its own, up to a bound; beyond it
// tasks wait in a bounded queue. Threads are made on demand and reused, so
// a long task (a "connect") never holds the ones behind it while a thread
// is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::bridge {

class TaskPool {
 public:
  TaskPool(size_t maxThreads, size_t maxQueued);
  ~TaskPool();  // Stop()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Any thread. False when the queue is full or the pool has stopped; the
  // task is then not run.
  bool Submit(std::function<void()> task);

  // Takes no more tasks, lets the accepted ones finish and joins every thread.
  void Stop();

 private:
  void work();

  const size_t maxThreads_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_, as are the fields below
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmo::bridge
