// Random effects of new clusters drawn from one iteration's random-effect
// distribution, and the progress counter of the prediction and summary entries.
//
// b receives N vectors of dimension dim (1 or 2 for a G-spline) one after
// another. Draws, cluster 0 first: a normal vector takes dim standard normals;
// a G-spline value one uniform for the component, then one standard normal per
// margin. D (packed, order dim) is replaced by its Cholesky factor; a G-spline
// scale holding a variance (isVar != 0) or precision is replaced by the
// standard deviation sqrt(s) or 1/sqrt(s). G-spline weights w are consumed
// (turned into cumulative weights); log-weights are shifted by their maximum
// first, so any finite log-weights give the same draws as the weights.
#ifndef MORVEX_ENTRY_PREDICT_COMMON_H
#define MORVEX_ENTRY_PREDICT_COMMON_H

#include <vector>

namespace predict_common {

void predict_Nrandom_effect_Zero(double* b, double* D, const int* dim, const int* N,
                                 const int* isVar);
void predict_Nrandom_effect(double* b, double* D, const double* mu, const int* dim,
                            const int* N, const int* isVar);

void predict_G1random_effect_Zero(double* b, double* w, double* scale, const int* N,
                                  const int* isVar, const double* knots, const double* sigma,
                                  const int* nknots, const int* logw);
void predict_G1random_effect(double* b, double* w, double* scale, const double* mu,
                             const int* N, const int* isVar, const double* knots,
                             const double* sigma, const int* nknots, const int* logw);

void predict_GBirandom_effect_Zero(double* b, double* w, int* ind, double* scale, const int* N,
                                   const int* isVar, const double* knots1,
                                   const double* knots2, const double* sigma1,
                                   const double* sigma2, const int* nknots, const int* total,
                                   const int* logw, const int* onlyNonZero);
void predict_GBirandom_effect(double* b, double* w, int* ind, double* scale, const double* mu,
                              const int* N, const int* isVar, const double* knots1,
                              const double* knots2, const double* sigma1,
                              const double* sigma2, const int* nknots, const int* total,
                              const int* logw, const int* onlyNonZero);

// With i = iter + 1: when i is a multiple of nwrite or i = niter, moves back
// `backs` characters, prints i and sets backs to its number of digits.
void print_iter_info2(int& backs, const int& iter, const int& nwrite, const int& niter);

// Shifts the used log-weights (ind[j] != 0; ind may be null: all) by their
// maximum, in place, and checks that the weights have a positive finite total.
// `where` names the caller in the message.
void normaliseWeights(double* w, const int* ind, int n, bool logw, const char* where);

// Zero-filled work storage of an entry; an allocation failure is reported in
// the entry's module with `what` (flag 99).
void allocateZeroed(std::vector<double>& v, long long len, const char* module, const char* what);

// The reading settings of the density summaries: niter >= 1, skip >= 0 and
// 1 <= by <= niter; a failure prints its detail line and reports
// "<prefix><message>".
void checkReading(const char* prefix, int niter, int skip, int by);

}  // namespace predict_common

#endif
