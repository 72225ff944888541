// A move of the split of variance between two nested normal random
// intercepts (NestShift's pair, both terms of one component): outer term A
// (level a, effect alpha_a ~ N(mu_A, vA)) and inner term B (level k within
// a(k), beta_k ~ N(mu_B, vB)). The predictors see only the totals
// s_k = alpha_a(k) + beta_k, so with the totals held the likelihood does not
// move, yet the one-at-a-time updates of vA and vB given the effects cross
// the ridge of their sum slowly (the variance moves between the terms only as
// the effects move).
//
// With alpha integrated out given the totals, the e_k = s_k - mu_A - mu_B of
// the n_a inner levels of a are normal with covariance vB I + vA 11': with
// m_a = sum e_k and W_a = sum e_k^2 - m_a^2 / n_a,
//
//   log p(s | vA, vB) = sum_a -[(n_a - 1) log vB + log(vB + n_a vA)
//                               + W_a / vB + m_a^2 / (n_a (vB + n_a vA))] / 2,
//
// outer levels without inner levels adding nothing. Random-walk Metropolis
// steps on log sigma_A, on log sigma_B and on the split, log(vA / vB) with
// t = vA + vB held, target p(sigma | s) (prior of each log sigma with its
// Jacobian: scaleMove::logPriorLogScale). From (log sigma_A, log sigma_B) to
// (t, log(vA / vB)) the Jacobian is 1 / (4 t), which the split step holds, so
// all three accept on the marginal and prior ratios alone. The caller then
// draws the alphas given the totals and the new variances exactly (NestShift:
// a translation along the totals), which completes a draw of the pair
// (sigmas, alphas) given s. No likelihood is evaluated: a step costs O(N_A).
#ifndef MORVEX_MODEL_NESTSPLIT_H
#define MORVEX_MODEL_NESTSPLIT_H

#include <vector>

#include "model/NormalRE.h"

class NestSplit {
 public:
  NestSplit() {}
  // outer[k]: the level (0-based, < NA) of A holding level k of B.
  NestSplit(const std::vector<int>& outer, int NA, const NormalRE& A, const NormalRE& B);

  // Both terms a single normal component under a Wishart or uniform-SD prior.
  static bool applies(const NormalRE& A, const NormalRE& B);

  // The steps of both standard deviations given the totals; only the two
  // precisions (and their factors) change. Returns the accepted steps.
  int update(NormalRE* A, NormalRE* B);
  bool on() const { return !_outer.empty(); }

  // Rounds of the three steps per update: they cost no data pass. The split
  // steps alternate a wide scale (where the data barely tell the two
  // variances apart, as on grouseticks, whose best scales were 2.5 to 4)
  // with one from the levels.
  static constexpr int kSteps = 5;
  static constexpr double kStepSplitWide = 3.0;

 private:
  // log p(s | vA, vB) from the per-level sums.
  double logMarginal(double vA, double vB) const;
  // One random-walk step on log sigma_A (outer) or log sigma_B, the other
  // variance held; on log(vA / vB) with vA + vB held. *vA, *vB the current
  // variances, the new ones where accepted.
  int step(NormalRE* A, NormalRE* B, double stepSD, bool outer, double* vA, double* vB) const;
  int stepSplit(NormalRE* A, NormalRE* B, double stepSD, double* vA, double* vB) const;
  // The Metropolis test of the proposal (vAProp, vBProp); on acceptance the
  // two terms' precisions and factors follow.
  int accept(NormalRE* A, NormalRE* B, double vAProp, double vBProp, double* vA,
             double* vB) const;
  static void setVariance(NormalRE* R, double v);

  std::vector<int> _outer, _count;
  double _stepA = 0.0, _stepB = 0.0, _stepSplitNarrow = 0.0;
  std::vector<double> _m, _ss;  // per outer level, m_a and sum e_k^2
  double _W = 0.0;                 // sum of the W_a
  double _nMinusOne = 0.0;         // sum of (n_a - 1) over levels with n_a > 0
};

#endif
