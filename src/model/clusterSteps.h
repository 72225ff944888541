// The regression steps of all clusters of a random-effects block, in phases
// on a thread pool, for data that span more than one block of observations
// (n > ObsBlocks::kSize): the proposal normals of every cluster are drawn
// first (calling thread, cluster order), the steps evaluated on the pool, the
// decisions drawn (the exponentials) in cluster order up to a failed step,
// which is then reported, and the accepted proposals copied in on the pool.
// Smaller data take one whole step after the other, draws interleaved, as a
// plain loop does.
// The order of the draws depends on n alone, never on the number of threads,
// and the log-likelihood is summed over clusters in cluster order.
#ifndef MORVEX_MODEL_CLUSTERSTEPS_H
#define MORVEX_MODEL_CLUSTERSTEPS_H

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/threadPool.h"
#include "model/mcmc_common.h"
#include "model/obsBlocks.h"

namespace clusterSteps {

constexpr int kChunk = 256;  // clusters per task

inline bool phased(int n, const ThreadPool* pool) { return pool && n > ObsBlocks::kSize; }

// Scratch of one thread: the step's score, information, likelihood scratch
// and work vector, and a G-spline cluster's prior mean and weighted mean.
struct Slot {
  MatrixRect<double> U, work, ThetaWork, ThetaBar, REWMean;
  MatrixLT<double> I;
};

// What the phases keep for every cluster: the first observation, the
// proposal normals and proposal (d x N), the outcome, the log-likelihood at
// the current state; the proposals' linear predictors of all observations.
struct Store {
  std::vector<Slot> slots;
  std::vector<int> start;
  MatrixRect<double> z, ThetaProp;
  std::vector<mcmc_common::StepOutcome> out;
  std::vector<double> llCur;
  std::vector<int> anyZero;
  std::vector<int> evaluated;  // per chunk of clusters, while run() goes
  MatrixRect<double> etaXProp, etaVProp, etaProp;

  Store() {}
  // d coefficients, N clusters of sizes ni, workLength scratch values per slot.
  Store(const ThreadPool& pool, int d, int N, const int* ni, int workLength);
};

// f(k, slot) for every cluster, on the pool, in chunks of clusters.
template <class F>
void forClusters(ThreadPool& pool, Store& st, int N, F&& f) {
  auto task = [&](int t, int slot) {
    const int last = std::min(N, (t + 1) * kChunk);
    for (int k = t * kChunk; k < last; k++) f(k, st.slots[slot]);
  };
  pool.forEach((N + kChunk - 1) / kChunk, task);
}

// The phases. draw(z, d): the proposal normals of one cluster; eval(k, slot):
// the step of cluster k up to its decision, from st.z, writing st.llCur[k];
// fail(k, status): reports a failed step (never returns); commit(k): the
// accepted proposal of cluster k into the current state. accept: N flags;
// *ll: the log-likelihood after the steps.
//
// The calling thread draws the normals of every cluster, then the decisions
// in cluster order up to the first failed step, which it then reports; the
// pool evaluates the chunks of clusters whose normals are drawn and commits
// those decided. Neither the draws nor the tasks can fail midway.
template <class Draw, class Eval, class Fail, class Commit>
void run(ThreadPool& pool, Store& st, int N, int d, int* accept, double* ll, Draw&& draw,
         Eval&& eval, Fail&& fail, Commit&& commit) {
  using namespace mcmc_common;
  const int nChunks = (N + kChunk - 1) / kChunk;
  auto last = [&](int t) { return std::min(N, (t + 1) * kChunk); };
  int failedAt = -1;
  std::atomic<int> drawn{0}, decided{0};
  std::atomic<bool> stopped{false};
  int* evaluated = st.evaluated.data();
  for (int t = 0; t < nChunks; t++) evaluated[t] = 0;

  auto drawChunk = [&](int t) {
    for (int k = t * kChunk; k < last(t); k++) draw(st.z.aP() + static_cast<long long>(d) * k, d);
  };
  auto evalChunk = [&](int t, Slot& s) {
    for (int k = t * kChunk; k < last(t); k++) st.out[k] = eval(k, s);
  };
  // false at a failed step (failedAt).
  auto decideChunk = [&](int t) {
    for (int k = t * kChunk; k < last(t); k++) {
      if (st.out[k].status >= kInfiniteLL) {
        failedAt = k;
        return false;
      }
      accept[k] = st.out[k].status == kDecide && acceptProposal(st.out[k].logA);
    }
    return true;
  };
  auto commitChunk = [&](int t) {
    for (int k = t * kChunk; k < last(t); k++)
      if (accept[k]) commit(k);
  };

  if (pool.size() == 1) {
    Slot& s = st.slots[0];
    for (int t = 0; t < nChunks; t++) drawChunk(t);
    for (int t = 0; t < nChunks; t++) evalChunk(t, s);
    int ok = 0;
    while (ok < nChunks && decideChunk(ok)) ok++;
    for (int t = 0; t < ok; t++) commitChunk(t);
  } else {
    auto lead = [&] {
      for (int t = 0; t < nChunks; t++) {
        drawChunk(t);
        drawn.store(t + 1, std::memory_order_release);
      }
      for (int t = 0; t < nChunks; t++) {
        while (!__atomic_load_n(evaluated + t, __ATOMIC_ACQUIRE)) std::this_thread::yield();
        if (!decideChunk(t)) {
          stopped.store(true, std::memory_order_release);
          return;
        }
        decided.store(t + 1, std::memory_order_release);
      }
    };
    // Tasks 0..nChunks-1 evaluate, the others commit; the pool hands them out
    // in order, so every evaluation is taken before any commit waits.
    auto task = [&](int i, int slot) {
      if (i < nChunks) {
        while (drawn.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        evalChunk(i, st.slots[slot]);
        __atomic_store_n(evaluated + i, 1, __ATOMIC_RELEASE);
        return;
      }
      const int t = i - nChunks;
      while (decided.load(std::memory_order_acquire) <= t) {
        if (stopped.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
      commitChunk(t);
    };
    pool.forEachAfter(2 * nChunks, task, lead);
  }
  if (failedAt >= 0) fail(failedAt, st.out[failedAt].status);
  *ll = 0.0;
  for (int k = 0; k < N; k++) *ll += accept[k] ? st.out[k].llProp : st.llCur[k];
}

// The log-likelihood sum(k) over clusters in cluster order, each cluster's
// term computed on the pool (ll(k, slot, &anyZero)); *anyZero: any cluster's.
template <class Term>
void sum(ThreadPool& pool, Store& st, int N, double* ll, int* anyZero, Term&& term) {
  forClusters(pool, st, N, [&](int k, Slot& s) {
    st.anyZero[k] = 0;
    st.llCur[k] = term(k, s, &st.anyZero[k]);
  });
  *ll = 0.0;
  if (anyZero) *anyZero = 0;
  for (int k = 0; k < N; k++) {
    *ll += st.llCur[k];
    if (anyZero && st.anyZero[k]) *anyZero = 1;
  }
}

}  // namespace clusterSteps

#endif
