/*
 * Draws a knot for every margin of every random effect and moves allocations between plain arrays,
 * matrices and counts. Margins are handled separately, each with its own weights, knots and
 * inverse variance, and they share the spline object's scratch arrays one after another.
 * Allocations are held as signed knot indices, while counts and scratch are indexed from 0, so
 * K[m] is added or subtracted at each crossing.
 */
#include "gspline/util_Gspline2.h"

#include <cmath>

#include "core/guardedExp.h"
#include "core/returnR.h"
#include "gspline/Gspline2.h"
#include "gspline/Random2.h"
#include "gspline/gsplineCommon.h"

namespace {

bool allocInRange(const int* alloc, const int* K, int dim, int N) {
  for (int i = 0; i < N; i++)
    for (int m = 0; m < dim; m++) {
      const int r = alloc[i * dim + m];
      if (r < -K[m] || r > K[m]) return false;
    }
  return true;
}

}  // namespace

namespace util_Gspline2 {

void updateAlloc1(int* alloc, MatrixRect<int>* mixtureN, Gspline2* gspline, const double* b,
                  const double* mean, const int& N) {
  const int dim = gspline->dim();
  const int* K = gspline->K();
  double* logw = gspline->workD();
  int* cand = gspline->workI();
  static const int one = 1;

  for (int m = 0; m < dim; m++) mixtureN[m].fillBy(0);
  for (int i = 0; i < N; i++) {
    for (int m = 0; m < dim; m++) {
      const int nk = 2 * K[m] + 1;
      const double* a = gspline->a(m);
      const double* knots = gspline->knotsScaled(m);
      // The normal log density is reduced to -half * d * d, because its normalising constant is
      // the same for all knots of a margin and cancels in the draw.
      const double half = 0.5 * gspline->invsigma2Scaled()[m];
      const double y = b[i * dim + m] - mean[m];
      const double lnull = gspline->log_null_w()[m];
      double amax = a[0];
      for (int j = 1; j < nk; j++)
        if (a[j] > amax) amax = a[j];
      int lo, hi;
      // Both loops below visit only lo to hi - 1. Entries of logw outside that range are left over
      // from earlier draws and must not be read.
      gsplineCommon::candidateKnots(&lo, &hi, knots, a, nk, amax, half, lnull, y);

      double M = R_NegInf;
      for (int j = lo; j < hi; j++) {
        const double d = y - knots[j];
        logw[j] = a[j] - half * d * d;
        if (logw[j] > M) M = logw[j];
      }
      // candidates in increasing j; logw[n] is overwritten only after logw[j],
      // j >= n, was read
      int n = 0;
      double cum = 0.0;
      for (int j = lo; j < hi; j++) {
        const double l = logw[j] - M;
        // Weights are relative to the best knot and summed as they are kept: log-weights -4 and -5
        // give l = 0 and -1, so logw holds about 1 and 1.368. The sampler is told the values are
        // cumulative.
        if (l > lnull) {
          cum += guardedExp(l);
          cand[n] = j;
          logw[n] = cum;
          n++;
        }
      }
      if (n == 0)
        errorR("Trap in util_Gspline2:updateAlloc1. All weights are zero for some observation");
      int pick;
      Random::discreteSampler2(&pick, logw, &n, &one, &one);
      // With K[m] = 3, a picked index of 5 is stored as knot 2 and counted in entry 5.
      alloc[i * dim + m] = cand[pick] - K[m];
      mixtureN[m].aP()[cand[pick]]++;
    }
  }
}

void alloc2mixtureN(MatrixRect<int>* mixtureN, const int* alloc, const int* K, const int& dim,
                    const int& N) {
  // The whole input is checked before the counts are cleared, so a refused call leaves them as
  // they were.
  if (!allocInRange(alloc, K, dim, N))
    errorR("Error in util_Gspline2: alloc2mixtureN. Allocation out of the range.");
  for (int m = 0; m < dim; m++) mixtureN[m].fillBy(0);
  for (int i = 0; i < N; i++)
    for (int m = 0; m < dim; m++) mixtureN[m].aP()[alloc[i * dim + m] + K[m]]++;
}

void array2alloc(MatrixRect<int>* alloc, const int* a, const int* K, const int& dim,
                 const int& N) {
  if (!allocInRange(a, K, dim, N))
    errorR("Error in util_Gspline2: array2alloc. Allocation out of the range.");
  if (dim == 0 || N == 0)
    *alloc = MatrixRect<int>();
  else
    *alloc = MatrixRect<int>(dim, N, a, 0);
}

void alloc2array(int* a, const MatrixRect<int>* alloc, const int*, const int& dim,
                 const int& N) {
  if (dim == 0 || N == 0) return;
  const int* src = alloc->aP();
  for (int k = 0; k < dim * N; k++) a[k] = src[k];
}

}  // namespace util_Gspline2
