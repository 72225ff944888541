// Univariate slice sampling for a density known through its logarithm g.
//
// The caller draws the slice level z = g(x0) - e (e standard exponential);
// a point t is in the slice when g(t) > z. The routines find an interval
// around the slice (stepping out, doubling) and draw the new point x1 from it
// by shrinkage, or move by overrelaxation. Uniforms come from unif_rand(); the
// caller holds GetRNGstate. Nothing is allocated; no state survives a call.
//
// Intervals are double[2] (L, R); g_interval holds g(L), g(R); bound and
// is_bound give an optional lower and upper bound of the support. The stored
// g values are those of the last evaluation at each end: stepping out clamps
// the ends to the bounds without evaluating g again.
//
// The shrinkage routines need x0 in the slice and inside the interval. When it
// is not (g(x0) <= z, e.g. after a non-finite log density, or x0 outside the
// interval) the loop would never end; instead they report, with errorR and
// flag 1, "Trap in slice sampler: <routine>(). The current point is not in the
// slice ..." as soon as a rejected draw equals x0, or "... No point of the
// slice found in 10000 shrinkage steps ..." after that many rejections (a
// valid call shrinks by a factor of about e per rejection and ends long
// before). ss_accept_doubling reports a width w that is not positive.
#ifndef MORVEX_DIST_SLICE_SAMPLING_H
#define MORVEX_DIST_SLICE_SAMPLING_H

// gx = g(x); pars and ipars are the caller's, passed through untouched.
typedef void (*ss_logdens_fn)(const double* x, double* gx, const double* pars,
                              const int* ipars);

extern "C" {

// Stepping out from x0 with steps w, at most m steps in all (m = 1: none).
void ss_stepping_out(double* interval, double* g_interval, const double* x0, const double* z,
                     const double* w, const int* m, const double* bound, const int* is_bound,
                     ss_logdens_fn eval, const double* pars, const int* ipars);

// Doubling from an interval of width w around x0, at most p doublings.
// Bounds stop the growth on their side but do not clamp the interval.
void ss_doubling(double* interval, double* g_interval, const double* x0, const double* z,
                 const double* w, const int* p, const double* bound, const int* is_bound,
                 const int* unimodal, ss_logdens_fn eval, const double* pars, const int* ipars);

// Whether doubling from x1 could have produced the interval found from x0.
void ss_accept_doubling(int* accept, const double* x0, const double* x1, const double* z,
                        const double* w, const double* interval, ss_logdens_fn eval,
                        const double* pars, const int* ipars);

// Shrinkage draw from interval; with doubling != 0 and unimodal == 0 a point
// of the slice must also pass ss_accept_doubling. interval and g_interval
// are left shrunk.
void ss_shrinkage_sample(double* x1, double* interval, double* g_interval, const double* x0,
                         const double* z, const double* w, const int* doubling,
                         const int* unimodal, ss_logdens_fn eval, const double* pars,
                         const int* ipars);

// Overrelaxed move with the slice ends located by at most a bisections. When
// the interval is narrower than 1.1 w it is first narrowed around the slice
// and left so in interval. The seventh argument is not read.
void ss_bisection_overrelax(double* x1, double* interval, const double* x0, const double* z,
                            const double* w, const int* a, const int*, ss_logdens_fn eval,
                            const double* pars, const int* ipars);

// Shrinkage draw from an interval that holds the whole slice.
void ss_exact_sample(double* x1, double* interval, double* g_interval, const double* x0,
                     const double* z, ss_logdens_fn eval, const double* pars, const int* ipars);

// Overrelaxed move L + R - x0 for an interval whose ends are the slice ends;
// x1 = x0 when the reflected point is not in the slice. Draws nothing.
void ss_exact_overrelax(double* x1, const double* interval, const double* x0, const double* z,
                        ss_logdens_fn eval, const double* pars, const int* ipars);

}  // extern "C"

#endif
