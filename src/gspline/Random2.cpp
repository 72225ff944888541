/*
 * Draws indices and G-spline values by inverting cumulative weights. Weights, or guarded
 * exponentials of log-weights, are summed in place, a uniform on (0, total) is drawn per sample,
 * and bisection finds the component whose cumulative weight first reaches it; a normal draw is
 * then scaled by that component's sigma and shifted to its knot. The weight array comes back
 * holding cumulative sums, so it must be refilled before it is passed as plain weights again. The
 * extern "C" entries check the sizes inside EntryFrame::run before anything is indexed, and raise
 * the host error only after run has returned.
 */
#include "gspline/Random2.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/guardedExp.h"
#include "core/returnR.h"
#include "dist/truncGamma.h"

namespace Random {

namespace {
// Bisection for the smallest i in [first, last] with u <= cum(i); `last` when
// u lies above every entry (or is NaN). cum(i) must be non-decreasing.
template <class Cum>
int bisect(double u, int first, int last, const Cum& cum) {
  // With lo == hi the loop below would never end, because its exit test needs hi == lo + 1.
  if (first == last) return first;
  int lo = first, hi = last;
  while (hi != lo + 1) {
    // Here hi - lo is at least 2, so mid lies strictly between them and the interval shrinks on
    // every pass; lo = 0, hi = 3 gives mid = 2.
    const int mid = static_cast<int>(std::ceil((lo + hi) * 0.5));
    if (u <= cum(mid))
      hi = mid;
    else
      lo = mid;
  }
  // The loop never compares u with cum(first), so lo still needs a test: with cumulative weights
  // 0.2, 0.5, 1 and u = 0.1 it stops at lo = 0, hi = 1, and 0.1 <= 0.2 selects 0.
  return u <= cum(lo) ? lo : hi;
}

// Cumulative weights in place from weights or (guarded) log-weights.
void cumulate(double* w, int nw, bool logw) {
  if (nw <= 0) return;
  if (logw) {
    w[0] = guardedExp(w[0]);
    for (int j = 1; j < nw; j++) w[j] = guardedExp(w[j]) + w[j - 1];
  } else {
    for (int j = 1; j < nw; j++) w[j] += w[j - 1];
  }
}
}  // namespace

void rltruncGamma(double* x, const double* shape, const double* rate,
                  const double* limit, const int* n) {
  truncGamma::draw(x, *shape, 1 / (*rate), *limit, *n);
}

int findIndex(double u, int first, int last, const double* cumw) {
  return bisect(u, first, last, [cumw](int i) { return cumw[i]; });
}

int findUniformIndex(double u, int first, int last, int n) {
  const double dn = n;
  return bisect(u, first, last, [dn](int i) { return (i + 1) / dn; });
}

void discreteSampler2(int* sampled, double* w, const int* nw, const int* n,
                      const int* cumul) {
  // A single component needs no draw, so w stays untouched and no random number is used up.
  if (*nw < 2) {
    for (int i = 0; i < *n; i++) sampled[i] = 0;
    return;
  }
  if (!*cumul) cumulate(w, *nw, false);
  const double total = w[*nw - 1];
  for (int i = 0; i < *n; i++) {
    // Scaling the uniform by the total spares normalising the weights.
    const double u = Rf_runif(0, total);
    sampled[i] = findIndex(u, 0, *nw - 1, w);
  }
}

void rGspline1(double* x, double* w, const int* n, const double* knots,
               const double* sigma, const int* nknots, const double* intercept,
               const double* scale, const int* logw) {
  if (*nknots < 1) errorR("Error in Random2: rGspline1(). nknots must be at least 1");
  cumulate(w, *nknots, *logw != 0);
  const double total = w[*nknots - 1];
  for (int i = 0; i < *n; i++) {
    const double u = Rf_runif(0, total);
    const int j = findIndex(u, 0, *nknots - 1, w);
    const double z = norm_rand();
    x[i] = (z * sigma[j] + knots[j]) * (*scale) + (*intercept);
  }
}

void rBiGspline(double* x, double* w, int* ind, const int* n,
                const double* knots1, const double* knots2,
                const double* sigma1, const double* sigma2, const int* nknots1,
                const int* nknots, const double* intercept, const double* scale,
                const int* logw, const int* onlyNonZero) {
  // The first margin runs fastest in w. With 7 components and nknots1 = 3, component 6 would fall
  // in an incomplete third row.
  if (*nknots < 1 || *nknots1 < 1 || *nknots % *nknots1 != 0)
    errorR("Error in Random2: rBiGspline(). nknots must be a positive multiple of nknots1");
  int count = *nknots;
  if (*onlyNonZero) {
    int m = 0;
    while (m < *nknots && ind[m] == 0) m++;
    if (m == *nknots)
      errorR("Error in Random2: rBiGspline(). All G-spline components have zero weights", 99);
    // Compaction reads ahead of where it writes, so w and ind are reused.
    w[0] = *logw ? guardedExp(w[m]) : w[m];
    // From here ind changes from flags to original component numbers. Flags 0, 1, 0, 1 with
    // weights 2 and 3 at the ones give w = 2, 5, ind = 1, 3 and count = 2, so a caller must reset
    // both arrays before another call.
    ind[0] = m;
    count = 1;
    for (int i = m + 1; i < *nknots; i++) {
      if (ind[i] == 0) continue;
      w[count] = w[count - 1] + (*logw ? guardedExp(w[i]) : w[i]);
      ind[count] = i;
      count++;
    }
  } else {
    cumulate(w, *nknots, *logw != 0);
  }

  const double total = w[count - 1];
  for (int i = 0; i < *n; i++) {
    const double u = Rf_runif(0, total);
    const int j = findIndex(u, 0, count - 1, w);
    const int c = *onlyNonZero ? ind[j] : j;
    // Component 7 with nknots1 = 3 has i1 = 1 and i2 = 2.
    const int i1 = c % *nknots1, i2 = c / *nknots1;
    const double z1 = norm_rand();
    x[2 * i] = (z1 * sigma1[i1] + knots1[i1]) * scale[0] + intercept[0];
    const double z2 = norm_rand();
    x[2 * i + 1] = (z2 * sigma2[i2] + knots2[i2]) * scale[1] + intercept[1];
  }
}

}  // namespace Random

extern "C" {

// The generators index the knots, sigmas and weights with nknots (and the
// margins with nknots1); a negative n draws nothing.
void rGspline1R(double* x, double* w, int* n, double* knots, double* sigma,
                int* nknots, double* intercept, double* scale, int* logw) {
  if (EntryFrame::run(EntryFrame::drawsRandom, [&] {
        const argCheck::Entry e = argCheck::Entry::plain("Error in Random2: rGspline1R. ");
        argCheck::atLeast(e, "the number of components", *nknots, 1, "nknots");
        Random::rGspline1(x, w, n, knots, sigma, nknots, intercept, scale, logw);
      }))
    EntryFrame::raiseHostError();
}

void rBiGsplineR(double* x, double* w, int* ind, int* n, double* knots1,
                 double* knots2, double* sigma1, double* sigma2, int* nknots1,
                 int* nknots, double* intercept, double* scale, int* logw,
                 int* onlyNonZero) {
  if (EntryFrame::run(EntryFrame::drawsRandom, [&] {
        const argCheck::Entry e = argCheck::Entry::plain("Error in Random2: rBiGsplineR. ");
        argCheck::atLeast(e, "the number of knots of the first margin", *nknots1, 1, "nknots1");
        argCheck::atLeast(e, "the number of components", *nknots, {*nknots1, "nknots1"},
                          "nknots");
        argCheck::require(e, *nknots % *nknots1 == 0,
                          "the number of components must be a multiple of nknots1",
                          "nknots, nknots1");
        // The generator indexes x with the int expression 2 * i + 1, so 2 n itself has to fit an
        // int.
        argCheck::fitsInt(e, "the length 2 n of x", argCheck::product({2, *n}), "n");
        Random::rBiGspline(x, w, ind, n, knots1, knots2, sigma1, sigma2,
                           nknots1, nknots, intercept, scale, logw, onlyNonZero);
      }))
    EntryFrame::raiseHostError();
}

}  // extern "C"
