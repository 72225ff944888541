// Column quantiles of a sample stored row after row.
#ifndef MORVEX_ENTRY_QUANTILE2_H
#define MORVEX_ENTRY_QUANTILE2_H

#include <vector>

namespace Quantile2 {

// quant[k ncol + j] = the prob[k]-quantile of the nrow values sample[r ncol + j]
// of column j. Every probability is checked before anything is written. The
// rule weights two order statistics only at integer positions P nrow (within
// 1e-8): P v + (1 - P) w with v, w the (P nrow)-th and next smallest values;
// elsewhere it takes the ceil(P nrow)-th smallest. Order statistics outside
// 1..nrow (P nrow within 1e-8 of 0 or of nrow) are taken as the nearest one.
// NaN counts as larger than every number.
void quantile(double* quant, const double* sample, int ncol, int nrow, const double* prob,
              int nprob);

// Errors unless every probability lies in [0, 1].
void checkProbs(const double* prob, int nprob);

// The rule above for nrow values and checked probabilities: the order
// statistics it needs, found for one column at a time. Exact for any data:
// bounds for each group of nearby order statistics are taken from a strided
// subsample, one pass keeps the values between them, and the statistics are
// selected among those; when a group is missed (rare with random data, always
// detected by the counts) the whole column is partially sorted instead.
class Rule {
 public:
  Rule(const double* prob, int nprob, int nrow);

  // Work storage of one caller of apply().
  struct Scratch {
    std::vector<double> values;
    std::vector<int> ranks;
    std::vector<double> stat;
  };
  void allocate(Scratch& scratch) const;

  // out[k stride] = the prob[k]-quantile of the nrow values in col, which are
  // reordered. Allocates nothing.
  void apply(double* col, double* out, long long stride, Scratch& scratch) const;

 private:
  struct Band {
    int first, last;         // its order statistics: _ranks[first .. last]
    int sampleLo, sampleHi;  // ranks of its bounds in the subsample (open: -1, size)
  };
  const double* _prob;
  int _nrow, _sampleSize;
  std::vector<int> _lo, _hi;  // per probability: indices into _ranks
  std::vector<int> _ranks;    // every needed order statistic (0-based), ascending, once
  std::vector<int> _sampleRanks;  // bounds' ranks in the subsample, ascending, once
  std::vector<Band> _bands;       // empty: every column is partially sorted whole

  bool filtered(const double* col, Scratch& scratch) const;
};

}  // namespace Quantile2

extern "C" {
void Quantile(double* quant, double* sample, int* ncol, int* nrow, double* prob, int* nprob);
}

#endif
