/*
 * Assigns each value in each margin to the knot with the largest normal log density, after moving
 * the knots to the scale of the data. The entry checks sizes and scales, then maxPosterProb()
 * rescales sigma and the knots and scans the knots of the margin for each value. The rescaling is
 * done in place, so a second call with the same arrays would apply it twice.
 */
#include "entry/max_poster_prob.h"

#include <R.h>
#include <Rmath.h>

#include "core/argCheck.h"
#include "core/entryFrame.h"

namespace MaxPosterProb {

void maxPosterProb(int* maxInd, double* sigma, double* knots, const int* K, const double* y,
                   int dim, int n, const double* intercept, const double* scale) {
  // Knots lie margin after margin, 2 K[m] + 1 for each: with K = {2, 1}, margin 0 has knots 0..4
  // and margin 1 has 5..7.
  double* knot = knots;
  for (int m = 0; m < dim; m++) {
    sigma[m] *= scale[m];
    for (int j = 0; j <= 2 * K[m]; j++) knot[j] = knot[j] * scale[m] + intercept[m];
    knot += 2 * K[m] + 1;
  }
  for (int i = 0; i < n; i++) {
    knot = knots;
    for (int m = 0; m < dim; m++) {
      const double v = y[i * dim + m];
      int best = 0;
      double bestLog = Rf_dnorm4(v, knot[0], sigma[m], 1);
      for (int j = 1; j <= 2 * K[m]; j++) {
        const double ld = Rf_dnorm4(v, knot[j], sigma[m], 1);
        // With K = 1, knots -1, 0, 1 and v = 0.5, the densities at 0 and 1 tie; j = 2 replaces j =
        // 1 and the stored index is 2 - 1 = 1. Logs keep far-off values comparable where plain
        // densities would underflow to 0.
        if (ld >= bestLog) {
          bestLog = ld;
          best = j;
        }
      }
      maxInd[i * dim + m] = best - K[m];
      knot += 2 * K[m] + 1;
    }
  }
}

}  // namespace MaxPosterProb

extern "C" {

// Everything the loops index with is checked, and the scales the densities
// need, before any caller array is changed.
void max_poster_prob(int* maxInd, double* sigma, double* knots, int* K, double* y, int* dim,
                     int* n, double* intercept, double* scale) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        const argCheck::Entry e =
            argCheck::Entry::plain("Error in max_poster_prob: max_poster_prob(). ");
        argCheck::atLeast(e, "the number of margins", *dim, 1, "dim");
        argCheck::atLeast(e, "the number of values", *n, 0, "n");
        argCheck::elementsAtLeast(e, "the half-widths", K, *dim, 0, "K");
        long long nknots = 0;
        // 2LL widens before multiplying, since 2 K[m] + 1 can exceed an int, and the loop stops at
        // saturation so that the sum stays bounded.
        for (int m = 0; m < *dim && nknots < argCheck::kSaturated; m++) nknots += 2LL * K[m] + 1;
        argCheck::lengthsFit(e, {{"the number of knots", nknots, "K"},
                                 {"the length n*dim of y", argCheck::product({*n, *dim}),
                                  "n, dim"}});
        for (int m = 0; m < *dim; m++) {
          argCheck::above(e, "the basis standard deviation", sigma[m], 0, "sigma");
          argCheck::above(e, "the scale", scale[m], 0, "scale");
          // The product is tested because it becomes the standard deviation: sigma and scale of
          // 1e200 are each finite, their product is not.
          argCheck::require(e, R_FINITE(sigma[m] * scale[m]) && R_FINITE(intercept[m]),
                            "the scaled basis standard deviations and the intercepts must be "
                            "finite",
                            "sigma, scale, intercept");
        }
        MaxPosterProb::maxPosterProb(maxInd, sigma, knots, K, y, *dim, *n, intercept, scale);
      }))
    EntryFrame::raiseHostError();
}

}  // extern "C"
