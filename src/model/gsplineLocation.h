// A move of a univariate G-spline random intercept along the ridge of the
// mixture's location and the intercept: the log-weights' constraint (mean 0,
// or 0 at the reference) removes only their constant, so the mixture of
// z_k = (b_k - mu) / d may sit anywhere on the knot grid, the intercept
// following it; the collapsed shift (gsplineCollapsed.h) moves the intercept
// against the b_k with the mixture held, so it crosses that ridge only in
// steps of order sd(mixture) d / sqrt(N).
//
// With the allocations summed out and delta ~ N(0, s^2), t = -d delta:
//
//   a' = a + p(x - delta) - p(x) = a - 2 q delta x + const,
//   intercept(s) up by t, every b_k down by t (the likelihood is flat),
//
// p(x) = c + l x + q x^2 the least-squares quadratic of the log-weights over
// the knots x: the trend moves right by delta, so the mixture of
// z' = z + delta keeps its shape save at the grid's edges; the constant goes
// to the constraint.
//
// Bijection and Jacobian: q(a') = q(a) (x lies in the span of 1 and the
// linear term, orthogonal to the quadratic one), so on the constrained
// log-weights the map adds -2 delta q(a) to the linear coordinate: unipotent,
// determinant 1, its inverse the map with -delta, proposed with the same
// probability. (intercept, b) are translated: Jacobian 1. The target given
// d, lambda, and the sums intercept + b_k is
//
//   pi = p(intercepts) p(a | lambda) prod_k sum_j w_j N(b_k; mu + d x_j, (d sigma)^2),
//
// so the log acceptance ratio is log pi' - log pi, the intercepts' normal
// prior along t being -A0 t^2 / 2 + B0 t. A proposal with a log-weight at or
// above the G-spline's cap is refused. The allocations must be drawn from
// their full conditional right after, as after the other collapsed moves.
#ifndef MORVEX_MODEL_GSPLINELOCATION_H
#define MORVEX_MODEL_GSPLINELOCATION_H

#include "model/NormalRE.h"

class Gspline2;

namespace gsplineLocation {

// out = the log-weights a with their quadratic trend moved right by delta,
// shifted to g's constraint. out may not be a.
void propose(double* out, const Gspline2& g, const double* a, double delta);

// The proposal with delta (into aProp) and its log acceptance ratio (-Inf
// outside the support): b_k is b[k * stride], A0 and B0 the intercepts'
// prior along their shift.
double logRatio(Gspline2& g, const NormalRE& R, const double* b, int stride, double A0,
                double B0, double delta, double* aProp);

// One Metropolis-Hastings step; on acceptance g's log-weights follow and the
// shift t of the intercepts (the b_k move by -t, as the caller does for the
// collapsed shift) is returned, else 0.
double draw(Gspline2* g, const NormalRE& R, const double* b, int stride, double A0, double B0);

}  // namespace gsplineLocation

#endif
