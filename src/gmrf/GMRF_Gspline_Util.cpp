/*
 * Rebuilds what is derived from the K log-weights a, and moves a between its full form and its K -
 * 1 free coordinates. The Newton steps and the conversions change the coefficients but leave the
 * derived values alone, so a caller follows them with update4_ll0, or with update4_ll12 when the
 * weights and Qa are needed too. No state is kept here: the arrays belong to the caller. The plain
 * conversions do not check iref or K; their _host forms do, inside the entry frame, before calling
 * them.
 */
#include "gmrf/GMRF_Gspline_Util.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/guardedExp.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "dist/truncGamma.h"
#include "gmrf/hostForm.h"
#include "gmrf/GMRF.h"

namespace {

void unknownConstraint(const char* fn, int constraint) {
  Host::printErr("constraint = %d\n", constraint);
  errorRf(1, "Error in GMRF_Gspline_Util: %s(). Unknown value of the identifiability constraint.",
          fn);
}

// a[iref] from the other K - 1 values.
void fillReference(double* a, int constraint, int iref, int K, const char* fn) {
  // The old a[iref] is never read, so it may be stale. With constraint 0, iref = 1 and a = (1, ?,
  // 3) the reference becomes -4.
  if (constraint == 1) {
    a[iref] = 0.0;
  } else if (constraint == 0) {
    double s = 0.0;
    for (int k = 0; k < K; k++)
      if (k != iref) s += a[k];
    a[iref] = -s;
  } else {
    unknownConstraint(fn, constraint);
  }
}

// a_k += sign * step_j over the free coordinates.
void addStep(double* a, const double* step, double sign, int iref, int K) {
  // j advances only past free coordinates: with K = 4 and iref = 1, step[0], step[1], step[2] go
  // to a[0], a[2], a[3].
  for (int k = 0, j = 0; k < K; k++)
    if (k != iref) a[k] += sign * step[j++];
}

}  // namespace

namespace GMRF_Gspline_Util {

double logSumexpa(const double* a, const double sumexpa, const int K) {
  if (sumexpa >= 1e-50 && sumexpa < R_PosInf) return std::log(sumexpa);
  double amax = R_NegInf;
  for (int k = 0; k < K; k++)
    if (a[k] > amax) amax = a[k];
  if (!R_FINITE(amax)) return sumexpa < 1e-50 ? R_NegInf : R_PosInf;
  double s = 0.0;
  // With the maximum taken out no exponent is positive and the largest term is exactly 1, so s
  // lies between 1 and K and its logarithm is finite. Two values of 800 give 800 + log 2.
  for (int k = 0; k < K; k++) s += std::exp(a[k] - amax);
  return amax + std::log(s);
}

void update4_ll0(double* expa, double* sumexpa, double* Da, double* penalty, const double* a,
                 const int* order, const int* K) {
  *sumexpa = 0.0;
  for (int k = 0; k < *K; k++) {
    expa[k] = guardedExp(a[k]);
    *sumexpa += expa[k];
    Da[k] = a[k];
  }
  // Differences the copy in place, so a stays intact. For a = (0, 1, 3) and order 1 the squares
  // are 1 and 4, and the penalty is -2.5.
  diff(Da, order, K);
  double ss = 0.0;
  for (int j = 0; j < *K - *order; j++) ss += Da[j] * Da[j];
  *penalty = -0.5 * ss;
}

void update4_ll12(double* expa, double* sumexpa, double* Da, double* penalty, double* Qa,
                  double* w, double* minw, const double* a, const int* order, const int* D,
                  const int* K) {
  // Comes first because the weights need expa and sumexpa, and tdiff needs the differences left in
  // Da.
  update4_ll0(expa, sumexpa, Da, penalty, a, order, K);
  const int n = *K;
  if (*sumexpa > 0.0 && *sumexpa < R_PosInf) {
    for (int k = 0; k < n; k++) w[k] = expa[k] / *sumexpa;
  } else {
    const double ls = logSumexpa(a, *sumexpa, n);
    for (int k = 0; k < n; k++) w[k] = std::exp(a[k] - ls);
  }
  *minw = 1.0;
  for (int k = 0; k < n; k++) {
    // Written as a negated comparison so that a NaN would be raised to the floor as well. Raised
    // weights are not renormalised, so the w may add up to slightly more than 1.
    if (!(w[k] >= kMinWeight)) w[k] = kMinWeight;
    if (w[k] < *minw) *minw = w[k];
  }
  tdiff(Qa, Da, D, order, K);
}

void NRstep(double* a, const double* step, const int* constraint, const int* iref,
            const int* K) {
  // Checked before the step is added, so that an unknown constraint leaves a unchanged.
  if (*constraint != 0 && *constraint != 1) unknownConstraint("NRstep", *constraint);
  addStep(a, step, 1.0, *iref, *K);
  fillReference(a, *constraint, *iref, *K, "NRstep");
}

void NRstephalve(double* a, double* step, const int* constraint, const int* iref,
                 const int* K) {
  if (*constraint != 0 && *constraint != 1) unknownConstraint("NRstep", *constraint);
  // Expects that this same step was already added to a. Halving it and subtracting the half leaves
  // half the move: from 1 with step 0.8, a goes 1.8, then 1.4, then 1.2 on a second call. The
  // caller must therefore keep the shortened step between calls.
  for (int j = 0; j < *K - 1; j++) step[j] *= 0.5;
  addStep(a, step, -1.0, *iref, *K);
  fillReference(a, *constraint, *iref, *K, "NRstep");
}

void copy_within_update(double* expaTo, double* sumexpaTo, double* wTo, double* minwTo,
                        double* DaTo, double* QaTo, double* penaltyTo, double* aTo,
                        const double* expa, const double* sumexpa, const double* w,
                        const double* minw, const double* Da, const double* Qa,
                        const double* penalty, const double* a, const int* constraint,
                        const int* iref, const int* K, const int* Kfree, const int& aatype) {
  if (aatype < 0 || aatype > 3) {
    Host::printErr("aatype = %d\n", aatype);
    errorR("Error in GMRF_Gspline_Util: copy_within_update(). Unknown value of aatype argument.");
  }
  for (int k = 0; k < *K; k++) {
    expaTo[k] = expa[k];
    wTo[k] = w[k];
    DaTo[k] = Da[k];
    QaTo[k] = Qa[k];
  }
  *sumexpaTo = *sumexpa;
  *minwTo = *minw;
  *penaltyTo = *penalty;
  // Type 0 copies K full values, 1 turns full into free, 2 turns free into full, and 3 copies
  // Kfree free values.
  switch (aatype) {
    case 0:
      for (int k = 0; k < *K; k++) aTo[k] = a[k];
      break;
    case 1:
      a2d2(aTo, a, iref, K);
      break;
    case 2:
      d2a2(aTo, a, constraint, iref, K);
      break;
    default:
      for (int k = 0; k < *Kfree; k++) aTo[k] = a[k];
  }
}

void rltruncGamma(double* x, const double* shape, const double* scale, const double* limit) {
  truncGamma::draw(x, *shape, *scale, *limit, 1);
}

}  // namespace GMRF_Gspline_Util

namespace {

using gmrfHost::plainHost;

void checkIref(const char* prefix, int iref, int K) {
  const argCheck::Entry e = argCheck::Entry::plain(prefix);
  argCheck::atLeast(e, "the number of log-weights", K, 2, "K");
  argCheck::inRange(e, "the reference index", iref, 0, {K - 1, "K - 1"}, "iref");
}

}  // namespace

extern "C" {

void d2a(double* a, const int* constraint, const int* iref, const int* K) {
  if (*constraint != 0 && *constraint != 1) unknownConstraint("d2a", *constraint);
  // Runs from the top down so that each value is read before it is overwritten; going upwards
  // would spread a[iref] over the rest.
  for (int k = *K - 1; k > *iref; k--) a[k] = a[k - 1];
  fillReference(a, *constraint, *iref, *K, "d2a");
}

void d2a2(double* a, const double* d, const int* constraint, const int* iref, const int* K) {
  if (*constraint != 0 && *constraint != 1) unknownConstraint("d2a2", *constraint);
  // d must not overlap a: with iref = 0, writing a[1] would destroy d[1] before it is read.
  for (int k = 0, j = 0; k < *K; k++)
    if (k != *iref) a[k] = d[j++];
  fillReference(a, *constraint, *iref, *K, "d2a2");
}

void a2d(double* a, const int* iref, const int* K) {
  // Runs upwards for the same in-place reason. a[K - 1] keeps its old value and is not part of the
  // result.
  for (int k = *iref; k < *K - 1; k++) a[k] = a[k + 1];
}

void a2d2(double* d, const double* a, const int* iref, const int* K) {
  for (int k = 0, j = 0; k < *K; k++)
    if (k != *iref) d[j++] = a[k];
}

void d2a_host(double* a, int* constraint, int* iref, int* K) {
  plainHost([&] {
    checkIref("Error in GMRF_Gspline_Util: d2a. ", *iref, *K);
    d2a(a, constraint, iref, K);
  });
}

void d2a2_host(double* a, double* d, int* constraint, int* iref, int* K) {
  plainHost([&] {
    checkIref("Error in GMRF_Gspline_Util: d2a2. ", *iref, *K);
    d2a2(a, d, constraint, iref, K);
  });
}

void a2d_host(double* a, int* iref, int* K) {
  plainHost([&] {
    checkIref("Error in GMRF_Gspline_Util: a2d. ", *iref, *K);
    a2d(a, iref, K);
  });
}

void a2d2_host(double* d, double* a, int* iref, int* K) {
  plainHost([&] {
    checkIref("Error in GMRF_Gspline_Util: a2d2. ", *iref, *K);
    a2d2(d, a, iref, K);
  });
}

}  // extern "C"
