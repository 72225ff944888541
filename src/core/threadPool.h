// A fixed set of worker threads for the deterministic passes of a sweep
// (likelihood passes over blocks of observations, the clusters' proposals).
// Built once per run; forEach() hands out tasks and returns when all are
// done. The calling thread takes part as slot 0, so a pool of one thread runs
// every task in the caller, in order.
//
// Tasks must not call the R API (no printing, no random numbers, no errors)
// and must not throw: a task records its failure and the caller reports it.
// Results must not depend on which slot ran a task: a task writes only its
// own outputs and uses the scratch of its slot.
#ifndef MORVEX_CORE_THREADPOOL_H
#define MORVEX_CORE_THREADPOOL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool {
 public:
  // threads >= 1 (smaller values count as 1); threads - 1 workers start here.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(_workers.size()) + 1; }

  // f(task, slot) for every task in [0, nTasks); slot in [0, size()).
  template <class F>
  void forEach(int nTasks, F& f) {
    if (nTasks <= 0) return;
    if (_workers.empty() || nTasks == 1) {
      for (int t = 0; t < nTasks; t++) f(t, 0);
      return;
    }
    dispatch(nTasks, &invoke<F>, &f, nullptr, nullptr);
  }

  // As forEach, the calling thread first running lead() (while the workers
  // take tasks) and then taking tasks itself. Tasks may wait for what lead()
  // publishes; lead() must not throw.
  template <class F, class L>
  void forEachAfter(int nTasks, F& f, L& lead) {
    if (_workers.empty() || nTasks <= 0) {
      lead();
      for (int t = 0; t < nTasks; t++) f(t, 0);
      return;
    }
    dispatch(nTasks, &invoke<F>, &f, &invokeLead<L>, &lead);
  }

 private:
  using TaskFn = void (*)(void* ctx, int task, int slot);
  template <class F>
  static void invoke(void* ctx, int task, int slot) {
    (*static_cast<F*>(ctx))(task, slot);
  }
  template <class L>
  static void invokeLead(void* ctx) {
    (*static_cast<L*>(ctx))();
  }
  void dispatch(int nTasks, TaskFn fn, void* ctx, void (*lead)(void*), void* leadCtx);
  void work(int slot);
  void workerLoop(int slot);

  std::vector<std::thread> _workers;
  std::mutex _mutex;
  std::condition_variable _start, _done;
  unsigned _generation = 0;  // one per forEach()
  int _joined = 0;           // workers that took part in a pass and have not left it
  bool _stop = false;
  TaskFn _fn = nullptr;
  void* _ctx = nullptr;
  int _nTasks = 0;
  std::atomic<int> _next{0};
  std::atomic<int> _completed{0};  // tasks of the current forEach() done
};

#endif
