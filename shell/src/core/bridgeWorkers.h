#pragma once
// A fixed pool of threads on which bridge calls run, off the main thread.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace quillmere {

// Starts a thread as pthread_create does: 0, or the error number.
using ThreadCreator = std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;

class WorkerPool {
 public:
  // Starts up to `threads` workers; one the system refuses is left out.
  explicit WorkerPool(unsigned threads, ThreadCreator createThread = pthread_create);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false once the pool has stopped or when no worker could start. A task that
  // throws is reported on standard error and the worker goes on.
  bool post(std::function<void()> task);

  // Refuses new tasks, runs those already queued, and joins the workers. Not from a worker.
  void stop();

 private:
  static void* threadMain(void* pool);
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

}  // namespace quillmere
