/*
 * Draws one G-spline log-weight a from its full conditional, with log density n_j a - N log S(a) -
 * pars[1] (a - pars[0])^2 / 2, where S sums the exponentials of all log-weights. draw_a takes
 * three abscissae, either placed around the mode or kept from the last update, check_abscis widens
 * them until they bracket the mode, and a slice or adaptive rejection step makes the draw. The
 * arrays abscis, h and hp hold points, log densities and slopes in matching slots, so a point that
 * moves must be evaluated again. Rejection sampling turns to the slice step when its envelope
 * reports a fault.
 */
#include "gspline/mcmc_Gspline2.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "dist/Vek_Optim.h"
#include "dist/ars.h"
#include "dist/slice_sampling.h"
#include "gspline/gsplineCommon.h"

using gsplineCommon::kExpMinus64;
using gsplineCommon::kMaxLogWeight;

namespace {

// Bit flags, so parts can be combined; the output pointer of a part that is not asked for may be
// null.
enum { kValue = 1, kDeriv = 2, kCurv = 4 };

// The parts of the log density asked for in `parts`.
void evaluate(double a, const double* pars, const int* ipars, int parts, double* yu,
              double* ypu, double* yppu) {
  const double N = ipars[0], nj = ipars[1];
  // the others' exponentials; rounding must not make their sum negative
  const double others = pars[3] - pars[2] > 0.0 ? pars[3] - pars[2] : 0.0;
  double logS, w;
  // For a = 0 and others = 3, S = 4 and w = 0.25. With N = 10, n_j = 4 and pars[0] = 0 the slope
  // is 4 - 2.5 = 1.5.
  if (a < kMaxLogWeight) {
    const double ea = std::exp(a), S = others + ea;
    logS = std::log(S);
    w = ea / S;
  } else {
    // exp(a) taken out: exact where e^a would be held at exp(64), whose
    // log S = 64 would let n_j a - N log S grow without bound
    const double r = others * std::exp(-a);
    logS = a + std::log1p(r);
    w = 1.0 / (1.0 + r);
  }
  const double d = a - pars[0];
  if (parts & kValue) *yu = nj * a - (N ? N * logS : 0.0) - 0.5 * pars[1] * d * d;
  if (parts & kDeriv) *ypu = nj - N * w - pars[1] * d;
  // This is minus the second derivative, as w has derivative w (1 - w). It is never below pars[1],
  // so the density is log-concave for pars[1] >= 0, which the bracketing and the envelope rely on.
  if (parts & kCurv) *yppu = N * w * (1.0 - w) + pars[1];
}

void printPars(const double* pars, const int* ipars) {
  Host::printErr(", pars[0] = %e, pars[1] = %e, pars[2] = %e, pars[3] = %e, ipars[0] = %d, "
                 "ipars[1] = %d \n",
                 pars[0], pars[1], pars[2], pars[3], ipars[0], ipars[1]);
}

// "a[ia] = value, pars ..." (or a[ia0,ia1] for the bivariate G-spline).
void printCoefficient(const int* ia, const int* dim, const double* a, const double* pars,
                      const int* ipars) {
  if (*dim == 2)
    Host::printErr("a[%d,%d] = %e", ia[0], ia[1], *a);
  else
    Host::printErr("a[%d] = %e", ia[0], *a);
  printPars(pars, ipars);
}

// The callers test with R_FINITE, so infinite values end here as well as NaN. They test value,
// slope and curvature in turn and pass null for what comes after the first bad one, which keeps it
// out of the printout.
[[noreturn]] void nanTrap(const char* routine, const double* a, const double* yu,
                          const double* ypu, const double* yppu, const double* pars,
                          const int* ipars) {
  Host::printErr("\na = %e, yu = %e", *a, *yu);
  if (ypu) Host::printErr(", ypu = %e", *ypu);
  if (yppu) Host::printErr(", yppu = %e", *yppu);
  printPars(pars, ipars);
  errorRf(1, "Trap in mcmc_Gspline2: %s(). NaN is not allowed.", routine);
}

const int kNrIter = 10;
const int kNrHalf = 10;
const double kNrEps = 0.001;

}  // namespace

namespace mcmc_Gspline2 {

void full_a_logdens0(const double* a, double* yu, const double* pars, const int* ipars) {
  evaluate(*a, pars, ipars, kValue, yu, nullptr, nullptr);
  if (!R_FINITE(*yu)) nanTrap("full_a_logdens0", a, yu, nullptr, nullptr, pars, ipars);
}

void full_a_logdens(const double* a, double* yu, double* ypu, const double* pars,
                    const int* ipars) {
  evaluate(*a, pars, ipars, kValue | kDeriv, yu, ypu, nullptr);
  if (!R_FINITE(*yu)) nanTrap("full_a_logdens", a, yu, nullptr, nullptr, pars, ipars);
  if (!R_FINITE(*ypu)) nanTrap("full_a_logdens", a, yu, ypu, nullptr, pars, ipars);
}

void full_a_logdens2(const double* a, double* yu, double* ypu, double* yppu, const double* pars,
                     const int* ipars) {
  evaluate(*a, pars, ipars, kValue | kDeriv | kCurv, yu, ypu, yppu);
  if (!R_FINITE(*yu)) nanTrap("full_a_logdens2", a, yu, nullptr, nullptr, pars, ipars);
  if (!R_FINITE(*ypu)) nanTrap("full_a_logdens2", a, yu, ypu, nullptr, pars, ipars);
  if (!R_FINITE(*yppu)) nanTrap("full_a_logdens2", a, yu, ypu, yppu, pars, ipars);
}

// The codes are 0 for everything, 1 for the value, 2 for slope and curvature, 3 for value and
// slope. Unlike its siblings this one does not trap non-finite results; they go back to the Newton
// routines that call it.
void full_a_logdens3(const double* a, double* yu, double* ypu, double* yppu, const double* pars,
                     const int* ipars, const int& what) {
  static const int kParts[4] = {kValue | kDeriv | kCurv, kValue, kDeriv | kCurv,
                                kValue | kDeriv};
  if (what < 0 || what > 3)
    errorR("Error in mcmc_Gspline2: full_a_logdens3(). Incorrect what argument.");
  evaluate(*a, pars, ipars, kParts[what], yu, ypu, yppu);
}

void find_eval_abscis(double* abscis, double* h, double* hp, const int* ia, const int* dim,
                      const double* a, const double* pars, const int* ipars) {
  double yppu;
  // The search for the mode starts from the current log-weight, and the optimiser is handed value,
  // slope and curvature already evaluated there.
  abscis[1] = *a;
  full_a_logdens3(abscis + 1, h + 1, hp + 1, &yppu, pars, ipars, 0);
  int iter, err;
  try {
    Vek_Optim::optim_newton_raphson02(abscis + 1, h + 1, hp + 1, &yppu, pars, ipars,
                                      full_a_logdens3, &iter, &kNrIter, &kNrHalf, &kNrEps,
                                      &kExpMinus64, &err);
  } catch (const returnR&) {
    printCoefficient(ia, dim, a, pars, ipars);
    Host::printErr("Trap in mcmc_Gspline2: find_eval_abscis(). optim_newton_raphson02 failed\n");
    throw;
  }
  // Codes 1 and 2 are accepted: the point reached is used as the centre, and check_abscis still
  // has to confirm the bracket around it.
  if (err > 2) {
    Host::printErr("err_nr = %d\n", err);
    printCoefficient(ia, dim, a, pars, ipars);
    errorR("Trap in mcmc_Gspline2. find_eval_abscis(). Unable to find a mode of the full "
           "conditional distribution");
  }
  // The outer points lie two approximate standard deviations from the mode, so a curvature of 4
  // gives s = 1. The floor keeps the root and the division finite when the curvature is almost
  // zero.
  const double v = yppu > kExpMinus64 ? yppu : kExpMinus64;
  const double s = 2.0 / std::sqrt(v);
  abscis[0] = abscis[1] - s;
  abscis[2] = abscis[1] + s;
  full_a_logdens(abscis, h, hp, pars, ipars);
  full_a_logdens(abscis + 2, h + 2, hp + 2, pars, ipars);
}

// Requires increasing abscissae. Each outer point moves outwards by its original distance from the
// middle one until the slope is positive on the left and negative on the right: with points -1, 0,
// 1 the left one goes to -2, -3 and at most -101. False means that the limit was reached, and the
// points are then left where they stopped.
bool check_abscis(double* abscis, double* h, double* hp, const double* pars, const int* ipars) {
  const double left = abscis[1] - abscis[0], right = abscis[2] - abscis[1];
  for (int k = 0; hp[0] < kExpMinus64; k++) {
    if (k == gsplineCommon::kMaxBracketMoves) return false;
    abscis[0] -= left;
    full_a_logdens(abscis, h, hp, pars, ipars);
  }
  for (int k = 0; hp[2] > -kExpMinus64; k++) {
    if (k == gsplineCommon::kMaxBracketMoves) return false;
    abscis[2] += right;
    full_a_logdens(abscis + 2, h + 2, hp + 2, pars, ipars);
  }
  return true;
}

void sample_a_by_slice(double* newa, double* abscis, double* h, double* hp, const int* ia,
                       const int* dim, const double* a, const double* pars, const int* ipars,
                       const int* overrelax) {
  // The two outer points become the starting values for the two ends of the slice. This copy must
  // come first, because h[2] is overwritten next with the log density at the current a.
  abscis[1] = abscis[2];
  h[1] = h[2];
  hp[1] = hp[2];
  full_a_logdens0(a, h + 2, pars, ipars);
  // Subtracting a unit exponential on the log scale equals drawing the slice height uniformly
  // below the density at a.
  const double z = h[2] - Rf_rexp(1.0);

  for (int i = 0; i < 2; i++) {
    int iter, err;
    try {
      // Each end is solved from its own side of the mode, where check_abscis has made the slope
      // non-zero, so that the two solutions enclose the slice.
      Vek_Optim::solver_newton_raphson(abscis + i, h + i, hp + i, &z, pars, ipars,
                                       full_a_logdens3, &iter, &kNrIter, &kNrEps, &kExpMinus64,
                                       &err);
    } catch (const returnR&) {
      printCoefficient(ia, dim, a, pars, ipars);
      Host::printErr("Trap in mcmc_Gspline2: sample_a_by_slice(). solver_newton_raphson failed\n");
      throw;
    }
    if (err > 2) {
      Host::printErr("err_nr = %d\n", err);
      printCoefficient(ia, dim, a, pars, ipars);
      errorR("Trap in mcmc_Gspline2: sample_a_by_slice(). Unable to find an interval defining "
             "the slice");
    }
  }
  if (*overrelax)
    ss_exact_overrelax(newa, abscis, a, &z, full_a_logdens0, pars, ipars);
  else
    ss_exact_sample(newa, abscis, h, a, &z, full_a_logdens0, pars, ipars);
}

void sample_a_by_ARS(double* newa, double* abscis, double* h, double* hp, double* rwv, int* iwv,
                     const int* ia, const int* dim, const double* a, const double* pars,
                     const int* ipars, const int* type) {
  static const int noOverrelax = 0;
  int ns = gsplineCommon::kArsNs, m = gsplineCommon::kArsM, lb = 0, ub = 0, ifault = 0;
  double emax = gsplineCommon::kArsEmax, xlb = 0.0, xub = 0.0;

  // Points the envelope cannot use are drawn from by slicing instead; the
  // slice draw leaves the abscissae unsorted, so stored ones start afresh.
  auto fallBack = [&] {
    sample_a_by_slice(newa, abscis, h, hp, ia, dim, a, pars, ipars, &noOverrelax);
    if (*type == gsplineCommon::ARSquantile_) start_abscis(abscis, pars[0], pars[1]);
  };

  // Both bound flags are 0, so the support is unbounded and the envelope needs a rising left tail
  // and a falling right one, as check_abscis has arranged.
  initial_(&ns, &m, &emax, abscis, h, hp, &lb, &xlb, &ub, &xub, &ifault, iwv, rwv);
  if (ifault) return fallBack();

  if (ars_draws(newa, iwv, rwv, full_a_logdens, pars, ipars)) return fallBack();

  if (*type == gsplineCommon::ARSquantile_) {
    static double prob[3] = {0.15, 0.5, 0.85};
    int nprob = 3;
    // Quantiles of the refined envelope become the abscissae of the next update. h and hp are not
    // refreshed with them, which is why draw_a evaluates stored points before using them.
    quantile_(iwv, rwv, &nprob, prob, abscis);
  }
}

// Every draw overwrites newa. Code 6 repeats the same draw and the tenth zero in a row is an
// error; another non-zero code is returned at once, and newa must then not be taken as a draw.
int ars_draws(double* newa, int* iwv, double* rwv, ars_logdens_fn h, const double* pars,
              const int* ipars) {
  int ifault = 0;
  for (int d = 0; d < gsplineCommon::kArsDraws; d++) {
    for (int zeros = 0;;) {
      sample_(iwv, rwv, h, pars, ipars, newa, &ifault);
      if (ifault != 6) break;
      Host::print("Warning: Random number generator generated zero during ARS.\n");
      if (++zeros == gsplineCommon::kArsZeroRetries)
        errorR("Trap in ARS: Too many zeros generated by the random number generator");
    }
    if (ifault) return ifault;
  }
  return 0;
}

bool draw_a(double* newa, double* abscis, double* h, double* hp, double* rwv, int* iwv,
            const int* ia, const int* dim, const double* a, const double* pars, const int* ipars,
            const int* type, const int* overrelax, const char* where) {
  switch (*type) {
    case gsplineCommon::Slice_:
    case gsplineCommon::ARSmode_:
      find_eval_abscis(abscis, h, hp, ia, dim, a, pars, ipars);
      break;
    case gsplineCommon::ARSquantile_:
      // The points may date from an earlier update, while the mean, the counts and the other
      // exponentials have changed since.
      for (int i = 0; i < 3; i++) full_a_logdens(abscis + i, h + i, hp + i, pars, ipars);
      break;
    default:
      // Block_ has no single-coefficient draw and ends here too.
      errorRf(1, "Error in %s. Unimplemented _type_update_a", where);
  }
  // With pars[1] = 0 and n_j = 0 the slope is -N w, never positive, so no left point can be found.
  // The current value is kept and false returned.
  if (!check_abscis(abscis, h, hp, pars, ipars)) {
    *newa = *a;
    // The failed search may have carried the stored points far out, so they are reset around the
    // prior mean.
    if (*type == gsplineCommon::ARSquantile_) start_abscis(abscis, pars[0], pars[1]);
    return false;
  }
  if (*type == gsplineCommon::Slice_)
    sample_a_by_slice(newa, abscis, h, hp, ia, dim, a, pars, ipars, overrelax);
  else
    sample_a_by_ARS(newa, abscis, h, hp, rwv, iwv, ia, dim, a, pars, ipars, type);
  return true;
}

// Spreads the points three prior standard deviations around mu: mu = 1 and tau = 4 give -0.5, 1,
// 2.5. Without a positive precision the distance is 3, which avoids dividing by zero.
void start_abscis(double* abscis, double mu, double tau) {
  const double s = tau > 0.0 ? 3.0 / std::sqrt(tau) : 3.0;
  abscis[0] = mu - s;
  abscis[1] = mu;
  abscis[2] = mu + s;
}

}  // namespace mcmc_Gspline2
