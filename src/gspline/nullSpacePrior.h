// The weak proper prior on the trends of the log-weights that their
// difference penalty leaves free.
//
// With the penalty of order k, p(a | lambda) is proportional to
//   exp(-lambda/2 a'D'D a - kappa/2 a'P1 a),
// P1 the orthogonal projector onto the null space of D (univariate: the
// polynomials of degree < k in the knot index; bivariate with the penalty
// along both margins: their tensor products, degree < k in each index) with
// the constant taken out. The constant is what the identifiability
// constraint fixes (mean 0, or 0 at the reference): the likelihood and both
// terms are unchanged by a shift of every log-weight, so componentwise draws
// followed by the constraint's shift leave the constrained posterior
// invariant, as under the difference penalty alone; on the constrained
// space the prior is proper in every direction.
//
// range(D') and null(D) are orthogonal, so |lambda D'D + kappa P1| (on the
// constrained space) = lambda^rank(D) kappa^(dim null(D) - 1) |D'D|_+: the
// full conditional of lambda keeps its gamma shape from rank(D), and kappa
// is a fixed constant, not multiplied by lambda.
//
// kappa = 1 / (L s^2), s = kNullSpaceSD, L the number of log-weights: a
// trend of the null space, as a unit vector u, has coefficient u'a of prior
// variance 1/kappa, so its root mean square over the knots has prior SD s.
// s = 3 units of log-weight: the standard normal shape on the default grid
// (knots to +-4.5 SD) is a quadratic trend of root mean square 3.0, one SD
// out; the drift of long chains under the difference penalty alone (log-
// weight ranges near 50, a quadratic of root mean square 15) is five out.
// The trends remain weakly identified: the componentwise updates wander
// along them within the prior (bench/gspline_weight_prior.R).
//
// Conditional of a_j given the others: with the difference part's moments
// (mean m_j, precision t_j = lambda (D'D)_jj),
//   precision t_j + kappa P1_jj,
//   mean (t_j m_j + kappa (P1_jj a_j - (P1 a)_j)) / (t_j + kappa P1_jj),
// where (P1 a)_j - P1_jj a_j does not depend on a_j. The object keeps
// c = U'a for an orthonormal basis U of the trends, so (P1 a)_j = U_j c;
// moved() keeps c current as single log-weights change.
//
// The block update of the univariate log-weights (GMRF_Gspline::update)
// takes the term as a fixed quadratic -kappa/2 a'P1 a: it enters the
// normal approximation (gradient -kappa P1 a, precision + kappa P1) and the
// acceptance ratio, and the posterior it targets is proper for every order.
#ifndef MORVEX_GSPLINE_NULLSPACEPRIOR_H
#define MORVEX_GSPLINE_NULLSPACEPRIOR_H

#include "core/MatrixRect.h"

// Prior SD of the root mean square of a null-space trend (log-weight units).
const double kNullSpaceSD = 3.0;

class NullSpacePrior {
 public:
  NullSpacePrior() = default;
  // Trends of a grid of length[0] (x length[1] when dim = 2, first index
  // fastest) log-weights under a penalty of order `order` along each margin;
  // order < 2 leaves none (the object stays inactive).
  void build(const int* length, int dim, int order);
  bool active() const { return _r > 0; }
  int rank() const { return _r; }
  double kappa() const { return _kappa; }
  // c = U'a.
  void refresh(const double* a);
  // a_j changed by delta.
  void moved(int j, double delta);
  // Adds the term to the conditional moments of a_j (value aj).
  void addTo(double* mean, double* prec, int j, double aj) const;
  // P1 a (L values) for the a of the last refresh() and moved() calls.
  void trend(double* out) const;
  // a'P1 a for the a of the last refresh() and moved() calls.
  double quadForm() const;
  // a'P1 a for any L log-weights a.
  double quadFormOf(const double* a) const;
  // P1 as the packed lower triangle by columns (L (L + 1) / 2 values).
  void packedProjector(double* P) const;

 private:
  int _L = 0, _r = 0;
  double _kappa = 0.0;
  MatrixRect<double> _U;     // L x r, row j at _U[j r]
  MatrixRect<double> _c;     // U'a
  MatrixRect<double> _diag;  // P1_jj
};

#endif
