// Bookkeeping of a G-spline's log-weights a (K values) under a GMRF prior:
// the derived state (expa, sumexpa, w, minw, Da, Qa, penalty) kept consistent
// with a, the conversions between a and its K - 1 free coordinates, and the
// Newton-Raphson steps in those coordinates.
//
// constraint 0: the log-weights sum to zero, a[iref] = -sum of the others;
// constraint 1: a[iref] = 0. The free coordinates are a[k], k != iref, in
// increasing k.
//
// Totals and weights use the Part's plain forms (expa from the guarded
// exponential) wherever those are finite and positive; when the total
// overflows or falls below 1e-50 they are formed with the largest log-weight
// taken out (log-sum-exp), so weights are never NaN and log(sumexpa) never
// -Inf for finite log-weights.
#ifndef MORVEX_GMRF_GMRF_GSPLINE_UTIL_H
#define MORVEX_GMRF_GMRF_GSPLINE_UTIL_H

namespace GMRF_Gspline_Util {

const double kMinWeight = 1e-6;

// log(sum exp(a_k)): log(sumexpa) when 1e-50 <= sumexpa < Inf, else the
// log-sum-exp of a.
double logSumexpa(const double* a, const double sumexpa, const int K);

void update4_ll0(double* expa, double* sumexpa, double* Da, double* penalty, const double* a,
                 const int* order, const int* K);
void update4_ll12(double* expa, double* sumexpa, double* Da, double* penalty, double* Qa,
                  double* w, double* minw, const double* a, const int* order, const int* D,
                  const int* K);
void NRstep(double* a, const double* step, const int* constraint, const int* iref,
            const int* K);
void NRstephalve(double* a, double* step, const int* constraint, const int* iref,
                 const int* K);
void copy_within_update(double* expaTo, double* sumexpaTo, double* wTo, double* minwTo,
                        double* DaTo, double* QaTo, double* penaltyTo, double* aTo,
                        const double* expa, const double* sumexpa, const double* w,
                        const double* minw, const double* Da, const double* Qa,
                        const double* penalty, const double* a, const int* constraint,
                        const int* iref, const int* K, const int* Kfree, const int& aatype);
// A gamma(shape, scale) variate conditioned on x > limit.
void rltruncGamma(double* x, const double* shape, const double* scale, const double* limit);

}  // namespace GMRF_Gspline_Util

extern "C" {
void d2a(double* a, const int* constraint, const int* iref, const int* K);
void d2a2(double* a, const double* d, const int* constraint, const int* iref, const int* K);
void a2d(double* a, const int* iref, const int* K);
void a2d2(double* d, const double* a, const int* iref, const int* K);

// Host forms registered under the plain names.
void d2a_host(double* a, int* constraint, int* iref, int* K);
void d2a2_host(double* a, double* d, int* constraint, int* iref, int* K);
void a2d_host(double* a, int* iref, int* K);
void a2d2_host(double* d, double* a, int* iref, int* K);
}

#endif
