#include "entry/Quantile2.h"

#include <algorithm>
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

// R's order for sorting with NaN last (rPsort's): NaN after every number.
inline bool before(double a, double b) { return a < b || (b != b && a == a); }

// Puts the order statistics ranks[0 .. nr) (ascending, inside [from, to)) of
// a[from .. to) in their places: one selection at the middle rank, then each
// side on its own, so every requested rank costs one partial sort together.
void selectRanks(double* a, int from, int to, const int* ranks, int nr) {
  while (nr > 0 && to - from > 1) {
    const int mid = nr / 2, r = ranks[mid];
    if (r == from)
      std::iter_swap(a + from, std::min_element(a + from, a + to, before));
    else if (r == to - 1)
      std::iter_swap(a + r, std::max_element(a + from, a + to, before));
    else
      std::nth_element(a + from, a + r, a + to, before);
    selectRanks(a, from, r, ranks, mid);
    from = r + 1;
    ranks += mid + 1;
    nr -= mid + 1;
  }
}
}  // namespace

void checkProbs(const double* prob, int nprob) {
  for (int k = 0; k < nprob; k++) {
    if (!(prob[k] >= 0 && prob[k] <= 1)) {
      Host::printErr("prob[%d]=%g\n", k, prob[k]);
      errorR("Error in Quantile2: Quantile(). prob must lie between 0 and 1");
    }
  }
}

Rule::Rule(const double* prob, int nprob, int nrow)
    : _prob(prob), _nrow(nrow), _lo(nprob), _hi(nprob) {
  for (int k = 0; k < nprob; k++) {
    positions(prob[k], nrow, &_lo[k], &_hi[k]);
    _ranks.push_back(_lo[k]);
    if (_hi[k] != _lo[k]) _ranks.push_back(_hi[k]);
  }
  std::sort(_ranks.begin(), _ranks.end());
  _ranks.erase(std::unique(_ranks.begin(), _ranks.end()), _ranks.end());
}

void Rule::apply(double* col, double* out, long long stride) const {
  selectRanks(col, 0, _nrow, _ranks.data(), static_cast<int>(_ranks.size()));
  for (size_t k = 0; k < _lo.size(); k++) {
    const double v = col[_lo[k]];
    out[static_cast<long long>(k) * stride] =
        _lo[k] == _hi[k] ? v : _prob[k] * v + (1 - _prob[k]) * col[_hi[k]];
  }
}

void quantile(double* quant, const double* sample, int ncol, int nrow, const double* prob,
              int nprob) {
  if (nprob < 1) return;
  checkProbs(prob, nprob);
  if (ncol < 1 || nrow < 1) return;
  const int block = ncol < kBlock ? ncol : kBlock;
  std::vector<double> col;
  try {
    col.resize(static_cast<size_t>(nrow) * block);
  } catch (const std::bad_alloc&) {
    errorR("Not enough memory available in Quantile2: Quantile().", 99);
  }
  const Rule rule(prob, nprob, nrow);

  for (int j0 = 0; j0 < ncol; j0 += block) {
    const int nb = ncol - j0 < block ? ncol - j0 : block;
    for (int r = 0; r < nrow; r++) {
      const double* row = sample + static_cast<long long>(r) * ncol + j0;
      for (int b = 0; b < nb; b++) col[static_cast<size_t>(b) * nrow + r] = row[b];
    }
    for (int b = 0; b < nb; b++)
      rule.apply(col.data() + static_cast<size_t>(b) * nrow, quant + j0 + b, ncol);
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
