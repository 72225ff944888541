#include "gspline/gsplineCommon.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "core/guardedExp.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gmrf/GMRF_Gspline_Util.h"

namespace gsplineCommon {

double logNullWeight(int length) { return kLogNullWeight - std::log(double(length)); }

int nearestKnot(const double* knots, int n, double y) {
  int i = int(std::lower_bound(knots, knots + n, y) - knots);
  if (i == n || (i > 0 && y - knots[i - 1] < knots[i] - y)) i--;
  return i;
}

void knotsWithin(int* lo, int* hi, const double* knots, int n, int i, double half, double y,
                 double reach) {
  int l = i, h = i + 1;
  while (l > 0 && half * (y - knots[l - 1]) * (y - knots[l - 1]) <= reach) l--;
  while (h < n && half * (knots[h] - y) * (knots[h] - y) <= reach) h++;
  *lo = l;
  *hi = h;
}

void candidateKnots(int* lo, int* hi, const double* knots, const double* a, int n, double amax,
                    double half, double lnull, double y) {
  const int i = nearestKnot(knots, n, y);
  const double e = y - knots[i];
  // half (y - knots[j])^2 above this puts knot j out: its log weight is then
  // below a[i] - half e^2 + lnull - 1, itself at most the largest plus lnull - 1
  const double reach = amax - (a[i] - half * e * e) - lnull + 1.0;
  if (!(reach < R_PosInf)) {
    *lo = 0;
    *hi = n;
    return;
  }
  knotsWithin(lo, hi, knots, n, i, half, y, reach);
}

void storeLogWeight(double* a, double* expa, double value) {
  if (value >= kMaxLogWeight) {
    *a = kMaxLogWeight;
    *expa = kExpMaxLogWeight;
  } else {
    *a = value;
    *expa = guardedExp(value);
  }
}

double sumOf(const double* expa, int n) {
  double s = 0.0;
  for (int k = 0; k < n; k++) s += expa[k];
  return s;
}

double replaceInSum(double sum, double oldTerm, const double* expa, int n, int j) {
  // Removing a term that carries most of the total leaves only rounding of
  // the others: sum them again instead.
  if (!(oldTerm <= 0.5 * sum)) return sumOf(expa, n);
  return sum - oldTerm + expa[j];
}

namespace {

// Position of the largest value, the last among equal ones.
int lastMax(const double* a, int n) {
  int imax = 0;
  for (int k = 1; k < n; k++)
    if (a[k] >= a[imax]) imax = k;
  return imax;
}

void subtract(double* a, int n, double v) {
  for (int k = 0; k < n; k++) a[k] -= v;
}

}  // namespace

bool moveReference(double* a, int* iref, int n) {
  const int imax = lastMax(a, n);
  if (!(a[imax] > kReferenceSwitch)) return false;
  *iref = imax;
  subtract(a, n, a[imax]);
  return true;
}

void identify(double* a, int* iref, int n, int aIdent, const char* where) {
  switch (aIdent) {
    case Mean_: {
      double m = 0.0;
      for (int k = 0; k < n; k++) m += a[k];
      subtract(a, n, m / n);
      return;
    }
    case Reference_:
      if (!moveReference(a, iref, n)) subtract(a, n, a[*iref]);
      return;
    case General_:
      errorRf(1, "Error in %s. _aIdent=_General_ not implemented", where);
    default:
      errorRf(1, "Error in %s. Unimplemented _aIdent", where);
  }
}

void drawLambda(double* lambda, int prior, double priorShape, double priorRate, double lower,
                double penalty, double rank, const char* where) {
  switch (prior) {
    case Fixed_:
      return;
    case Gamma_: {
      const double shape = (rank + 1) / 2.0 + priorShape, rate = priorRate - penalty;
      if (!(rate > 0.0)) errorRf(1, "Trap in %s. Non-positive rate parameter", where);
      Host::protect([&] { *lambda = Rf_rgamma(shape, 1.0 / rate); });
      return;
    }
    case SDUnif_: {
      const double shape = rank / 2.0, rate = -penalty;
      if (!(rate > 0.0)) errorRf(1, "Trap in %s. Non-positive rate parameter", where);
      const double scale = 1.0 / rate;
      GMRF_Gspline_Util::rltruncGamma(lambda, &shape, &scale, &lower);
      return;
    }
    default:
      errorRf(1, "Error in %s. Unimplemented prior", where);
  }
}

namespace {

// mean = sum_o c[o] a_{i+o} / P, precision = P lambda, offsets o = -3..3; by
// order, rows for the distance d = 0..k-1 from the nearer end, then the
// interior. Written for the left end; the right end reverses the offsets.
struct PriorRow {
  double c[7];
  double P;
};
const PriorRow kPriorRows[3][4] = {
    {{{0, 0, 0, 0, 1, 0, 0}, 1}, {{0, 0, 1, 0, 1, 0, 0}, 2}},
    {{{0, 0, 0, 0, 2, -1, 0}, 1}, {{0, 0, 2, 0, 4, -1, 0}, 5}, {{0, -1, 4, 0, 4, -1, 0}, 6}},
    {{{0, 0, 0, 0, 3, -3, 1}, 1},
     {{0, 0, 3, 0, 12, -6, 1}, 10},
     {{0, -3, 12, 0, 15, -6, 1}, 19},
     {{1, -6, 15, 0, 15, -6, 1}, 20}},
};

}  // namespace

void priorMoments(double* mean, double* prec, const double* a, int pos, int n, int stride, int k,
                  double lambda) {
  const int fromLeft = pos, fromRight = n - 1 - pos;
  const bool right = fromRight < k;
  const PriorRow& row = kPriorRows[k - 1][right ? fromRight : (fromLeft < k ? fromLeft : k)];
  double sum = 0.0;
  for (int o = -k; o <= k; o++) {
    const double c = row.c[(right ? -o : o) + 3];
    if (c != 0.0) sum += c * a[o * stride];
  }
  *mean = sum / row.P;
  *prec = row.P * lambda;
}

}  // namespace gsplineCommon
