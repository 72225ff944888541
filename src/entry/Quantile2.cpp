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
// The band pass pays from this many values on, for at most this many bands;
// its subsample has at most kSampleMax values, and its bounds lie kSpread
// standard deviations of the subsample's ranks beyond each band.
const int kFilterFrom = 512;
const int kMaxBands = 4;
const int kSampleMax = 128;
const double kSpread = 3.0;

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
struct Before {
  // Bitwise, not short-circuit: no branch for the partitions to mispredict.
  bool operator()(double a, double b) const { return (a < b) | ((b != b) & (a == a)); }
};
const Before before{};

// Puts the r-th smallest value of a[from .. to) at a[r], smaller ones (by
// before) before it and larger ones after: quickselect with branch-free
// partitions, first by "before the pivot", then the rest by "equal to it" (so
// ties cannot stall it); std::nth_element takes over from a depth no random
// column reaches.
void selectRank(double* a, int from, int to, int r) {
  for (int depth = 0; to - from > 16; depth++) {
    if (depth > 64) {
      std::nth_element(a + from, a + r, a + to, before);
      return;
    }
    const double x = a[from], y = a[from + (to - from) / 2], z = a[to - 1];
    const double pivot = before(x, y) ? (before(y, z) ? y : before(x, z) ? z : x)
                                      : (before(x, z) ? x : before(y, z) ? z : y);
    int j = from;
    for (int i = from; i < to; i++) {
      const double v = a[i];
      a[i] = a[j];
      a[j] = v;
      j += before(v, pivot);
    }
    if (r < j) {
      to = j;
      continue;
    }
    int e = j;
    for (int i = j; i < to; i++) {
      const double v = a[i];
      a[i] = a[e];
      a[e] = v;
      e += !before(pivot, v);
    }
    if (r < e) return;
    from = e;
  }
  for (int i = from + 1; i < to; i++) {
    const double v = a[i];
    int k = i;
    for (; k > from && before(v, a[k - 1]); k--) a[k] = a[k - 1];
    a[k] = v;
  }
}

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
      selectRank(a, from, to, r);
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
    : _prob(prob), _nrow(nrow), _sampleSize(0), _lo(nprob), _hi(nprob) {
  std::vector<int> lo(nprob), hi(nprob);
  for (int k = 0; k < nprob; k++) {
    positions(prob[k], nrow, &lo[k], &hi[k]);
    _ranks.push_back(lo[k]);
    _ranks.push_back(hi[k]);
  }
  std::sort(_ranks.begin(), _ranks.end());
  _ranks.erase(std::unique(_ranks.begin(), _ranks.end()), _ranks.end());
  const auto place = [&](int rank) {
    return static_cast<int>(std::lower_bound(_ranks.begin(), _ranks.end(), rank) - _ranks.begin());
  };
  for (int k = 0; k < nprob; k++) {
    _lo[k] = place(lo[k]);
    _hi[k] = place(hi[k]);
  }
  if (nrow < kFilterFrom || _ranks.empty()) return;

  // Order statistics closer than a sixteenth of the column share a band.
  const int nr = static_cast<int>(_ranks.size());
  for (int i = 0; i < nr; i++) {
    if (!_bands.empty() && _ranks[i] - _ranks[_bands.back().last] <= nrow / 16)
      _bands.back().last = i;
    else
      _bands.push_back(Band{i, i, 0, 0});
  }
  if (static_cast<int>(_bands.size()) > kMaxBands) {
    _bands.clear();
    return;
  }
  _sampleSize = std::min(kSampleMax, nrow / 8);
  const double s = _sampleSize;
  for (Band& b : _bands) {
    // Sample ranks kSpread standard deviations (plus one) beyond the band.
    const double pLo = static_cast<double>(_ranks[b.first]) / nrow;
    const double pHi = static_cast<double>(_ranks[b.last] + 1) / nrow;
    const double lo = pLo * s - kSpread * std::sqrt(s * pLo * (1 - pLo)) - 1;
    const double hi = pHi * s + kSpread * std::sqrt(s * pHi * (1 - pHi)) + 1;
    b.sampleLo = lo < 0 ? -1 : static_cast<int>(std::floor(lo));
    b.sampleHi = hi >= s ? _sampleSize : static_cast<int>(std::ceil(hi));
    if (b.sampleLo >= 0) _sampleRanks.push_back(b.sampleLo);
    if (b.sampleHi < _sampleSize) _sampleRanks.push_back(b.sampleHi);
  }
  std::sort(_sampleRanks.begin(), _sampleRanks.end());
  _sampleRanks.erase(std::unique(_sampleRanks.begin(), _sampleRanks.end()), _sampleRanks.end());
}

void Rule::allocate(Scratch& scratch) const {
  scratch.values.assign(_bands.size() * _nrow + _sampleSize, 0.0);
  scratch.ranks.assign(_ranks.size(), 0);
  scratch.stat.assign(_ranks.size(), 0.0);
}

// The band pass: scratch.stat[i] := the _ranks[i]-th smallest value of col;
// false when a band's bounds miss its order statistics (nothing is usable).
bool Rule::filtered(const double* col, Scratch& scratch) const {
  const int nb = static_cast<int>(_bands.size());
  double* sample = scratch.values.data() + static_cast<long long>(nb) * _nrow;
  const int step = _nrow / _sampleSize;
  for (int i = 0; i < _sampleSize; i++) sample[i] = col[static_cast<long long>(i) * step];
  selectRanks(sample, 0, _sampleSize, _sampleRanks.data(), static_cast<int>(_sampleRanks.size()));

  int below[kMaxBands], kept[kMaxBands];
  double* buf[kMaxBands];
  for (int b = 0; b < nb; b++) {
    // NaN counts as larger than every number: it is never below nor between
    // the bounds, and a NaN bound keeps nothing, which the counts detect.
    const double lo = _bands[b].sampleLo < 0 ? -INFINITY : sample[_bands[b].sampleLo];
    const double hi = _bands[b].sampleHi >= _sampleSize ? INFINITY : sample[_bands[b].sampleHi];
    double* keep = scratch.values.data() + static_cast<long long>(b) * _nrow;
    int nBelow = 0, nKept = 0;
    for (int r = 0; r < _nrow; r++) {
      const double x = col[r];
      nBelow += x < lo;
      keep[nKept] = x;
      nKept += (x >= lo) & (x <= hi);
    }
    below[b] = nBelow;
    kept[b] = nKept;
    buf[b] = keep;
  }
  for (int b = 0; b < nb; b++)
    if (below[b] > _ranks[_bands[b].first] || _ranks[_bands[b].last] >= below[b] + kept[b])
      return false;
  for (int b = 0; b < nb; b++) {
    const Band& band = _bands[b];
    int* shifted = scratch.ranks.data();
    const int n = band.last - band.first + 1;
    for (int i = 0; i < n; i++) shifted[i] = _ranks[band.first + i] - below[b];
    selectRanks(buf[b], 0, kept[b], shifted, n);
    for (int i = 0; i < n; i++) scratch.stat[band.first + i] = buf[b][shifted[i]];
  }
  return true;
}

void Rule::apply(double* col, double* out, long long stride, Scratch& scratch) const {
  double* stat = scratch.stat.data();
  if (_bands.empty() || !filtered(col, scratch)) {
    selectRanks(col, 0, _nrow, _ranks.data(), static_cast<int>(_ranks.size()));
    for (size_t i = 0; i < _ranks.size(); i++) stat[i] = col[_ranks[i]];
  }
  for (size_t k = 0; k < _lo.size(); k++) {
    const double v = stat[_lo[k]], w = stat[_hi[k]];
    out[static_cast<long long>(k) * stride] =
        _lo[k] == _hi[k] ? v : _prob[k] * v + (1 - _prob[k]) * w;
  }
}

void quantile(double* quant, const double* sample, int ncol, int nrow, const double* prob,
              int nprob) {
  if (nprob < 1) return;
  checkProbs(prob, nprob);
  if (ncol < 1 || nrow < 1) return;
  const int block = ncol < kBlock ? ncol : kBlock;
  std::vector<double> col;
  Rule::Scratch scratch;
  try {
    col.resize(static_cast<size_t>(nrow) * block);
  } catch (const std::bad_alloc&) {
    errorR("Not enough memory available in Quantile2: Quantile().", 99);
  }
  const Rule rule(prob, nprob, nrow);
  try {
    rule.allocate(scratch);
  } catch (const std::bad_alloc&) {
    errorR("Not enough memory available in Quantile2: Quantile().", 99);
  }

  for (int j0 = 0; j0 < ncol; j0 += block) {
    const int nb = ncol - j0 < block ? ncol - j0 : block;
    for (int r = 0; r < nrow; r++) {
      const double* row = sample + static_cast<long long>(r) * ncol + j0;
      for (int b = 0; b < nb; b++) col[static_cast<size_t>(b) * nrow + r] = row[b];
    }
    for (int b = 0; b < nb; b++)
      rule.apply(col.data() + static_cast<size_t>(b) * nrow, quant + j0 + b, ncol, scratch);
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
