// Moves of a univariate G-spline random effect b_k = mu + d z_k (d the scale,
// z_k from the mixture sum_j w_j N(knot_j, sigma^2)) drawn with the
// allocations summed out. Given its allocation, each b_k pins a location or
// scale change to a spread of order sigma / sqrt(N) (sigma small), so the
// moves the allocations would block are made on their marginal, by
// random-walk Metropolis steps whose scales depend only on what the moves
// leave alone. The allocations must be drawn from their full conditional
// right after, before anything else reads them: each move and that draw are
// then one blocked draw.
//
// Location: the fixed intercept(s) up by delta, every b_k down by delta, a
// line along which the likelihood is flat; the intercepts' normal prior and
// the mixture density are all that see delta.
// Scale: d alone with the b_k fixed; no likelihood sees it.
#ifndef MORVEX_MODEL_GSPLINECOLLAPSED_H
#define MORVEX_MODEL_GSPLINECOLLAPSED_H

#include "model/NormalRE.h"

class Gspline2;

namespace gsplineCollapsed {

// sum_k log sum_j w_j N(b_k - mu - delta; d knot_j, d^2 sigma^2) up to a
// constant, over the components the allocation draw considers (those whose
// relative weight for b_k exceeds the G-spline's null weight). b_k is
// b[k * stride].
double logMixture(const Gspline2& g, const double* b, const int& stride, const int& N,
                  const double& mu, const double& delta, const double& d);
// The same with the L log-weights a in place of g's, centred at mu.
double logMixtureAt(const Gspline2& g, const double* a, const double* b, const int& stride,
                    const int& N, const double& mu, const double& d);

// One Metropolis step of the location from delta = 0 under the target
// logMixture(delta) - A0 delta^2 / 2 + B0 delta (the intercepts' prior along
// delta) with R's current scale; the accepted delta or 0. The proposal's
// standard deviation is 2.4 d sd(mixture) / sqrt(N).
double drawShift(const Gspline2& g, const NormalRE& R, const double* b, const int& stride,
                 const double& A0, const double& B0);

// One Metropolis step of log d (standard deviation 2.4 / sqrt(2N)) under
// logMixture at the fixed effects plus R's prior of d; on acceptance R's
// precision, its root and variance and g's scaling follow. Returns whether
// it accepted. R: one random effect with a uniform-SD or gamma prior.
bool drawScale(Gspline2* g, NormalRE* R);

// R's scale d = exp(logD): its precision, root and variance, and g's scaling.
void setScale(Gspline2* g, NormalRE* R, const double& logD);

}  // namespace gsplineCollapsed

#endif
