// Full conditional of one G-spline log-weight and its samplers, shared by the
// univariate and the bivariate G-spline.
//
// pars  = (mu, tau, exp of the current value, current sum of exponentials):
//         mu and tau the prior conditional mean and precision of the
//         log-weight given its neighbours;
// ipars = (N allocated random effects, n_j of them in this component).
// With S = pars[3] - pars[2] + e^a and w = e^a / S the log density is
//   n_j a - N log S - tau (a - mu)^2 / 2,
// for a >= 64 with e^a taken out of S (log S = a + log1p(others e^-a)).
//
// Abscissae: three points with the log density h and derivative hp there.
// ia (one index, or two for the bivariate G-spline) and dim (1 or 2) only
// shape the detail line printed before a sampler failure is reported.
#ifndef MORVEX_GSPLINE_MCMC_GSPLINE2_H
#define MORVEX_GSPLINE_MCMC_GSPLINE2_H

#include "dist/ars.h"

namespace mcmc_Gspline2 {

void full_a_logdens0(const double* a, double* yu, const double* pars, const int* ipars);
void full_a_logdens(const double* a, double* yu, double* ypu, const double* pars,
                    const int* ipars);
// yppu = minus the second derivative.
void full_a_logdens2(const double* a, double* yu, double* ypu, double* yppu, const double* pars,
                     const int* ipars);
// Newton-Raphson callback: what = 0 all three, 1 value, 2 first and minus
// second derivative, 3 value and first derivative. No finiteness test.
void full_a_logdens3(const double* a, double* yu, double* ypu, double* yppu, const double* pars,
                     const int* ipars, const int& what);

// Three abscissae around the mode, 2/sqrt(curvature) apart, found by
// Newton-Raphson from the current value a.
void find_eval_abscis(double* abscis, double* h, double* hp, const int* ia, const int* dim,
                      const double* a, const double* pars, const int* ipars);

// Widens the outer abscissae by their steps until the slope at the left one
// is positive and at the right one negative. Returns false, with the
// abscissae moved as far as they got, when that takes more than
// kMaxBracketMoves moves on a side: the full conditional has no mode (lambda =
// 0 and an empty component), and there is nothing valid to draw.
bool check_abscis(double* abscis, double* h, double* hp, const double* pars, const int* ipars);

// Exact slice draw between the two slice ends (Newton-Raphson from the outer
// abscissae, which it overwrites); overrelaxed when *overrelax != 0.
void sample_a_by_slice(double* newa, double* abscis, double* h, double* hp, const int* ia,
                       const int* dim, const double* a, const double* pars, const int* ipars,
                       const int* overrelax);

// Adaptive rejection draw (the fifth from one refining envelope). A set of
// points the sampler cannot use (not log-concave, tangents meeting outside,
// no envelope mass, no candidate accepted) falls back to a slice draw
// without overrelaxation; then, for *type = ARSquantile_, the abscissae are
// reset around the prior mean (mu -/+ 3/sqrt(tau)), since the slice draw
// leaves them unsorted. Otherwise, for *type = ARSquantile_, the abscissae
// become the 0.15, 0.5, 0.85 quantiles of the final envelope.
void sample_a_by_ARS(double* newa, double* abscis, double* h, double* hp, double* rwv, int* iwv,
                     const int* ia, const int* dim, const double* a, const double* pars,
                     const int* ipars, const int* type);

// The draws of sample_a_by_ARS from the envelope in iwv/rwv (log density h):
// kArsDraws draws, the last one in *newa. Returns 0, or the sampler's code for
// points it cannot use (5, 8 no candidate accepted, 9, and 7: a new abscissa
// so close to an old one that their tangents' intersection is lost to
// rounding, which happens on very peaked full conditionals), which the caller
// meets by drawing otherwise; too many zeros from the generator are reported
// as an error.
int ars_draws(double* newa, int* iwv, double* rwv, ars_logdens_fn h, const double* pars,
              const int* ipars);

// One draw of a log-weight by update type *type (Slice_, ARSquantile_ or
// ARSmode_): abscissae (found around the mode, or the stored ones evaluated),
// bracketing, then the sampler. Returns false and leaves *newa = *a when the
// full conditional cannot be bracketed. `where` names the caller in the
// message for another type ("Gspline2_updateWeights: Gspline2::update_a1").
bool draw_a(double* newa, double* abscis, double* h, double* hp, double* rwv, int* iwv,
            const int* ia, const int* dim, const double* a, const double* pars, const int* ipars,
            const int* type, const int* overrelax, const char* where);

// The starting abscissae (mu - 3/sqrt(tau), mu, mu + 3/sqrt(tau)); a spread
// of 3 when tau is not positive.
void start_abscis(double* abscis, double mu, double tau);

}  // namespace mcmc_Gspline2

#endif
