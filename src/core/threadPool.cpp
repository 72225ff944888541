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
    _busy = static_cast<int>(_workers.size());
    _generation++;
  }
  _start.notify_all();
  if (lead) lead(leadCtx);
  work(0);
  std::unique_lock<std::mutex> lock(_mutex);
  _done.wait(lock, [&] { return _busy == 0; });
}

void ThreadPool::workerLoop(int slot) {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _start.wait(lock, [&] { return _stop || _generation != seen; });
      if (_stop) return;
      seen = _generation;
    }
    work(slot);
    std::lock_guard<std::mutex> lock(_mutex);
    if (--_busy == 0) _done.notify_one();
  }
}
