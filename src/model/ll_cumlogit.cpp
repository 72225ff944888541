#include "model/ll_cumlogit.h"

#include <R.h>

#include <algorithm>
#include <cmath>

#include "core/Vek_BLAS_LAPACK.h"
#include "model/util_cumlogit.h"

namespace {

using util_cumlogit::probFloor;

// Position of the diagonal element (j, j) in a packed lower triangle of order n.
inline int packedDiag(int j, int n) { return j * (2 * n - j + 1) / 2; }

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

// The per-observation outer products x x', v v' and x v' of observation i.
// Arrays of empty products may be absent altogether.
struct Products {
  const double* xx;
  const double* vv;
  const double* xv;
};
inline Products products(const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                         const MatrixRect<double>* XVt, int i, int p, int q) {
  return {p ? XXt[i].aP() : nullptr, q ? VVt[i].aP() : nullptr,
          p && q ? XVt[i].aP() : nullptr};
}

// Score of one observation: gprev v to V-block y-1, -gy v to V-block y,
// (gprev - gy) x to the X-block; gprev = 0 at y = 0, gy = 0 at y = C.
void addScore(double* UV, double* UX, int y, const double* x, const double* v, int p, int q,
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

// For V-block c of the packed I (order N, d = position of its first diagonal
// entry): w vv' to block (c, c), wOff times the lower triangle of vv' to block
// (c+1, c) when withOff, wX xv' to the X-rows of block c.
void addVBlock(double* I, int d, int N, int c, int p, int q, int Cq, double w, bool withOff,
               double wOff, double wX, const double* vv, const double* xv) {
  const double* vvk = vv;  // column k of the packed v v'
  for (int k = 0; k < q; k++) {
    const int col = c * q + k, len = q - k;
    double* Icol = I + d;  // entry (col, col)
    for (int j = 0; j < len; j++) Icol[j] += w * vvk[j];
    if (withOff) {
      double* Ioff = Icol + q;  // entry ((c+1) q + k, col)
      for (int j = 0; j < len; j++) Ioff[j] += wOff * vvk[j];
    }
    double* IX = Icol + (Cq - col);  // entry (C q, col)
    const double* xvk = xv + k * p;
    for (int j = 0; j < p; j++) IX[j] += wX * xvk[j];
    vvk += len;
    d += N - col;
  }
}

inline void addXX(double* IX, double w, const double* xx, int p) {
  const int len = p * (p + 1) / 2;
  for (int k = 0; k < len; k++) IX[k] += w * xx[k];
}

// Observed-information pass shared by the MCMC and the fit forms. The offset
// of logit c of observation i is offset[i * offObs + c * offLogit]; eta, when
// given, receives etaV + etaX of the logits used.
void llNR(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX, double* etaV,
          double* eta, int* anyZero, const double* offset, int offObs, int offLogit,
          const double* Theta, const int* y, const double* X, const double* V,
          const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
          const MatrixRect<double>* XVt, int n, int C, int p, int q, int order) {
  *anyZero = 0;
  *ll = 0.0;
  clearDerivatives(U, I, order);
  const int Cq = C * q, lenVV = q * (q + 1) / 2;
  const ScoreParts u = scoreParts(U, Cq, order);
  double* Ia = order >= 2 ? I->aP() : nullptr;
  double* IX = Ia && p ? Ia + I->diagIP()[Cq] : nullptr;
  const double* beta = Theta + Cq;

  // F of logit c of observation i, storing the linear predictors on the way.
  auto exceed = [&](int c, int i, const double* v) {
    double& eV = etaV[c + i * C];
    Vek_BLAS_LAPACK::ddot(&eV, v, Theta + c * q, q);
    const double e = eV + etaX[i];
    if (eta) eta[c + i * C] = e;
    return util_cumlogit::exceedance(e + offset[i * offObs + c * offLogit]);
  };

  for (int i = 0; i < n; i++) {
    const double* x = X + i * p;
    const double* v = V + i * q;
    const int yi = y[i];
    Vek_BLAS_LAPACK::ddot(etaX + i, x, beta, p);
    const double Fprev = yi >= 1 ? exceed(yi - 1, i, v) : 1.0;
    const double Fy = yi < C ? exceed(yi, i, v) : 0.0;
    const double Py = Fprev - Fy;
    if (Py < probFloor) {
      *ll = R_NegInf;
      break;
    }
    *ll += std::log(Py);
    if (order < 1) continue;
    double Dprev, Dy, gprev, gy;
    scoreNR_cumlogit(u.UV, u.UX, Dprev, Dy, gprev, gy, y + i, &x, &v, p, q, C, Cq, Fprev, Fy,
                     Py);
    if (order < 2) continue;
    const Products pr = products(XXt, VVt, XVt, i, p, q);
    infoMatNR_cumlogit(Ia, IX, I->diagIP(), y + i, pr.xx, pr.vv, pr.xv, p, q, C, Cq, lenVV, Py,
                       Dprev, Dy, gprev, gy);
  }
  if (order >= 2 && q > 0) infoMatSDE_SDS_cumlogit(Ia, p, q, C);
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

void infoMatFS_cumlogit(double* I, double* A, double* G, double* O, const int* y,
                        const double* xx, const double* vv, const double* xv, const int& p,
                        const int& q, const int& C, const int& Cq, const int& lenVV,
                        const double* prob, const double* D) {
  (void)y;
  (void)lenVV;
  const int N = Cq + p;
  // Information with respect to the linear predictors, written without a
  // division by P_0 or P_C: G_c = D_c^2 (1/P_c + 1/P_{c+1}), O_c between
  // logits c and c+1, A_c the sum of row c, S the sum of all entries. Without
  // logit-specific covariates only S is used.
  for (int c = 0; q > 0 && c < C; c++) {
    double g = prob[c] + prob[c + 1];
    A[c] = D[c] * g;
    if (c < C - 1) g += D[c + 1] / prob[c + 1];
    if (c > 0) g += D[c - 1] / prob[c];
    G[c] = D[c] * g;
    if (c < C - 1) O[c] = -D[c] * D[c + 1] / prob[c + 1];
  }
  double S = D[0] * prob[0];
  for (int c = 0; c < C - 1; c++) S += (D[c] + D[c + 1]) * prob[c + 1];
  S += D[C - 1] * prob[C];

  if (q > 0)
    for (int c = 0; c < C; c++)
      addVBlock(I, packedDiag(c * q, N), N, c, p, q, Cq, G[c], c < C - 1,
                c < C - 1 ? O[c] : 0.0, A[c], vv, xv);
  if (p > 0) addXX(I + packedDiag(Cq, N), S, xx, p);
}

void infoMatNR_cumlogit(double* I, double* IX, const int* diagI, const int* y,
                        const double* xx, const double* vv, const double* xv, const int& p,
                        const int& q, const int& C, const int& Cq, const int& lenVV,
                        const double& Py, const double& Dprev, const double& Dy,
                        const double& gprev, const double& gy) {
  (void)lenVV;
  // Only the logits y-1 and y enter P_y; a missing one contributes 0, which
  // reduces the general weights to D_0 (y = 0) and D_{C-1} (y = C).
  const int yi = *y;
  const double D1 = yi >= 1 ? Dprev : 0.0, D2 = yi < C ? Dy : 0.0;
  const double P2 = Py * Py;
  const int N = Cq + p;
  if (q > 0) {
    if (yi >= 1) {
      const double wOff = yi < C ? -(gprev * gy) : 0.0;
      addVBlock(I, diagI[(yi - 1) * q], N, yi - 1, p, q, Cq, D1 * (1 + D2 / P2), yi < C, wOff,
                D1, vv, xv);
    }
    if (yi < C)
      addVBlock(I, diagI[yi * q], N, yi, p, q, Cq, D2 * (1 + D1 / P2), false, 0.0, D2, vv, xv);
  }
  if (p > 0) addXX(IX, D1 + D2, xx, p);
}

void infoMatSDE_SDS_cumlogit(double* I, const int& p, const int& q, const int& C) {
  const int N = C * q + p;
  for (int c = 0; c < C - 1; c++)
    for (int k = 1; k < q; k++)
      for (int j = 0; j < k; j++) {
        // (row (c+1) q + j, column c q + k) := (row (c+1) q + k, column c q + j)
        I[packedDiag(c * q + k, N) + q + j - k] = I[packedDiag(c * q + j, N) + q + k - j];
      }
}

void ll_cumlogitFS2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                    const MatrixRect<double>* XVt, const int& n, const int& C, const int& p,
                    const int& q, const int& updateEta, const int& order) {
  *anyZero = 0;
  *ll = 0.0;
  clearDerivatives(U, I, order);
  if (updateEta)
    util_cumlogit::prob_etas_cumlogit2(anyZero, prob, etaX, etaV, eta, offset, Theta, X, V, n,
                                       C, p, q);
  else
    util_cumlogit::prob_cumlogit2(anyZero, prob, offset, etaX, etaV, n, C);

  const int Cq = C * q, lenVV = q * (q + 1) / 2;
  double *F = work, *D = work + C, *A = work + 2 * C, *G = work + 3 * C, *O = work + 4 * C;
  const ScoreParts u = scoreParts(U, Cq, order);
  const bool withInfo = order >= 2 && !*anyZero;
  for (int i = 0; i < n; i++) {
    const double* P = prob + i * (C + 1);
    util_cumlogit::prob01_cumlogit2(F, D, P, C);
    const double Py = P[y[i]];
    if (Py < probFloor) {
      *ll = R_NegInf;
      break;
    }
    *ll += std::log(Py);
    if (order >= 1) {
      const double* x = X + i * p;
      const double* v = V + i * q;
      scoreFS_cumlogit(u.UV, u.UX, y + i, &x, &v, p, q, C, Cq, Py, D);
    }
    if (withInfo) {
      const Products pr = products(XXt, VVt, XVt, i, p, q);
      infoMatFS_cumlogit(I->aP(), A, G, O, y + i, pr.xx, pr.vv, pr.xv, p, q, C, Cq, lenVV, P, D);
    }
  }
  if (order >= 2 && q > 0) infoMatSDE_SDS_cumlogit(I->aP(), p, q, C);
}

void ll_cumlogitNR2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                    const MatrixRect<double>* XVt, const int& n, const int& C, const int& p,
                    const int& q, const int& updateEta, const int& order) {
  (void)prob;
  (void)work;
  (void)updateEta;
  llNR(ll, U, I, etaX, etaV, eta, anyZero, offset, C, 1, Theta, y, X, V, XXt, VVt, XVt, n, C, p,
       q, order);
}

void ll_cumlogitFS(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V,
                   const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                   const MatrixRect<double>* XVt, const int& order) {
  *anyZero = 0;
  *ll = 0.0;
  clearDerivatives(U, I, order);
  const int n = y->length();
  if (n == 0) return;
  const int C = prob->nrow() - 1, p = X->nrow(), q = V->nrow();
  const int Cq = C * q, lenVV = q * (q + 1) / 2;
  double *F = work, *D = work + C, *A = work + 2 * C, *G = work + 3 * C, *O = work + 4 * C;
  const ScoreParts u = scoreParts(U, Cq, order);
  for (int i = 0; i < n; i++) {
    double* P = prob->aP() + i * (C + 1);
    const double* x = X->aP() + i * p;
    const double* v = V->aP() + i * q;
    const int* yi = y->aP() + i;
    int zero;
    util_cumlogit::prob01_cumlogit(&zero, P, etaX->aP() + i, etaV->aP() + i * C, F, D,
                                   offset->aP() + i, Theta->aP(), x, v, p, q, C);
    // The fit trusts the expected information only when no observation had a
    // floored cell, so the flag reports every observation.
    if (zero) *anyZero = 1;
    const double Py = P[*yi];
    if (Py < probFloor) {
      *ll = R_NegInf;
      break;
    }
    *ll += std::log(Py);
    if (order >= 1) scoreFS_cumlogit(u.UV, u.UX, yi, &x, &v, p, q, C, Cq, Py, D);
    if (order >= 2 && !zero) {
      const Products pr = products(XXt, VVt, XVt, i, p, q);
      infoMatFS_cumlogit(I->aP(), A, G, O, yi, pr.xx, pr.vv, pr.xv, p, q, C, Cq, lenVV, P, D);
    }
  }
  if (order >= 2 && q > 0) infoMatSDE_SDS_cumlogit(I->aP(), p, q, C);
}

void ll_cumlogitNR(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V,
                   const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                   const MatrixRect<double>* XVt, const int& order) {
  (void)work;
  const int C = prob->nrow() - 1, p = X->nrow(), q = V->nrow(), n = y->length();
  llNR(ll, U, I, etaX->aP(), etaV->aP(), nullptr, anyZero, offset->aP(), 1, 0, Theta->aP(),
       y->aP(), X->aP(), V->aP(), XXt, VVt, XVt, n, C, p, q, order);
}
