// Adaptive rejection sampling with tangents for a log-concave univariate
// density h known up to a constant, with its derivative.
//
// The envelope lives in two caller-owned work arrays, so one envelope can be
// built once (initial_), sampled from several times while it is refined
// (sample_), and asked for quantiles (quantile_):
//   iwv: ns + 7 ints     (ilow, ihigh, ns, n, lb, ub, ipt[1..ns+1])
//   rwv: 6(ns + 1) + 9   (hulb, huub, emax, eps, cu, alcu, huzmax, xlb, xub,
//                         then z, huz, scum, x, hx, hpx, ns + 1 each)
// Positions of abscissae are 1-based; the order from left to right is the
// list that starts at ilow and follows ipt (0 ends it). Every exponential is
// taken relative to huzmax, and exp(t) with t < -emax counts as 0.
//
// ifault codes (0 = success):
//   1  initial_: m < 1, or m = 1 with neither bound
//   2  initial_: ns < m
//   3  initial_: no lower bound and h' at the leftmost abscissa below eps
//   4  initial_: no upper bound and h' at the rightmost abscissa above -eps
//   5  intersection_, update_ (so initial_, sample_): the points are not
//      log-concave (a point above another's tangent, or slopes increasing)
//   6  spl1_/sample_: the uniform generator returned exactly 0
//   7  intersection_ (so initial_, sample_): tangents meet outside the
//      interval of their abscissae
//   8  spl1_/sample_: no candidate accepted in 3 ns attempts
//   9  update_ (so initial_, sample_): the envelope mass is not positive and
//      finite (e.g. a non-finite log density at a candidate)
// The first fault ends the call. After a non-zero code other than 6 the
// envelope must be built again before it is used. Codes 8 and 9 are
// recoverable like 5: the caller may draw by another method.
//
// Reported errors (errorR): "Trap in ARS: infinite while in update_ of ars
// near l. 810" (a corrupt list, flag 1); quantile_: "C++ Error: Not a
// probability supplied to quantile_." and "C++ Error: Probabilities not
// sorted in quantile_." (flag 99, nothing written), "Trap in ARS: NaN is not
// allowed" (flag 1) for a quantile that is not finite.
//
// Uniforms come from unif_rand(); the caller holds GetRNGstate. Nothing is
// allocated.
#ifndef MORVEX_DIST_ARS_H
#define MORVEX_DIST_ARS_H

// hx = log h(x), hpx = its derivative; pars and ipars passed through.
typedef void (*ars_logdens_fn)(const double* x, double* hx, double* hpx, const double* pars,
                               const int* ipars);

extern "C" {

// Builds the envelope from m abscissae x (with hx, hpx there); lb/ub say
// whether xlb/xub bound the support. Writes nothing on codes 1 and 2.
void initial_(int* ns, int* m, double* emax, double* x, double* hx, double* hpx, int* lb,
              double* xlb, int* ub, double* xub, int* ifault, int* iwv, double* rwv);

// Draws one value into beta, adding rejected candidates to the envelope
// while fewer than ns are stored.
void sample_(int* iwv, double* rwv, ars_logdens_fn h, const double* pars, const int* ipars,
             double* beta, int* ifault);

// Quantiles of the normalised envelope at nprob ascending probabilities;
// probabilities within eps of 0 (1) give the lower (upper) bound, or
// -/+3.4028234663852886e38 without one.
void quantile_(int* iwv, double* rwv, int* nprob, double* prob, double* q);

// The sampling loop of sample_ on the unpacked work arrays (ipt, scum, x, hx,
// hpx, z, huz point at their first element, position 1).
void spl1_(int* ns, int* n, int* ilow, int* ihigh, int* ipt, double* scum, double* cu,
           double* x, double* hx, double* hpx, double* z, double* huz, double* huzmax, int* lb,
           double* xlb, double* hulb, int* ub, double* xub, double* huub, ars_logdens_fn h,
           const double* pars, const int* ipars, double* beta, int* ifault, double* emax,
           double* eps, double* alcu);

// Inversion of the envelope at u in (0, 1): beta, the position i of its
// segment and j of the segment to its left (0 for the first).
void splhull_(double* u, int* ipt, int* ilow, int* lb, double* xlb, double* hulb, int* ub,
              double* xub, double* huz, double* huzmax, double* cu, double* x, double* hx,
              double* hpx, double* z, double* scum, double* eps, double* emax, double* beta,
              int* i, int* j);

// Intersection (z1, hz1) of the tangents at x1 < x2; ifault 0, 5 or 7.
void intersection_(double* x1, double* y1, double* yp1, double* x2, double* y2, double* yp2,
                   double* z1, double* hz1, double* eps, int* ifault);

// Inserts the point stored at position n + 1 (n is incremented) and
// recomputes the envelope; ifault 0, 5, 7 or 9.
void update_(int* n, int* ilow, int* ihigh, int* ipt, double* scum, double* cu, double* x,
             double* hx, double* hpx, double* z, double* huz, double* huzmax, double* emax,
             int* lb, double* xlb, double* hulb, int* ub, double* xub, double* huub, int* ifault,
             double* eps, double* alcu);

}  // extern "C"

#endif
