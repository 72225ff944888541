#include "gspline/util_BiGspline2.h"

#include <R.h>

#include <cmath>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gspline/Random2.h"
#include "gspline/gsplineCommon.h"

namespace {

// Above this reach the rounding of the distances could come near the margin of
// 1 that makes leaving knots out exact: such a cluster visits the whole grid.
const double kMaxWindowReach = 1e12;

double largest(const double* a, int n) {
  double m = a[0];
  for (int c = 1; c < n; c++)
    if (a[c] > m) m = a[c];
  return m;
}

}  // namespace

namespace util_BiGspline2 {

void updateAllocBi(int* alloc, int* mixtureN, BiGspline2* gspline, const double* b,
                   const double* mean, const int& N) {
  const int T = gspline->total_length();
  const int L1 = gspline->length(0), L2 = gspline->length(1);
  const double* a = gspline->a();
  const double* mu1 = gspline->knotsScaled(0);
  const double* mu2 = gspline->knotsScaled(1);
  const double is1 = gspline->invsigma2Scaled()[0], is2 = gspline->invsigma2Scaled()[1];
  const double half1 = 0.5 * is1, half2 = 0.5 * is2;
  const double logNull = gspline->log_null_w();
  const double amax = largest(a, T);
  double* ell = gspline->workD();
  int* cand = gspline->workI();
  static const int one = 1, cumulative = 1;

  for (int c = 0; c < T; c++) mixtureN[c] = 0;
  for (int i = 0; i < N; i++) {
    const double y1 = b[2 * i] - mean[0], y2 = b[2 * i + 1] - mean[1];
    // As in the univariate draw: a knot whose 1/2 (squared distance) exceeds
    // `reach` has a log weight below that of the nearest knot plus logNull - 1,
    // so it is no candidate and not the largest; the others are visited in
    // increasing component number, which keeps every sum as over the full grid.
    const int j1 = gsplineCommon::nearestKnot(mu1, L1, y1);
    const int j2 = gsplineCommon::nearestKnot(mu2, L2, y2);
    const double e1 = y1 - mu1[j1], e2 = y2 - mu2[j2];
    const double reach =
        amax - (a[j1 + L1 * j2] - 0.5 * (e1 * e1 * is1 + e2 * e2 * is2)) - logNull + 1.0;
    const bool whole = !(reach <= kMaxWindowReach);
    int lo2 = 0, hi2 = L2;
    if (!whole) gsplineCommon::knotsWithin(&lo2, &hi2, mu2, L2, j2, half2, y2, reach);
    int v = 0;
    double M = R_NegInf;
    for (int i2 = lo2; i2 < hi2; i2++) {
      const double d2 = y2 - mu2[i2];
      const double q2 = d2 * d2 * is2;
      int lo1 = 0, hi1 = L1;
      if (!whole) {
        const double r = reach - half2 * d2 * d2;
        if (!(half1 * e1 * e1 <= r)) continue;
        gsplineCommon::knotsWithin(&lo1, &hi1, mu1, L1, j1, half1, y1, r);
      }
      for (int i1 = lo1, c = lo1 + L1 * i2; i1 < hi1; i1++, c++) {
        const double d1 = y1 - mu1[i1];
        ell[v] = a[c] - 0.5 * (d1 * d1 * is1 + q2);
        cand[v] = c;
        if (ell[v] > M) M = ell[v];
        v++;
      }
    }
    // Candidates compacted to the front; position n never runs ahead of k.
    int n = 0;
    double cum = 0;
    for (int k = 0; k < v; k++) {
      const double d = ell[k] - M;
      if (d > logNull) {
        cum += std::exp(d);
        ell[n] = cum;
        cand[n] = cand[k];
        n++;
      }
    }
    if (n == 0)
      errorR("Trap in util_BiGspline2:updateAllocBi. All weights are zero for some observation");
    int j = 0;
    Random::discreteSampler2(&j, ell, &n, &one, &cumulative);
    alloc[i] = cand[j];
    mixtureN[alloc[i]]++;
  }
}

void alloc2mixtureNBi(int* mixtureN, const int* alloc, const int& /*unused*/, const int& N) {
  for (int i = 0; i < N; i++) mixtureN[alloc[i]]++;
}

void array2allocBi(MatrixRect<int>* alloc, const int* pairs, const int* K, const int& N) {
  if (N == 0) {
    *alloc = MatrixRect<int>();
    return;
  }
  const int L1 = 2 * K[0] + 1;
  // Checked in full before the result is formed: a failed call leaves *alloc as it was.
  for (int i = 0; i < N; i++) {
    const int i1 = pairs[2 * i], i2 = pairs[2 * i + 1];
    if (i1 < -K[0] || i1 > K[0] || i2 < -K[1] || i2 > K[1]) {
      Host::printErr("K=(%d, %d),  alloc[%d]=(%d, %d)\n", K[0], K[1], i, i1, i2);
      errorR("Error in util_BiGspline2: array2allocBi. Allocation out of the range.");
    }
  }
  MatrixRect<int> result(1, N);
  int* r = result.aP();
  // With K = (2, 1), L1 is 5 and the pair (-1, 1) becomes 1 + 2 * 5 = 11. Going back, 11 % 5 - 2 =
  // -1 and 11 / 5 - 1 = 1.
  for (int i = 0; i < N; i++) r[i] = (pairs[2 * i] + K[0]) + (pairs[2 * i + 1] + K[1]) * L1;
  *alloc = result;
}

void alloc2arrayBi(int* pairs, const MatrixRect<int>* alloc, const int* K, const int& N) {
  if (N == 0) return;
  const int L1 = 2 * K[0] + 1;
  const int* r = alloc->aP();
  for (int i = 0; i < N; i++) {
    pairs[2 * i] = r[i] % L1 - K[0];
    pairs[2 * i + 1] = r[i] / L1 - K[1];
  }
}

}  // namespace util_BiGspline2
