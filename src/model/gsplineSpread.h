// A move of a univariate G-spline random intercept b_k = mu + d z_k along the
// ridge of its scale d and the spread of the mixture of z_k: d up with the
// mixture narrowed leaves the law of the b_k nearly as it is, so the
// componentwise updates (allocations, log-weights, d) cross that ridge only
// slowly.
//
// With the b_k, mu and lambda held, the allocations summed out, c = e^eps
// (eps ~ N(0, s^2)) and x_j the knots:
//
//   d' = c d,   a' = a + (S_c - I) P a,   then shifted by the constraint,
//
// P the least-squares projection onto the polynomials of degree <= 2 in x
// and S_c p(x) = p(c x): the quadratic and linear parts of the log-weights
// take the shape of the law of z / c = z d / d', the rest stays. On a
// normal-shaped mixture (quadratic log-weights) that is the exact narrowing
// by 1/c, save the basis SD, which stays.
//
// Bijection and Jacobian: on polynomials + their orthogonal complement the
// map is diag(1, c, c^2) (constant, linear, quadratic) times the identity; its
// inverse is the map with 1/c, proposed with probability equal to that of c
// (eps -> -eps). S_c keeps the constants, so on the constrained log-weights
// (a quotient by the constants: mean 0, or 0 at the reference) the map is
// linear with determinant c^3; log d moves by eps, Jacobian 1. The target,
// the density of (log d, a) given b, mu, lambda with the allocations summed
// out, is
//
//   pi = p(log d) p(a | lambda) prod_k sum_j w_j N(b_k; mu + d x_j, (d sigma)^2),
//
// w_j = e^a_j / sum e^a, so the log acceptance ratio is
//   log pi(log d', a') - log pi(log d, a) + 3 eps.
// A proposal with a log-weight at or above the G-spline's cap is refused
// (outside the support). The allocations must be drawn from their full
// conditional right after, as after the other collapsed moves
// (gsplineCollapsed.h).
#ifndef MORVEX_MODEL_GSPLINESPREAD_H
#define MORVEX_MODEL_GSPLINESPREAD_H

#include "model/NormalRE.h"

class Gspline2;

namespace gsplineSpread {

// a (g's total_length() values) shifted to g's constraint: mean 0, or 0 at
// the reference.
void constrain(double* a, const Gspline2& g);
// log sum_j e^a_j over L values.
double logSumExp(const double* a, int L);

// The least-squares quadratic of a over the L knots x in the orthogonal basis
// 1, u1 = x - mean(x), u2 = x^2 - mean(x^2) - r u1: a's coefficients c1, c2
// on u1, u2, and r.
struct QuadraticTrend {
  double c1, c2, r;
};
QuadraticTrend quadraticTrend(const double* a, const double* x, int L);

// out = the log-weights a (g's total_length() values) narrowed by 1/c = e^-eps
// and shifted to g's constraint: the map above. out may not be a.
void propose(double* out, const Gspline2& g, const double* a, double eps);

// log pi(log d, a) up to a constant, for R's effects and mean and g's lambda.
double logTarget(Gspline2& g, const NormalRE& R, const double* a, double logD);

// The proposal with eps from g's log-weights in aProp, and its log
// acceptance ratio (-Inf outside the support).
double logRatio(Gspline2& g, const NormalRE& R, double eps, double* aProp);

// One Metropolis-Hastings step; on acceptance g's log-weights and R's scale
// (with g's scaling) follow. Returns whether it accepted. Nothing happens
// unless R is one random effect with a uniform-SD or gamma prior of its scale.
bool move(Gspline2* g, NormalRE* R);

}  // namespace gsplineSpread

#endif
