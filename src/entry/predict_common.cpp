/*
 * Draws random effects for new clusters from a normal or G-spline distribution, and holds small
 * helpers for progress, work storage and setting checks. The public draw functions are thin forms
 * of three internal ones, in which a null mean stands for zero. These first convert the matrix or
 * scale and, for a G-spline, check the weights, and only then sample. The inputs are overwritten
 * on the way, so a caller must supply fresh D, scale and w for each call.
 */
#include "entry/predict_common.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "dist/Mvtdist3.h"
#include "gspline/Random2.h"

namespace predict_common {

namespace {

void normalDraws(double* b, double* D, const double* mu, const int* dim, const int* N,
                 const int* isVar, const char* message) {
  // One factorisation serves all N draws. A second call on the same D would factorise the factor,
  // not the matrix.
  int info = 0;
  chol_dpptrf(D, dim, &info);
  if (info) errorR(message);
  for (int k = 0; k < *N; k++) {
    // Widened before multiplying, since k * dim can exceed the int range, as 1500000000 * 2 does.
    double* bk = b + static_cast<long long>(k) * (*dim);
    if (*isVar) {
      if (mu)
        Mvtdist3::rmvnorm2006(bk, mu, D, dim);
      else
        Mvtdist3::rmvnormZero2006(bk, D, dim);
    } else {
      if (mu)
        Mvtdist3::rmvnormQ2006(bk, mu, D, dim);
      else
        Mvtdist3::rmvnormQZero2006(bk, D, dim);
    }
  }
}

// Variance or precision to standard deviation; false when not positive.
bool toScale(double* s, int isVar) {
  // The negated test also refuses NaN. A value of 4 becomes 2 as a variance and 0.5 as a
  // precision.
  if (!(*s > 0)) return false;
  *s = isVar ? std::sqrt(*s) : 1 / std::sqrt(*s);
  return true;
}

void g1Draws(double* b, double* w, double* scale, const double* mu, const int* N,
             const int* isVar, const double* knots, const double* sigma, const int* nknots,
             const int* logw) {
  if (!toScale(scale, *isVar))
    errorR("Error in predict_common: predict_G1random_effect. Supplied variance/precision not "
           "positive");
  normaliseWeights(w, nullptr, *nknots, *logw != 0,
                   "Error in predict_common: predict_G1random_effect. ");
  const double zero = 0;
  Random::rGspline1(b, w, N, knots, sigma, nknots, mu ? mu : &zero, scale, logw);
}

void gBiDraws(double* b, double* w, int* ind, double* scale, const double* mu, const int* N,
              const int* isVar, const double* knots1, const double* knots2,
              const double* sigma1, const double* sigma2, const int* nknots, const int* total,
              const int* logw, const int* onlyNonZero) {
  const bool ok0 = toScale(scale, *isVar);
  if (!ok0 || !toScale(scale + 1, *isVar))
    errorR("Error in predict_common: predict_GBirandom_effect. Supplied variance/precision not "
           "positive");
  // ind limits the check only under onlyNonZero; otherwise all `total` weights count.
  normaliseWeights(w, *onlyNonZero ? ind : nullptr, *total, *logw != 0,
                   "Error in predict_common: predict_GBirandom_effect. ");
  const double zero[2] = {0, 0};
  Random::rBiGspline(b, w, ind, N, knots1, knots2, sigma1, sigma2, nknots, total,
                     mu ? mu : zero, scale, logw, onlyNonZero);
}

}  // namespace

void normaliseWeights(double* w, const int* ind, int n, bool logw, const char* where) {
  double total = 0;
  if (logw) {
    // Subtracting the maximum keeps exp() from underflowing for every weight: -1000 and -1001
    // would both become 0, but shifted they are 0 and -1, giving 1 and about 0.37.
    double mx = R_NegInf;
    for (int j = 0; j < n; j++)
      if ((!ind || ind[j]) && w[j] > mx) mx = w[j];
    if (R_finite(mx)) {
      for (int j = 0; j < n; j++)
        if (!ind || ind[j]) w[j] -= mx;
      total = 1;  // the largest weight is now exp(0)
    } else {
      // Without a finite maximum, either no used weight lies above log(0), which gives total 0, or
      // one is +Inf. Both totals fail the test at the end.
      total = mx > 0 ? R_PosInf : 0;
    }
    // NaN never wins the comparison with mx, so the maximum can be finite while a used weight is
    // NaN; this pass finds it.
    for (int j = 0; j < n && R_finite(total); j++)
      if ((!ind || ind[j]) && std::isnan(w[j])) total = NAN;
  } else {
    for (int j = 0; j < n; j++)
      if (!ind || ind[j]) total += w[j];
  }
  // Written as a negation so that a NaN total fails too.
  if (!(total > 0 && R_finite(total)))
    errorRf(1, "%sG-spline weights must have a positive finite total, got %g", where, total);
}

void predict_Nrandom_effect_Zero(double* b, double* D, const int* dim, const int* N,
                                 const int* isVar) {
  normalDraws(b, D, nullptr, dim, N, isVar,
              "Error in predict_common: predict_Nrandom_effect_Zero. Supplied "
              "covariance/precision matrix is not positive definite");
}

void predict_Nrandom_effect(double* b, double* D, const double* mu, const int* dim,
                            const int* N, const int* isVar) {
  normalDraws(b, D, mu, dim, N, isVar,
              "Error in predict_common: predict_Nrandom_effect. Supplied covariance/precision "
              "matrix is not positive definite");
}

void predict_G1random_effect_Zero(double* b, double* w, double* scale, const int* N,
                                  const int* isVar, const double* knots, const double* sigma,
                                  const int* nknots, const int* logw) {
  g1Draws(b, w, scale, nullptr, N, isVar, knots, sigma, nknots, logw);
}

void predict_G1random_effect(double* b, double* w, double* scale, const double* mu,
                             const int* N, const int* isVar, const double* knots,
                             const double* sigma, const int* nknots, const int* logw) {
  g1Draws(b, w, scale, mu, N, isVar, knots, sigma, nknots, logw);
}

void predict_GBirandom_effect_Zero(double* b, double* w, int* ind, double* scale, const int* N,
                                   const int* isVar, const double* knots1,
                                   const double* knots2, const double* sigma1,
                                   const double* sigma2, const int* nknots, const int* total,
                                   const int* logw, const int* onlyNonZero) {
  gBiDraws(b, w, ind, scale, nullptr, N, isVar, knots1, knots2, sigma1, sigma2, nknots, total,
           logw, onlyNonZero);
}

void predict_GBirandom_effect(double* b, double* w, int* ind, double* scale, const double* mu,
                              const int* N, const int* isVar, const double* knots1,
                              const double* knots2, const double* sigma1,
                              const double* sigma2, const int* nknots, const int* total,
                              const int* logw, const int* onlyNonZero) {
  gBiDraws(b, w, ind, scale, mu, N, isVar, knots1, knots2, sigma1, sigma2, nknots, total, logw,
           onlyNonZero);
}

void print_iter_info2(int& backs, const int& iter, const int& nwrite, const int& niter) {
  const int i = iter + 1;
  // nwrite is tested first, as i % 0 is undefined. With nwrite = 10 and niter = 25 the count
  // appears at 10, 20 and 25.
  if (nwrite < 1 || (i % nwrite != 0 && i != niter)) return;
  if (!Host::progressOn()) return;
  char text[64];
  int len = 0;
  // At most 16 backspaces go in, which leaves 48 bytes of text, ample for an int and its
  // terminator.
  for (int k = 0; k < backs && k < 16; k++) text[len++] = '\b';
  const int digits = std::snprintf(text + len, sizeof text - len, "%d", i);
  Host::print("%s", text);
  // Remembered for the next call: after 10 is printed, two backspaces move the cursor back so that
  // 20 is written over it.
  backs = digits > 0 ? digits : 0;
}

void allocateZeroed(std::vector<double>& v, long long len, const char* module, const char* what) {
  try {
    // assign() also replaces what v held, so a reused vector starts from zeros.
    v.assign(static_cast<size_t>(len), 0.0);
  } catch (const std::bad_alloc&) {
    errorRFile(module, what, 99);
  }
}

void checkReading(const char* prefix, int niter, int skip, int by) {
  if (niter < 1) {
    Host::printErr("niter=%d\n", niter);
    errorRf(1, "%sniter must be positive", prefix);
  }
  if (skip < 0) {
    Host::printErr("skip=%d\n", skip);
    errorRf(1, "%sIncorrect value of skip", prefix);
  }
  // niter is known to be positive by now, so the range 1 to niter is not empty; by = niter passes.
  if (by < 1 || by > niter) {
    Host::printErr("niter=%d,  by=%d\n", niter, by);
    errorRf(1, "%sIncorrect value of by", prefix);
  }
}

}  // namespace predict_common
