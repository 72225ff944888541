// Passes over all observations split into fixed blocks of kSize consecutive
// observations, run on a thread pool. Each block sums its own log-likelihood,
// score and information; the block sums are then added in block order. The
// partition depends on n alone, never on the number of threads, so the
// results are the same for any number of threads; data of at most kSize
// observations are one block, summed observation by observation as by a
// plain pass.
#ifndef MORVEX_MODEL_OBSBLOCKS_H
#define MORVEX_MODEL_OBSBLOCKS_H

#include <algorithm>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/threadPool.h"

class ObsBlocks {
 public:
  static constexpr int kSize = 1 << 16;

  // The sums of one block; work: scratch of the likelihood function.
  struct Partial {
    double ll = 0.0;
    int anyZero = 0;
    MatrixRect<double> U, work;
    MatrixLT<double> I;
  };

  ObsBlocks() {}
  // n observations, d coefficients, workLength scratch values per block.
  ObsBlocks(int n, int d, int workLength, ThreadPool* pool);

  // More than one block: the pass goes through run().
  bool split() const { return _n > kSize && _pool != nullptr; }

  // eval(start, length, partial) for every block, then ll, anyZero (when
  // given), U (order >= 1, d values) and I (order >= 2, packed) := the block
  // sums in block order; I is zero where a block had a floored cell, as a
  // plain pass leaves it.
  template <class Eval>
  void run(Eval&& eval, double* ll, int* anyZero, double* U, double* I, int order) {
    auto task = [&](int b, int) {
      const int start = b * kSize;
      eval(start, std::min(kSize, _n - start), _parts[b]);
    };
    _pool->forEach(static_cast<int>(_parts.size()), task);
    reduce(ll, anyZero, U, I, order);
  }

  // f(start, length) for every block: work with nothing to sum (each block
  // writes its own observations' values); one call over all n when not split.
  template <class F>
  void map(int n, F&& f) {
    forBlocks(split() ? _pool : nullptr, n, f);
  }

  // The number of blocks of n observations.
  static int count(int n) { return n > kSize ? static_cast<int>((n - 1LL) / kSize + 1) : 1; }

  // f(start, length) for every block of n observations on pool (one call
  // over all n for a single block or without a pool).
  template <class F>
  static void forBlocks(ThreadPool* pool, int n, F&& f) {
    if (!pool || n <= kSize) {
      f(0, n);
      return;
    }
    auto task = [&](int b, int) {
      const int start = b * kSize;
      f(start, std::min(kSize, n - start));
    };
    pool->forEach(count(n), task);
  }

  // The sum of f(start, length) over the blocks of n observations, added in
  // block order; partial holds count(n) values.
  template <class F>
  static double sumBlocks(ThreadPool* pool, int n, double* partial, F&& f) {
    if (!pool || n <= kSize) return f(0, n);
    forBlocks(pool, n, [&](int start, int len) { partial[start / kSize] = f(start, len); });
    double s = partial[0];
    for (int b = 1; b < count(n); b++) s += partial[b];
    return s;
  }

 private:
  void reduce(double* ll, int* anyZero, double* U, double* I, int order) const;

  int _n = 0, _d = 0;
  ThreadPool* _pool = nullptr;
  std::vector<Partial> _parts;
};

#endif
