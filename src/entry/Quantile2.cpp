#include "entry/Quantile2.h"

#include <R.h>
#include <R_ext/Utils.h>

#include <cmath>
#include <vector>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/returnR.h"

namespace Quantile2 {

namespace {
const double kIntegerTol = 1e-8;
// Columns gathered together: the sample is read row by row in runs of this
// many values instead of one value per row and column (stride ncol).
const int kBlock = 32;

void positions(double P, int nrow, int* lo, int* hi) {
  if (P == 0) {
    *lo = *hi = 0;
    return;
  }
  if (P == 1) {
    *lo = *hi = nrow - 1;
    return;
  }
  const double x = P * nrow;
  const double g = std::floor(x + kIntegerTol);
  if (std::fabs(x - g) < kIntegerTol) {
    *hi = static_cast<int>(g);
    *lo = *hi - 1;
  } else {
    *lo = *hi = static_cast<int>(std::floor(x));
  }
  // Near 0 (or nrow) the rule names an order statistic before the first (after
  // the last) one: take the nearest that exists.
  if (*lo < 0) *lo = 0;
  if (*hi > nrow - 1) *hi = nrow - 1;
  if (*lo > *hi) *lo = *hi;
}
}  // namespace

void quantile(double* quant, const double* sample, int ncol, int nrow, const double* prob,
              int nprob) {
  if (nprob < 1) return;
  for (int k = 0; k < nprob; k++) {
    if (!(prob[k] >= 0 && prob[k] <= 1)) {
      Host::printErr("prob[%d]=%g\n", k, prob[k]);
      errorR("Error in Quantile2: Quantile(). prob must lie between 0 and 1");
    }
  }
  if (ncol < 1 || nrow < 1) return;
  std::vector<int> lo, hi;
  std::vector<double> col;
  const int block = ncol < kBlock ? ncol : kBlock;
  try {
    lo.resize(nprob);
    hi.resize(nprob);
    col.resize(static_cast<size_t>(nrow) * block);
  } catch (const std::bad_alloc&) {
    errorR("Not enough memory available in Quantile2: Quantile().", 99);
  }
  for (int k = 0; k < nprob; k++) positions(prob[k], nrow, &lo[k], &hi[k]);

  for (int j0 = 0; j0 < ncol; j0 += block) {
    const int nb = ncol - j0 < block ? ncol - j0 : block;
    for (int r = 0; r < nrow; r++) {
      const double* row = sample + static_cast<long long>(r) * ncol + j0;
      for (int b = 0; b < nb; b++) col[static_cast<size_t>(b) * nrow + r] = row[b];
    }
    for (int b = 0; b < nb; b++) {
      double* buf = col.data() + static_cast<size_t>(b) * nrow;
      const int j = j0 + b;
      for (int k = 0; k < nprob; k++) {
        rPsort(buf, nrow, lo[k]);
        const double v = buf[lo[k]];
        double q = v;
        if (lo[k] != hi[k]) {
          rPsort(buf + lo[k] + 1, nrow - lo[k] - 1, 0);
          q = prob[k] * v + (1 - prob[k]) * buf[lo[k] + 1];
        }
        quant[static_cast<long long>(k) * ncol + j] = q;
      }
    }
  }
}

}  // namespace Quantile2

extern "C" {

void Quantile(double* quant, double* sample, int* ncol, int* nrow, double* prob, int* nprob) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        const argCheck::Entry e = argCheck::Entry::plain("Error in Quantile2: Quantile(). ");
        argCheck::atLeast(e, "the number of columns", *ncol, 0, "ncol");
        argCheck::atLeast(e, "the number of rows", *nrow, 0, "nrow");
        argCheck::lengthsFit(e, {{"the length nrow*ncol of sample",
                                  argCheck::product({*nrow, *ncol}), "nrow, ncol"},
                                 {"the length nprob*ncol of quant",
                                  argCheck::product({*nprob, *ncol}), "nprob, ncol"}});
        Quantile2::quantile(quant, sample, *ncol, *nrow, prob, *nprob);
      }))
    EntryFrame::raiseHostError();
}

}  // extern "C"
