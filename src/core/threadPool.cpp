#include "core/threadPool.h"

#include <chrono>

// A sweep hands the pool a dozen passes in quick succession: a waiting
// thread first spins (yielding) for a short while, so that the next pass
// does not wait for it to be woken.
template <class Done>
void ThreadPool::await(std::condition_variable& cv, Done&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::unique_lock<std::mutex> lock(_mutex);
  cv.wait(lock, done);
}

ThreadPool::ThreadPool(int threads) {
  for (int slot = 1; slot < threads; slot++) _workers.emplace_back(&ThreadPool::workerLoop, this, slot);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop.store(true);
  }
  _start.notify_all();
  for (std::thread& t : _workers) t.join();
}

void ThreadPool::work(int slot) {
  for (int t = _next.fetch_add(1); t < _nTasks; t = _next.fetch_add(1)) _fn(_ctx, t, slot);
}

void ThreadPool::dispatch(int nTasks, TaskFn fn, void* ctx, void (*lead)(void*),
                          void* leadCtx) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _fn = fn;
    _ctx = ctx;
    _nTasks = nTasks;
    _next.store(0);
    _busy.store(static_cast<int>(_workers.size()));
    _generation.fetch_add(1);
  }
  _start.notify_all();
  if (lead) lead(leadCtx);
  work(0);
  await(_done, [&] { return _busy.load() == 0; });
}

void ThreadPool::workerLoop(int slot) {
  unsigned seen = 0;
  for (;;) {
    await(_start, [&] { return _stop.load() || _generation.load() != seen; });
    if (_stop.load()) return;
    seen = _generation.load();
    work(slot);
    // The decrement under the lock: the caller tests _busy under it.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_busy.fetch_sub(1) == 1) _done.notify_one();
  }
}
