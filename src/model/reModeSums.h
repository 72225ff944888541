// What the Newton steps to the starting modes of the normal random effects
// need (R's re_newton): for every cluster k, at its effects b_k, the gradient
// of the cluster's log-likelihood in b_k and its information (the expected
// one under the cumulative logit, the observed one under the Poisson model,
// which coincide there), summed over the cluster's observations in their
// order. No n-sized array is made.
//
// The numbers are those of the vectorised R computation they replace, to the
// last bit: the linear predictors' products summed in long double (as R's
// rowSums), everything else in the same order of double operations.
#ifndef MORVEX_MODEL_REMODESUMS_H
#define MORVEX_MODEL_REMODESUMS_H

namespace reModeSums {

// The observations' random-effect design: row a of VREt (qRE x n) or of
// XREt (pRE x n), the V-block before the X-block, for the columns a of the
// cumulative logit's [VRE XRE]; the Poisson model has no V-block.
struct Design {
  int n, N;
  const int* ni;  // cluster sizes, adding up to n
  int qRE, pRE;
  const double* VREt;
  const double* XREt;
  double w(int a, long long i) const {
    return a < qRE ? VREt[a + qRE * i] : XREt[(a - qRE) + pRE * i];
  }
};

// The lower triangle's (row, column) pairs of a d x d matrix, column by
// column (R's which(lower.tri(Q, TRUE), arr.ind = TRUE)): d (d + 1) / 2.
int nPairs(int d);

// Cumulative logit, C logits, y in 0..C, o the fixed part's linear
// predictors (n x C); b d x N with d = C qRE + pRE in the coefficient layout
// (qRE per logit, then pRE common). g: d x N, h: N x nPairs(d).
void cumlogit(const Design& des, int C, const int* y, const double* o, const double* b,
              double* g, double* h);

// Poisson, means exp(min(o + z'b_k, 700)); b d x N with d = pRE.
void poisson(const Design& des, const double* y, const double* o, const double* b, double* g,
             double* h);

}  // namespace reModeSums

#endif
