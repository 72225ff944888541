// A move along the ridges between fixed effects and normal random effects,
// for both families. A column j of the fixed design that, within every
// cluster k, equals z_k times a row l of the random-effect design (a
// cluster-level covariate with the random intercept's row of ones; a
// cluster-level covariate times a random slope's covariate; the fixed
// intercept itself, z_k = 1) is confounded with the random effects: beta_j up
// by delta and every b_kl down by delta z_k leave every linear predictor, and
// so the likelihood, as they are. The one-at-a-time updates cross such a ridge
// slowly.
//
// Only the priors see delta: the normal prior of beta_j and the normal
// distribution N(mu, Q^{-1}) of the b_k. The deltas of all such columns are
// drawn at once from their joint normal full conditional (a Gibbs step along
// the orbit of translations, unit Jacobian), so no likelihood is evaluated;
// the caller forms the predictors afresh from the coefficients.
//
// Under hierarchical centring the b_k are centred at their sampled mean mu and
// the flat direction that also moves mu (when X holds a counterpart of a
// random effect) is another one; the step drawn here is the Gibbs step given
// mu, which is exact there too, so it is used alike. G-spline random effects
// are left to the family's own moves.
#ifndef MORVEX_MODEL_RIDGESHIFT_H
#define MORVEX_MODEL_RIDGESHIFT_H

#include <vector>

#include "model/NormalFE.h"
#include "model/NormalRE.h"

class RidgeShift {
 public:
  RidgeShift();
  // X: p x n fixed design whose row j is coefficient fixedFirst + j of F;
  // W: pW x n random-effect design whose row l is component randomFirst + l
  // of b_k; N clusters of ni observations, in order. Finds the columns once.
  RidgeShift(const double* X, const int& p, const int& fixedFirst, const double* W,
             const int& pW, const int& randomFirst, const int& n, const int& N, const int* ni);
  // With thresholds (the cumulative logit's C logit-specific intercepts,
  // coefficients of F that move together): one more column, all of them up
  // by delta against the random intercepts (z_k = 1), drawn jointly with the
  // others: the other columns' directions can lie close to it (a
  // cluster-level covariate far from 0), and drawn apart they zig-zag.
  // intercept: the component of b_k of W's row of ones (-1: none, no column).
  void addThresholds(const std::vector<int>& thresholds, const int& intercept);

  int columns() const { return static_cast<int>(_fixed.size()); }
  int fixedIndex(const int& c) const { return _fixed[c]; }  // -1: the thresholds
  int randomIndex(const int& c) const { return _random[c]; }
  double z(const int& c, const int& k) const { return _z[c * _N + k]; }

  // One joint draw: F's coefficients and R's effects change, nothing else.
  // Returns false (and changes nothing) without columns or when the full
  // conditional has no proper precision.
  bool update(NormalFE* F, NormalRE* R) const;

 private:
  void crossProducts();

  int _N = 0;
  std::vector<int> _fixed;   // coefficient of F of each column
  std::vector<int> _random;  // component of b_k of each column
  std::vector<double> _z;    // columns x N, z_k of each column
  std::vector<double> _S;    // columns x columns, sum_k z_ck z_c'k
  std::vector<int> _thresholds;  // coefficients of the column with _fixed -1
  // Scratch of update(), sized with the columns: a draw allocates nothing.
  mutable std::vector<double> _A;      // packed lower triangle of the precision
  mutable std::vector<double> _delta;  // the right-hand side, then the draw
  mutable std::vector<double> _q;      // row l of the effects' precision
};

#endif
