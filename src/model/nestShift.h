// A move between two normal random-effect terms whose grouping factors nest:
// every level k of the inner term B lies within one level a(k) of the outer
// term A (classes in schools, broods in locations, observations in
// clusters), and both have a random intercept (component lA of the b_A,
// lB of the b_B). The intercept of level a of A up by delta_a and those of
// all its inner levels down by delta_a leave every linear predictor, and so
// the likelihood, as they are; the one-at-a-time updates of the two terms
// cross that ridge slowly (the outer level's effect against the mean of its
// inner levels' effects).
//
// Only the two terms' normal distributions N(mu, Q^{-1}) see delta_a: its
// full conditional is normal, with precision Q_A[lA,lA] + n_a Q_B[lB,lB] (n_a
// inner levels in a) and linear coefficient
// -(Q_A (b_a - mu_A))_lA + sum_{k in a} (Q_B (b_k - mu_B))_lB. The deltas of
// the outer levels are independent given the rest and drawn exactly (one
// normal each, in the order of the levels); a translation has unit Jacobian.
// The caller forms the predictors afresh.
#ifndef MORVEX_MODEL_NESTSHIFT_H
#define MORVEX_MODEL_NESTSHIFT_H

#include <vector>

#include "model/NormalRE.h"

class NestShift {
 public:
  NestShift() {}
  // outer[k]: the level (0-based, < NA) of A holding level k of B.
  NestShift(const std::vector<int>& outer, int NA, int lA, int lB);

  // One draw of every delta_a: A's and B's effects change, nothing else.
  void update(NormalRE* A, NormalRE* B) const;

  // The level of A (0-based) of each of the NB levels of B when B nests in A
  // (levelA, levelB: the 0-based levels of the n observations), else empty.
  static std::vector<int> nesting(const int* levelA, const int* levelB, int n, int NB);

 private:
  std::vector<int> _outer, _count;
  int _lA = 0, _lB = 0;
  mutable std::vector<double> _lin;  // per outer level, work
};

#endif
