// The regression steps of all clusters of a random-effects block, in phases
// on a thread pool, for data that span more than one block of observations
// (n > ObsBlocks::kSize): the proposal normals of every cluster are drawn
// first (calling thread, cluster order), the steps evaluated on the pool, the
// failures reported and the decisions drawn (the exponentials) in cluster
// order, and the accepted proposals copied in on the pool. Smaller data take
// one whole step after the other, draws interleaved, as a plain loop does.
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

// lead(k) for every cluster in cluster order on the calling thread, and
// meanwhile f(k, slot) on the pool for the chunks lead() has passed.
template <class L, class F>
void forClustersBehind(ThreadPool& pool, Store& st, int N, L&& lead, F&& f) {
  const int nTasks = (N + kChunk - 1) / kChunk;
  std::atomic<int> done{0};  // chunks lead() has passed
  auto leadAll = [&] {
    for (int t = 0; t < nTasks; t++) {
      const int last = std::min(N, (t + 1) * kChunk);
      for (int k = t * kChunk; k < last; k++) lead(k);
      done.store(t + 1, std::memory_order_release);
    }
  };
  auto task = [&](int t, int slot) {
    while (done.load(std::memory_order_acquire) <= t) std::this_thread::yield();
    const int last = std::min(N, (t + 1) * kChunk);
    for (int k = t * kChunk; k < last; k++) f(k, st.slots[slot]);
  };
  pool.forEachAfter(nTasks, task, leadAll);
}

// The phases. draw(z, d): the proposal normals of one cluster; eval(k, slot):
// the step of cluster k up to its decision, from st.z, writing st.llCur[k];
// fail(k, status): reports a failed step (never returns); commit(k): the
// accepted proposal of cluster k into the current state. accept: N flags;
// *ll: the log-likelihood after the steps. The draws of the calling thread
// run ahead of the work on the pool (neither can fail), the failures are
// reported before any decision is drawn.
template <class Draw, class Eval, class Fail, class Commit>
void run(ThreadPool& pool, Store& st, int N, int d, int* accept, double* ll, Draw&& draw,
         Eval&& eval, Fail&& fail, Commit&& commit) {
  using namespace mcmc_common;
  forClustersBehind(
      pool, st, N, [&](int k) { draw(st.z.aP() + static_cast<long long>(d) * k, d); },
      [&](int k, Slot& s) { st.out[k] = eval(k, s); });
  for (int k = 0; k < N; k++)
    if (st.out[k].status >= kInfiniteLL) fail(k, st.out[k].status);
  forClustersBehind(
      pool, st, N,
      [&](int k) { accept[k] = st.out[k].status == kDecide && acceptProposal(st.out[k].logA); },
      [&](int k, Slot&) {
        if (accept[k]) commit(k);
      });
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
