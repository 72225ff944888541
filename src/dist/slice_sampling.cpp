/*
 * Moves a point x0 to a new point x1 at which the log density exceeds the level z. Control usually
 * runs in two stages: ss_stepping_out or ss_doubling fills interval and g_interval, then a
 * shrinkage or overrelaxed move takes that interval over. Both shrinkage entries run the local
 * loop shrink, which consults ss_accept_doubling when the interval came from doubling. The stages
 * share data through the caller's arrays, and shrinkage overwrites them, so an interval has to be
 * built anew before the next shrinkage draw.
 */
#include "dist/slice_sampling.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

#include "core/returnR.h"

namespace {

// More rejections than a valid shrinkage ever needs: each rejection cuts the
// interval by a factor of about e on average, and an interval of doubles can
// be cut only about 2100 times by 2 before its ends meet.
const int maxShrink = 10000;

inline double logdens(ss_logdens_fn eval, double x, const double* pars, const int* ipars) {
  double gx;
  eval(&x, &gx, pars, ipars);
  return gx;
}

// The one shrinkage loop of ss_shrinkage_sample and ss_exact_sample; the
// doubling test is applied when testDoubling.
void shrink(const char* routine, double* x1, double* interval, double* g_interval, double x0,
            double z, const double* w, bool testDoubling, ss_logdens_fn eval,
            const double* pars, const int* ipars) {
  // References into the caller's array, so each cut below is also what the caller sees afterwards.
  double& L = interval[0];
  double& R = interval[1];
  for (int step = 0;; step++) {
    if (step == maxShrink)
      errorRf(1,
              "Trap in slice sampler: %s(). No point of the slice found in %d shrinkage steps "
              "(x0 = %g, z = %g, interval = (%g, %g))",
              routine, maxShrink, x0, z, L, R);
    const double u = unif_rand();
    const double x = L + u * (R - L);
    const double gx = logdens(eval, x, pars, ipars);
    // Strict comparison: a point exactly at the level counts as outside, and so does a NaN log
    // density, which fails the test and is rejected.
    if (gx > z) {
      int accept = 1;
      if (testDoubling) ss_accept_doubling(&accept, &x0, &x, &z, w, interval, eval, pars, ipars);
      if (accept) {
        *x1 = x;
        return;
      }
    } else if (x == x0) {
      // g is deterministic, so the start itself lies outside the slice and
      // the interval would shrink onto it for ever.
      errorRf(1,
              "Trap in slice sampler: %s(). The current point is not in the slice "
              "(x0 = %g, g(x0) = %g, z = %g)",
              routine, x0, gx, z);
    }
    // The rejected point replaces the end on its own side of x0, which keeps x0 inside. With (0,
    // 10) and x0 = 4, a rejected 7 leaves (0, 7), then a rejected 1 leaves (1, 7).
    if (x < x0) {
      L = x;
      g_interval[0] = gx;
    } else {
      R = x;
      g_interval[1] = gx;
    }
  }
}

}  // namespace

extern "C" {

void ss_stepping_out(double* interval, double* g_interval, const double* x0, const double* z,
                     const double* w, const int* m, const double* bound, const int* is_bound,
                     ss_logdens_fn eval, const double* pars, const int* ipars) {
  double& L = interval[0];
  double& R = interval[1];
  L = *x0 - unif_rand() * *w;
  R = L + *w;
  // Splits the m - 1 permitted steps at random between the two sides: m = 5 and a uniform of 0.5
  // give J = 2 and K = 2. A side that stops early does not pass its remaining steps to the other.
  int J = static_cast<int>(std::floor(*m * unif_rand()));
  int K = (*m - 1) - J;
  // The ends are not clamped yet, so eval may be called beyond the bounds and must cope with such
  // points.
  g_interval[0] = logdens(eval, L, pars, ipars);
  g_interval[1] = logdens(eval, R, pars, ipars);
  while (J > 0 && g_interval[0] > *z) {
    L -= *w;
    g_interval[0] = logdens(eval, L, pars, ipars);
    J--;
  }
  while (K > 0 && g_interval[1] > *z) {
    R += *w;
    g_interval[1] = logdens(eval, R, pars, ipars);
    K--;
  }
  if (is_bound[0] && bound[0] >= L) L = bound[0];
  if (is_bound[1] && R >= bound[1]) R = bound[1];
}

void ss_doubling(double* interval, double* g_interval, const double* x0, const double* z,
                 const double* w, const int* p, const double* bound, const int* is_bound,
                 const int* unimodal, ss_logdens_fn eval, const double* pars, const int* ipars) {
  double& L = interval[0];
  double& R = interval[1];
  double& gL = g_interval[0];
  double& gR = g_interval[1];
  L = *x0 - unif_rand() * *w;
  R = L + *w;
  gL = logdens(eval, L, pars, ipars);
  gR = logdens(eval, R, pars, ipars);

  bool canL = !(is_bound[0] && bound[0] >= L);
  bool canR = !(is_bound[1] && R >= bound[1]);
  if (*unimodal) {  // a side already outside the slice needs no doubling
    if (*z >= gL) canL = false;
    if (*z >= gR) canR = false;
  }
  int K = (canL || canR) ? *p : 0;
  while (K > 0 && (*z < gL || *z < gR)) {
    // A uniform is spent on choosing the side only while both can grow; otherwise the single open
    // side is taken.
    const bool left = (canL && canR) ? unif_rand() < 0.5 : canL;
    if (left) {
      // Moving one end by the current width doubles the interval: (2, 3) grows left to (1, 3),
      // then right to (1, 5).
      L -= R - L;
      gL = logdens(eval, L, pars, ipars);
      if ((is_bound[0] && bound[0] >= L) || (*unimodal && *z >= gL)) canL = false;
    } else {
      R += R - L;
      gR = logdens(eval, R, pars, ipars);
      if ((is_bound[1] && R >= bound[1]) || (*unimodal && *z >= gR)) canR = false;
    }
    K--;
    if (!canL && !canR) K = 0;
  }
}

void ss_accept_doubling(int* accept, const double* x0, const double* x1, const double* z,
                        const double* w, const double* interval, ss_logdens_fn eval,
                        const double* pars, const int* ipars) {
  *accept = 1;
  double Lh = interval[0], Rh = interval[1];
  // The halving undoes the doublings, so it should end at width w; the extra tenth absorbs
  // rounding. With w = 1, a width of 8 goes to 4, 2 and 1, and stops because 1 is not above 1.1.
  const double width = 1.1 * *w;
  if (!(*w > 0))  // the halving would never reach the width
    errorRf(1, "Error in slice sampler: ss_accept_doubling(). Width w = %g is not positive", *w);
  if (!(Rh - Lh > width)) return;
  double gL = logdens(eval, Lh, pars, ipars);
  double gR = logdens(eval, Rh, pars, ipars);
  // Becomes true once a midpoint separates x0 from x1 and stays so, since from then on the halved
  // intervals around the two points differ.
  bool D = false;
  while (Rh - Lh > width) {
    const double M = 0.5 * (Lh + Rh);
    if (!(M > Lh && M < Rh)) return;  // the ends are neighbouring doubles
    if (*x1 < M) {
      if (*x0 >= M) D = true;
      Rh = M;
      gR = logdens(eval, Rh, pars, ipars);
    } else {
      if (*x0 < M) D = true;
      Lh = M;
      gL = logdens(eval, Lh, pars, ipars);
    }
    // Both ends of an interval that holds x1 but not x0 lie outside the slice, so doubling started
    // from x1 would have stopped here and never reached the full interval.
    if (D && *z >= gL && *z >= gR) {
      *accept = 0;
      return;
    }
  }
}

void ss_shrinkage_sample(double* x1, double* interval, double* g_interval, const double* x0,
                         const double* z, const double* w, const int* doubling,
                         const int* unimodal, ss_logdens_fn eval, const double* pars,
                         const int* ipars) {
  shrink("ss_shrinkage_sample", x1, interval, g_interval, *x0, *z, w, *doubling && !*unimodal,
         eval, pars, ipars);
}

void ss_bisection_overrelax(double* x1, double* interval, const double* x0, const double* z,
                            const double* w, const int* a, const int*, ss_logdens_fn eval,
                            const double* pars, const int* ipars) {
  double& L = interval[0];
  double& R = interval[1];
  int left = *a;  // bisections still allowed
  double width = *w;
  // Halves toward x0 until the midpoint is in the slice. With (0, 1) and x0 = 0.2, a midpoint 0.5
  // outside the slice leaves (0, 0.5), and 0.25 is tried next. These halvings use up the same
  // budget as the search below.
  if (R - L < 1.1 * width) {
    for (;;) {
      const double M = 0.5 * (L + R);
      if (left <= 0 || logdens(eval, M, pars, ipars) > *z) break;
      if (M < *x0)
        L = M;
      else
        R = M;
      left--;
      width *= 0.5;
    }
  }
  // Works on copies, so the search for the slice ends leaves the caller's interval as it stands
  // here.
  double Lh = L, Rh = R;
  bool activeL = true, activeR = true;
  while (left > 0 && (activeL || activeR)) {
    left--;
    width *= 0.5;
    if (activeL) {
      if (*z >= logdens(eval, Lh + width, pars, ipars))
        Lh += width;
      else
        activeL = false;
    }
    if (activeR) {
      if (*z >= logdens(eval, Rh - width, pars, ipars))
        Rh -= width;
      else
        activeR = false;
    }
  }
  *x1 = Lh + Rh - *x0;
  // The reflected point may miss the slice because the ends are approximate or the slice has gaps;
  // the chain then stays at x0.
  if (*z >= logdens(eval, *x1, pars, ipars)) *x1 = *x0;
}

void ss_exact_sample(double* x1, double* interval, double* g_interval, const double* x0,
                     const double* z, ss_logdens_fn eval, const double* pars, const int* ipars) {
  // The null width is never dereferenced, because the doubling test is switched off.
  shrink("ss_exact_sample", x1, interval, g_interval, *x0, *z, nullptr, false, eval, pars, ipars);
}

void ss_exact_overrelax(double* x1, const double* interval, const double* x0, const double* z,
                        ss_logdens_fn eval, const double* pars, const int* ipars) {
  *x1 = interval[0] + interval[1] - *x0;
  // Reflection is its own inverse: in (1, 4), 2 goes to 3 and 3 back to 2.
  if (*z >= logdens(eval, *x1, pars, ipars)) *x1 = *x0;
}

}  // extern "C"
