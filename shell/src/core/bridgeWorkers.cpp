/*
 * Runs posted tasks on a fixed set of threads that share one queue, guarded by a mutex along with
 * the stop flag. post() queues a task and wakes a worker; loop() takes the oldest one and runs it.
 * Stopping wakes all workers, which empty the queue before they exit and are joined.
 */
#include "core/bridgeWorkers.h"

#include <cstring>
#include <string>

#include "core/report.h"

namespace quillmere {

WorkerPool::WorkerPool(unsigned threads, ThreadCreator createThread) {
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t thread{};
    if (const int rc = createThread(&thread, nullptr, &WorkerPool::threadMain, this); rc != 0) {
      reportOnStderr("bridge worker", std::string("cannot start a thread: ") + std::strerror(rc));
      continue;
    }
    threads_.push_back(thread);
  }
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no workers a queued task would wait forever, so the caller is told at once.
    if (stopping_ || threads_.empty()) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  // Lets stop() run again from the destructor without joining a thread twice.
  threads_.clear();
}

void* WorkerPool::threadMain(void* pool) {
  pthread_setname_np(pthread_self(), "bridge-worker");
  static_cast<WorkerPool*>(pool)->loop();
  return nullptr;
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so other workers can take tasks meanwhile and a task may
    // itself call post().
    runGuarded("bridge worker", task);
  }
}

}  // namespace quillmere
