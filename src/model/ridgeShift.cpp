#include "model/ridgeShift.h"

#include <Rmath.h>

#include <cmath>

namespace {

// z_k of cluster k when x = z_k w on all of its n observations (x, w: rows of
// designs with strides sx, sw), exactly; false otherwise. A cluster where w is
// zero throughout takes z_k = 0 when x is zero there too.
bool clusterFactor(const double* x, const int& sx, const double* w, const int& sw,
                   const int& n, double* z) {
  *z = 0.0;
  int i0 = 0;
  while (i0 < n && w[sw * i0] == 0.0) i0++;
  if (i0 < n) *z = x[sx * i0] / w[sw * i0];
  for (int i = 0; i < n; i++)
    if (x[sx * i] != *z * w[sw * i]) return false;
  return true;
}

// In-place Cholesky factor (lower, column-major m x m) of A; false unless
// positive definite.
bool cholesky(std::vector<double>* A, const int& m) {
  double* a = A->data();
  for (int j = 0; j < m; j++) {
    double d = a[j + m * j];
    for (int k = 0; k < j; k++) d -= a[j + m * k] * a[j + m * k];
    if (!(d > 0)) return false;
    a[j + m * j] = std::sqrt(d);
    for (int i = j + 1; i < m; i++) {
      double s = a[i + m * j];
      for (int k = 0; k < j; k++) s -= a[i + m * k] * a[j + m * k];
      a[i + m * j] = s / a[j + m * j];
    }
  }
  return true;
}

}  // namespace

RidgeShift::RidgeShift() {}

RidgeShift::RidgeShift(const double* X, const int& p, const int& fixedFirst, const double* W,
                       const int& pW, const int& randomFirst, const int& n, const int& N,
                       const int* ni)
    : _N(N) {
  if (N <= 0 || n <= 0) return;
  std::vector<double> z(N);
  for (int j = 0; j < p; j++) {
    for (int l = 0; l < pW; l++) {
      bool found = true, nonzero = false;
      for (int k = 0, start = 0; k < N && found; start += ni[k], k++) {
        found = clusterFactor(X + j + p * start, p, W + l + pW * start, pW, ni[k], &z[k]);
        nonzero = nonzero || z[k] != 0.0;
      }
      if (!found || !nonzero) continue;
      _fixed.push_back(fixedFirst + j);
      _random.push_back(randomFirst + l);
      _z.insert(_z.end(), z.begin(), z.end());
      break;
    }
  }
  crossProducts();
}

void RidgeShift::crossProducts() {
  const int m = columns(), N = _N;
  _S.assign(m * m, 0.0);
  for (int c = 0; c < m; c++)
    for (int e = 0; e < m; e++)
      for (int k = 0; k < N; k++) _S[c + m * e] += _z[c * N + k] * _z[e * N + k];
}

void RidgeShift::addThresholds(const std::vector<int>& thresholds, const int& intercept) {
  if (_N <= 0 || thresholds.empty() || intercept < 0) return;
  _fixed.push_back(-1);
  _random.push_back(intercept);
  _z.insert(_z.end(), _N, 1.0);
  _thresholds = thresholds;
  crossProducts();
}

bool RidgeShift::update(NormalFE* F, NormalRE* R) const {
  const int m = columns(), N = _N, d = R->_nTheta;
  if (m == 0) return false;
  const MatrixLT<double>& Q = R->_REInvVar;
  const double* b = R->_Theta.aP();
  const double* mu = R->_REMean.aP();
  double* theta = F->_Theta.aP();

  // Log density -delta'A delta / 2 + B'delta, A = diag(P) + (Q_{l_c l_e} S_ce).
  std::vector<double> A(m * m), B(m, 0.0);
  const double* Pj = F->_PriorInvVar.aP();
  const double* mj = F->_PriorMean.aP();
  for (int c = 0; c < m; c++) {
    const int j = _fixed[c], l = _random[c];
    double P = 0.0, Bc = 0.0;
    if (j >= 0) {
      P = Pj[j];
      Bc = P * (mj[j] - theta[j]);
    } else {
      for (int t : _thresholds) {
        P += Pj[t];
        Bc += Pj[t] * (mj[t] - theta[t]);
      }
    }
    for (int e = 0; e < m; e++) A[c + m * e] = Q.a(l, _random[e]) * _S[c + m * e];
    A[c + m * c] += P;
    B[c] = Bc;
    for (int k = 0; k < N; k++) {
      double s = 0.0;
      for (int i = 0; i < d; i++) s += Q.a(l, i) * (b[k * d + i] - mu[i]);
      B[c] += _z[c * N + k] * s;
    }
  }
  if (!cholesky(&A, m)) return false;

  // delta = A^{-1} B + L^{-T} e: solve L y = B, then L' delta = y + e.
  std::vector<double> delta(B);
  for (int i = 0; i < m; i++) {
    for (int k = 0; k < i; k++) delta[i] -= A[i + m * k] * delta[k];
    delta[i] /= A[i + m * i];
  }
  for (int i = 0; i < m; i++) delta[i] += Rf_rnorm(0, 1);
  for (int i = m - 1; i >= 0; i--) {
    for (int k = i + 1; k < m; k++) delta[i] -= A[k + m * i] * delta[k];
    delta[i] /= A[i + m * i];
  }

  double* bw = R->_Theta.aP();
  for (int c = 0; c < m; c++) {
    if (_fixed[c] >= 0) theta[_fixed[c]] += delta[c];
    else for (int t : _thresholds) theta[t] += delta[c];
    for (int k = 0; k < N; k++) bw[k * d + _random[c]] -= delta[c] * _z[c * N + k];
  }
  return true;
}
