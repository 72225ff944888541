#include "model/ll_cumlogit.h"

#include <R.h>

#include <algorithm>
#include <cmath>

#include "core/packedIndex.h"
#include "model/util_cumlogit.h"

namespace {

using util_cumlogit::probFloor;

// Sizes of one evaluation; N = C q + p is the order of I, dX the position of
// the X-X block's first diagonal entry in the packed I.
struct Shape {
  int n, C, p, q, Cq, N, dX;
  Shape(int n_, int C_, int p_, int q_)
      : n(n_), C(C_), p(p_), q(q_), Cq(C_ * q_), N(C_ * q_ + p_), dX(packedDiag(Cq, N)) {}
};

// The offset of logit c of observation i is offset[i * obs + c * logit].
struct OffsetLayout {
  int obs, logit;
};

inline double dot(const double* a, const double* b, int n) {
  double s = 0.0;
  for (int j = 0; j < n; j++) s += a[j] * b[j];
  return s;
}

void clearDerivatives(MatrixRect<double>* U, MatrixLT<double>* I, int order) {
  if (order >= 1) std::fill_n(U->aP(), U->length(), 0.0);
  if (order >= 2) std::fill_n(I->aP(), I->length(), 0.0);
}

// Start of the V-blocks and of the X-block of the score.
struct ScoreParts {
  double* UV;
  double* UX;
};
inline ScoreParts scoreParts(MatrixRect<double>* U, int Cq, int order) {
  if (order < 1 || !U->aP()) return {nullptr, nullptr};
  return {U->aP(), U->aP() + Cq};
}

// Score of one observation: gprev v to V-block y-1, -gy v to V-block y,
// (gprev - gy) x to the X-block; gprev = 0 at y = 0, gy = 0 at y = C.
inline void addScore(double* UV, double* UX, int y, const double* x, const double* v, int p, int q,
              int C, double gprev, double gy) {
  if (y >= 1) {
    double* u = UV + (y - 1) * q;
    for (int j = 0; j < q; j++) u[j] += gprev * v[j];
  }
  if (y < C) {
    double* u = UV + y * q;
    for (int j = 0; j < q; j++) u[j] -= gy * v[j];
  }
  const double gx = gprev - gy;
  for (int j = 0; j < p; j++) UX[j] += gx * x[j];
}

// The outer products enter as w * (a_j b_k): the same sums as from products
// formed beforehand, without storing them.
//
// For V-block c of the packed I, whose first diagonal entry is at d: w v v'
// to block (c, c), wOff times the lower triangle of v v' to block (c+1, c)
// when withOff, wX x v' to the X-rows of block c. Returns the position of the
// next V-block's first diagonal entry.
inline int addVBlock(double* I, int d, const Shape& s, int c, double w, bool withOff,
                     double wOff, double wX, const double* x, const double* v) {
  for (int k = 0; k < s.q; k++) {
    const int col = c * s.q + k, len = s.q - k;
    const double vk = v[k];
    const double* vj = v + k;
    double* Icol = I + d;  // entry (col, col)
    for (int j = 0; j < len; j++) Icol[j] += w * (vj[j] * vk);
    if (withOff) {
      double* Ioff = Icol + s.q;  // entry ((c+1) q + k, col)
      for (int j = 0; j < len; j++) Ioff[j] += wOff * (vj[j] * vk);
    }
    double* IX = Icol + (s.Cq - col);  // entry (C q, col)
    for (int j = 0; j < s.p; j++) IX[j] += wX * (x[j] * vk);
    d += s.N - col;
  }
  return d;
}

// w x x' to the packed X-X block IX.
inline void addXX(double* IX, double w, const double* x, int p) {
  for (int k = 0; k < p; k++) {
    const double xk = x[k];
    for (int j = k; j < p; j++) *IX++ += w * (x[j] * xk);
  }
}

// Expected information of one observation from its cells P (C + 1) and
// D = F(1 - F); A (C), G (C), O (C - 1) are scratch.
void addInfoFS(double* I, double* A, double* G, double* O, const double* P, const double* D,
               const double* x, const double* v, const Shape& s) {
  const int C = s.C;
  // Information with respect to the linear predictors, written without a
  // division by P_0 or P_C: G_c = D_c^2 (1/P_c + 1/P_{c+1}), O_c between
  // logits c and c+1, A_c the sum of row c, S the sum of all entries. Without
  // logit-specific covariates only S is used.
  if (s.q > 0) {
    // O holds 1/P_{c+1} until it becomes the weight O_c.
    for (int c = 0; c < C - 1; c++) O[c] = 1 / P[c + 1];
    for (int c = 0; c < C; c++) {
      double g = P[c] + P[c + 1];
      A[c] = D[c] * g;
      if (c < C - 1) g += D[c + 1] * O[c];
      if (c > 0) g += D[c - 1] * O[c - 1];
      G[c] = D[c] * g;
    }
    for (int c = 0; c < C - 1; c++) O[c] = -D[c] * D[c + 1] * O[c];
    if (s.q == 1) {
      // One column per logit (the thresholds): addVBlock with its loops unrolled.
      const double v0 = v[0], vv = v0 * v0;
      for (int c = 0, d = 0; c < C; d += s.N - c, c++) {
        I[d] += G[c] * vv;
        if (c < C - 1) I[d + 1] += O[c] * vv;
        double* IX = I + d + (s.Cq - c);
        for (int j = 0; j < s.p; j++) IX[j] += A[c] * (x[j] * v0);
      }
    } else {
      for (int c = 0, d = 0; c < C; c++)
        d = addVBlock(I, d, s, c, G[c], c < C - 1, c < C - 1 ? O[c] : 0.0, A[c], x, v);
    }
  }
  if (s.p > 0) {
    double S = D[0] * P[0];
    for (int c = 0; c < C - 1; c++) S += (D[c] + D[c + 1]) * P[c + 1];
    S += D[C - 1] * P[C];
    addXX(I + s.dX, S, x, s.p);
  }
}

// Observed information of one observation.
inline void addInfoNR(double* I, int yi, const double* x, const double* v, const Shape& s, double Py,
               double Dprev, double Dy, double gprev, double gy) {
  // Only the logits y-1 and y enter P_y; a missing one contributes 0, which
  // reduces the general weights to D_0 (y = 0) and D_{C-1} (y = C).
  const int C = s.C;
  const double D1 = yi >= 1 ? Dprev : 0.0, D2 = yi < C ? Dy : 0.0;
  const double P2 = Py * Py;
  if (s.q > 0) {
    if (yi >= 1) {
      const double wOff = yi < C ? -(gprev * gy) : 0.0;
      addVBlock(I, packedDiag((yi - 1) * s.q, s.N), s, yi - 1, D1 * (1 + D2 / P2), yi < C, wOff,
                D1, x, v);
    }
    if (yi < C)
      addVBlock(I, packedDiag(yi * s.q, s.N), s, yi, D2 * (1 + D1 / P2), false, 0.0, D2, x, v);
  }
  if (s.p > 0) addXX(I + s.dX, D1 + D2, x, s.p);
}

// While accumulating, a V-block (c+1, c) receives only its own lower
// triangle; this completes it above its diagonal by symmetry.
void completeOffBlocks(double* I, const Shape& s) {
  const int q = s.q;
  for (int c = 0; c < s.C - 1; c++)
    for (int k = 1; k < q; k++)
      for (int j = 0; j < k; j++) {
        // (row (c+1) q + j, column c q + k) := (row (c+1) q + k, column c q + j)
        I[packedDiag(c * q + k, s.N) + q + j - k] = I[packedDiag(c * q + j, s.N) + q + k - j];
      }
}

// One offset for all observations, or one per observation.
inline int offsetStride(const MatrixRect<double>* offset) { return offset->length() == 1 ? 0 : 1; }

// How the expected-information pass obtains its cells.
struct CellSource {
  int source;        // llSource
  bool renormalise;  // divide recomputed cells by their sum
  bool FfromCells;   // F = 1 - P_0 - ... - P_c rather than the exceedances
};

// Expected-information pass shared by the MCMC and the fit forms. eta, when
// given, receives etaV + etaX (fromTheta only).
void llFS(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX, double* etaV,
          double* eta, double* prob, double* work, int* anyZero, const double* offset,
          OffsetLayout off, const double* Theta, const int* y, const double* X, const double* V,
          const Shape& s, CellSource cs, int order) {
  *anyZero = 0;
  *ll = 0.0;
  clearDerivatives(U, I, order);
  const int C = s.C, p = s.p, q = s.q;
  double *F = work, *D = work + C, *A = work + 2 * C, *G = work + 3 * C, *O = work + 4 * C;
  const ScoreParts u = scoreParts(U, s.Cq, order);
  double* Ia = order >= 2 ? I->aP() : nullptr;
  const double* beta = Theta + s.Cq;
  for (int i = 0; i < s.n; i++) {
    double* P = prob + i * (C + 1);
    double* eV = etaV + i * C;
    const double* x = X + i * p;
    const double* v = V + i * q;
    if (cs.source == llSource::fromTheta) {
      etaX[i] = dot(x, beta, p);
      for (int c = 0; c < C; c++) eV[c] = dot(v, Theta + c * q, q);
      if (eta)
        for (int c = 0; c < C; c++) eta[c + i * C] = eV[c] + etaX[i];
    }
    if (cs.source == llSource::fromProb) {
      for (int c = 0; c <= C; c++)
        if (P[c] < probFloor) *anyZero = 1;
    } else {
      const double eX = etaX[i];
      const double* o = offset + i * off.obs;
      // eta, when written above, already holds eV + eX.
      const double* e = eta && cs.source == llSource::fromTheta ? eta + i * C : nullptr;
      util_cumlogit::cells(anyZero, P, C, cs.renormalise,
                           [&](int c) { return (e ? e[c] : eV[c] + eX) + o[c * off.logit]; },
                           cs.FfromCells ? nullptr : F, D);
    }
    const int yi = y[i];
    const double Py = P[yi];
    if (Py < probFloor) {
      *ll = R_NegInf;
      break;
    }
    *ll += std::log(Py);
    if (order < 1) continue;
    // F and D serve the score and information alone.
    if (cs.FfromCells) util_cumlogit::prob01_cumlogit2(F, D, P, C);
    const double rPy = 1 / Py;
    const double gprev = yi >= 1 ? D[yi - 1] * rPy : 0.0;
    const double gy = yi < C ? D[yi] * rPy : 0.0;
    addScore(u.UV, u.UX, yi, x, v, p, q, C, gprev, gy);
    // Once a cell was floored the expected information is given up.
    if (Ia && !*anyZero) addInfoFS(Ia, A, G, O, P, D, x, v, s);
  }
  if (!Ia) return;
  if (*anyZero)
    std::fill_n(Ia, I->length(), 0.0);
  else if (q > 0)
    completeOffBlocks(Ia, s);
}

// The log-likelihood as the sum of the logs of the probabilities (each at
// least probFloor).
struct LogSum {
  double s = 0.0;
  void add(double p) { s += std::log(p); }
  double value() const { return s; }
};

// The same as the log of their running product, renormalised by its binary
// exponent before it could underflow: one log per pass instead of one per
// observation. Equal to the sum up to rounding; for the fit, whose iterations
// compare these values only to the convergence tolerance.
struct LogProductSum {
  double m = 1.0;
  long long e = 0;
  void add(double p) {
    m *= p;
    if (m < 1e-250) {
      int k;
      m = std::frexp(m, &k);
      e += k;
    }
  }
  double value() const {
    const double ln2 = 0.693147180559945309417232121458;
    return std::log(m) + static_cast<double>(e) * ln2;
  }
};

// The MCMC form keeps the linear predictors and sums the logs; the fit has
// no use for the predictors and compares its sums only to its tolerance.
struct McmcPass {
  using Sum = LogSum;
  static constexpr bool keepPredictors = true;
};
struct FitPass {
  using Sum = LogProductSum;
  static constexpr bool keepPredictors = false;
};

// Observed-information pass shared by the MCMC and the fit forms. etaX and
// etaV (with Pass::keepPredictors) receive the linear predictors of the
// logits used, eta, when given, etaV + etaX.
template <class Pass>
void llNR(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX, double* etaV,
          double* eta, int* anyZero, const double* offset, OffsetLayout off,
          const double* Theta, const int* y, const double* X, const double* V, const Shape& s,
          int order) {
  *anyZero = 0;
  typename Pass::Sum sum;
  bool floored = false;
  clearDerivatives(U, I, order);
  const int C = s.C, p = s.p, q = s.q;
  const ScoreParts u = scoreParts(U, s.Cq, order);
  double* Ia = order >= 2 ? I->aP() : nullptr;
  const double* beta = Theta + s.Cq;

  // F of logit c of observation i, storing the linear predictors on the way.
  auto exceed = [&](int c, int i, const double* v, double eX) {
    const double eV = dot(v, Theta + c * q, q);
    if (Pass::keepPredictors) etaV[c + i * C] = eV;
    const double e = eV + eX;
    if (eta) eta[c + i * C] = e;
    return util_cumlogit::exceedance(e + offset[i * off.obs + c * off.logit]);
  };

  for (int i = 0; i < s.n; i++) {
    const double* x = X + i * p;
    const double* v = V + i * q;
    const int yi = y[i];
    const double eX = dot(x, beta, p);
    if (Pass::keepPredictors) etaX[i] = eX;
    const double Fprev = yi >= 1 ? exceed(yi - 1, i, v, eX) : 1.0;
    const double Fy = yi < C ? exceed(yi, i, v, eX) : 0.0;
    const double Py = Fprev - Fy;
    if (Py < probFloor) {
      floored = true;
      break;
    }
    sum.add(Py);
    if (order < 1) continue;
    // scoreNR_cumlogit() in place, inlined
    const double Dprev = yi >= 1 ? Fprev * (1 - Fprev) : 0.0;
    const double Dy = yi < C ? Fy * (1 - Fy) : 0.0;
    const double gprev = Dprev / Py, gy = Dy / Py;
    addScore(u.UV, u.UX, yi, x, v, p, q, C, gprev, gy);
    if (Ia) addInfoNR(Ia, yi, x, v, s, Py, Dprev, Dy, gprev, gy);
  }
  *ll = floored ? R_NegInf : sum.value();
  if (Ia && q > 0) completeOffBlocks(Ia, s);
}

}  // namespace

void scoreFS_cumlogit(double* UV, double* UX, const int* y, const double** x,
                      const double** v, const int& p, const int& q, const int& C,
                      const int& Cq, const double& Py, const double* D) {
  (void)Cq;
  const double gprev = *y >= 1 ? D[*y - 1] / Py : 0.0;
  const double gy = *y < C ? D[*y] / Py : 0.0;
  addScore(UV, UX, *y, *x, *v, p, q, C, gprev, gy);
  *x += p;
  *v += q;
}

void scoreNR_cumlogit(double* UV, double* UX, double& Dprev, double& Dy, double& gprev,
                      double& gy, const int* y, const double** x, const double** v,
                      const int& p, const int& q, const int& C, const int& Cq,
                      const double& Fprev, const double& Fy, const double& Py) {
  (void)Cq;
  Dprev = *y >= 1 ? Fprev * (1 - Fprev) : 0.0;
  Dy = *y < C ? Fy * (1 - Fy) : 0.0;
  gprev = Dprev / Py;
  gy = Dy / Py;
  addScore(UV, UX, *y, *x, *v, p, q, C, gprev, gy);
  *x += p;
  *v += q;
}

void ll_cumlogitFS2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const int& n, const int& C, const int& p, const int& q,
                    const int& updateEta, const int& order) {
  // Recomputed cells are renormalised from Theta, as stored for the samplers'
  // current state; cells from passed predictors are taken as they come.
  const CellSource cs{updateEta, updateEta == llSource::fromTheta, true};
  llFS(ll, U, I, etaX, etaV, eta, prob, work, anyZero, offset, {C, 1}, Theta, y, X, V,
       Shape(n, C, p, q), cs, order);
}

void ll_cumlogitNR2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const int& n, const int& C, const int& p, const int& q,
                    const int& updateEta, const int& order) {
  (void)prob;
  (void)work;
  (void)updateEta;
  llNR<McmcPass>(ll, U, I, etaX, etaV, eta, anyZero, offset, {C, 1}, Theta, y, X, V,
                 Shape(n, C, p, q), order);
}

void ll_cumlogitFS(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V, const int& order) {
  const int n = y->length();
  const int C = prob->nrow() - 1, p = X->nrow(), q = V->nrow();
  const CellSource cs{llSource::fromTheta, true, false};
  llFS(ll, U, I, etaX->aP(), etaV->aP(), nullptr, prob->aP(), work, anyZero, offset->aP(),
       {offsetStride(offset), 0}, Theta->aP(), y->aP(), X->aP(), V->aP(), Shape(n, C, p, q), cs,
       order);
}

void ll_cumlogitNR(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V, const int& order) {
  (void)work;
  const int C = prob->nrow() - 1, p = X->nrow(), q = V->nrow(), n = y->length();
  llNR<FitPass>(ll, U, I, etaX->aP(), etaV->aP(), nullptr, anyZero, offset->aP(),
                {offsetStride(offset), 0}, Theta->aP(), y->aP(), X->aP(), V->aP(),
                Shape(n, C, p, q), order);
}
