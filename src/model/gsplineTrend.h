// A move of the bivariate G-spline's log-weights along the tensor-product
// trend i1 i2 of the knot grid (centred knot indices): the direction of the
// mixture's correlation. The weight prior's penalties of order >= 2 leave it
// free, only the weak null-space term sees it, and the joint lambda move
// keeps it; the one-at-a-time updates of the log-weights, each held by its
// neighbours and by the allocations, move along it slowly.
//
// With the random effects b_k, their mean and scale and lambda held and the
// allocations summed out, t ~ N(0, s^2) and u the trend normalised (|u| = 1,
// sum u = 0):
//
//   a' = a + t u.
//
// A translation (Jacobian 1), its inverse proposed with the same density
// (t -> -t). The bivariate G-spline has no constraint other than the
// re-centring of its largest log-weight, which the move leaves to the next
// sweep; the sums use a as it stands. The target, the density of a given
// the b_k (y_k = b_k - mean) with the allocations summed out, is
//
//   log pi(a) = log p(a | lambda)
//             + sum_k log sum_c e^(a_c) N2(y_k; knot_c, diag sigma^2)
//             - N log sum_c e^(a_c),
//
// the knots and basis SDs scaled by the random effects' SDs, each inner sum
// over the components the allocation draw considers (relative weight above
// the null weight). The log acceptance ratio is log pi(a') - log pi(a); a
// log-weight at or above the cap is refused. The allocations must be drawn
// right after (gsplineCollapsed.h).
#ifndef MORVEX_MODEL_GSPLINETREND_H
#define MORVEX_MODEL_GSPLINETREND_H

class BiGspline2;

namespace gsplineTrend {

// The normalised trend u of g's grid, T = total_length() values.
void trend(double* u, const BiGspline2& g);

// sum_k log sum_c (as above), up to a constant, at log-weights a; b holds
// the pairs of N random effects, mean their mean.
double logMixture(const BiGspline2& g, const double* a, const double* b, const double* mean,
                  int N);

// log pi(a) up to a constant.
double logTarget(BiGspline2& g, const double* a, const double* b, const double* mean, int N);

// The proposal a + t u in aProp and its log acceptance ratio (-Inf outside
// the support).
double logRatio(BiGspline2& g, const double* b, const double* mean, int N, double t,
                double* aProp);

// One Metropolis-Hastings step; on acceptance g's log-weights follow.
// Returns whether it accepted.
bool move(BiGspline2* g, const double* b, const double* mean, int N);

}  // namespace gsplineTrend

#endif
