#include "core/threadPool.h"

ThreadPool::ThreadPool(int threads) {
  for (int slot = 1; slot < threads; slot++) _workers.emplace_back(&ThreadPool::workerLoop, this, slot);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _start.notify_all();
  for (std::thread& t : _workers) t.join();
}

// Tasks of the generation the thread joined; the last one done wakes the
// caller.
void ThreadPool::work(int slot) {
  for (int t = _next.fetch_add(1); t < _nTasks; t = _next.fetch_add(1)) {
    _fn(_ctx, t, slot);
    if (_completed.fetch_add(1) + 1 == _nTasks) {
      std::lock_guard<std::mutex> lock(_mutex);
      _done.notify_all();
    }
  }
}

// The caller waits for the tasks, not for every worker to wake: a worker the
// system has not scheduled yet joins a later pass. A pass starts once the
// workers of the one before have left its tasks (they read its counter).
void ThreadPool::dispatch(int nTasks, TaskFn fn, void* ctx, void (*lead)(void*),
                          void* leadCtx) {
  {
    std::unique_lock<std::mutex> lock(_mutex);
    _done.wait(lock, [&] { return _joined == 0; });
    _fn = fn;
    _ctx = ctx;
    _nTasks = nTasks;
    _next.store(0);
    _completed.store(0);
    _generation++;
  }
  _start.notify_all();
  if (lead) lead(leadCtx);
  work(0);
  std::unique_lock<std::mutex> lock(_mutex);
  _done.wait(lock, [&] { return _completed.load() == _nTasks; });
}

void ThreadPool::workerLoop(int slot) {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _start.wait(lock, [&] { return _stop || _generation != seen; });
      if (_stop) return;
      seen = _generation;
      _joined++;
    }
    work(slot);
    std::lock_guard<std::mutex> lock(_mutex);
    if (--_joined == 0) _done.notify_all();
  }
}
