/*
 * Builds an orthonormal basis U of the centred polynomial trends on a one- or two-way grid and
 * applies the quadratic penalty through it. build() comes first and fixes U, the diagonal and
 * kappa. refresh() then sets c = U'a and moved() keeps it current; addTo(), trend() and quadForm()
 * read c, so they are right only if every change of the log-weights has reached one of those two.
 * quadFormOf() and packedProjector() work from U alone.
 */
#include "gspline/nullSpacePrior.h"

#include <cmath>

namespace {

// Makes column s of the L x r matrix U (row-major) orthogonal to the
// constant and to the columns before it, then of unit length; twice, as
// one pass of Gram-Schmidt loses orthogonality on long grids.
void orthonormalise(double* U, int L, int r, int s) {
  for (int pass = 0; pass < 2; pass++) {
    double mean = 0.0;
    for (int j = 0; j < L; j++) mean += U[j * r + s];
    mean /= L;
    for (int j = 0; j < L; j++) U[j * r + s] -= mean;
    for (int t = 0; t < s; t++) {
      // The dot product is the projection coefficient only because column t already has unit
      // length, so columns must be finished in increasing order.
      double dot = 0.0;
      for (int j = 0; j < L; j++) dot += U[j * r + t] * U[j * r + s];
      for (int j = 0; j < L; j++) U[j * r + s] -= dot * U[j * r + t];
    }
  }
  double norm = 0.0;
  for (int j = 0; j < L; j++) norm += U[j * r + s] * U[j * r + s];
  norm = std::sqrt(norm);
  // Needs at least `order` knots per margin. With 2 knots and order 3 the square is (1, 1), which
  // centres to zero and leaves 0/0 here.
  for (int j = 0; j < L; j++) U[j * r + s] /= norm;
}

// Centred, scaled index of position j on a line of n knots (in [-1, 1]).
double position(int j, int n) { return n > 1 ? (2.0 * j - (n - 1)) / (n - 1) : 0.0; }

}  // namespace

void NullSpacePrior::build(const int* length, int dim, int order) {
  _L = dim == 2 ? length[0] * length[1] : length[0];
  const int n1 = length[0], n2 = dim == 2 ? length[1] : 1;
  const int deg2 = dim == 2 ? order : 1;
  // The constant is taken off the count: order 3 gives 2 trends on a line and 3 * 3 - 1 = 8 on a
  // grid.
  _r = order < 2 ? 0 : order * deg2 - 1;
  _kappa = _r ? 1.0 / (_L * kNullSpaceSD * kNullSpaceSD) : 0.0;
  if (!_r) return;
  _U = MatrixRect<double>(1, _L * _r);
  _c = MatrixRect<double>(1, _r);
  _diag = MatrixRect<double>(1, _L);
  double* U = _U.aP();
  // monomials t1^p t2^q, p, q < order, without the constant
  int s = 0;
  for (int q = 0; q < deg2; q++)
    for (int p = 0; p < order; p++) {
      if (p == 0 && q == 0) continue;
      for (int j2 = 0; j2 < n2; j2++)
        for (int j1 = 0; j1 < n1; j1++)
          U[(j1 + n1 * j2) * _r + s] =
              std::pow(position(j1, n1), p) * std::pow(position(j2, n2), q);
      orthonormalise(U, _L, _r, s);
      s++;
    }
  for (int j = 0; j < _L; j++) {
    double d = 0.0;
    for (int t = 0; t < _r; t++) d += U[j * _r + t] * U[j * _r + t];
    _diag.aP()[j] = d;
  }
}

void NullSpacePrior::refresh(const double* a) {
  if (!_r) return;
  const double* U = _U.aP();
  double* c = _c.aP();
  for (int t = 0; t < _r; t++) c[t] = 0.0;
  for (int j = 0; j < _L; j++)
    for (int t = 0; t < _r; t++) c[t] += U[j * _r + t] * a[j];
}

void NullSpacePrior::moved(int j, double delta) {
  if (!_r || delta == 0.0) return;
  const double* u = _U.aP() + j * _r;
  double* c = _c.aP();
  for (int t = 0; t < _r; t++) c[t] += u[t] * delta;
}

// aj must be the value c currently includes, so that it cancels from d * aj - Pa. With *prec 2,
// *mean 1, kappa 2, d 0.5, aj 1 and Pa 0.2, the precision becomes 3 and the mean 2.6 / 3.
void NullSpacePrior::addTo(double* mean, double* prec, int j, double aj) const {
  if (!_r) return;
  const double* u = _U.aP() + j * _r;
  const double* c = _c.aP();
  double Pa = 0.0;
  for (int t = 0; t < _r; t++) Pa += u[t] * c[t];
  const double d = _diag.aP()[j];
  const double total = *prec + _kappa * d;
  // a knot where every trend vanishes, with lambda = 0: nothing to add
  if (!(total > 0.0)) return;
  *mean = (*prec * *mean + _kappa * (d * aj - Pa)) / total;
  *prec = total;
}

void NullSpacePrior::trend(double* out) const {
  const double* U = _U.aP();
  const double* c = _c.aP();
  for (int j = 0; j < _L; j++) {
    double v = 0.0;
    for (int t = 0; t < _r; t++) v += U[j * _r + t] * c[t];
    out[j] = v;
  }
}

// Since P1 = UU', a'P1 a is the squared length of c.
double NullSpacePrior::quadForm() const {
  double s = 0.0;
  for (int t = 0; t < _r; t++) s += _c.aP()[t] * _c.aP()[t];
  return s;
}

void NullSpacePrior::packedProjector(double* P) const {
  const double* U = _U.aP();
  // For L = 3 the order is (0,0), (1,0), (2,0), (1,1), (2,1), (2,2).
  for (int j = 0, at = 0; j < _L; j++)
    for (int i = j; i < _L; i++, at++) {
      double v = 0.0;
      for (int t = 0; t < _r; t++) v += U[i * _r + t] * U[j * _r + t];
      P[at] = v;
    }
}

// Leaves c untouched, so another vector can be evaluated without a new refresh().
double NullSpacePrior::quadFormOf(const double* a) const {
  const double* U = _U.aP();
  double s = 0.0;
  for (int t = 0; t < _r; t++) {
    double c = 0.0;
    for (int j = 0; j < _L; j++) c += U[j * _r + t] * a[j];
    s += c * c;
  }
  return s;
}
