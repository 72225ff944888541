#include "model/ridgeShift.h"

#include <Rmath.h>

#include "core/Vek_BLAS_LAPACK.h"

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
  _A.assign(m * (m + 1) / 2, 0.0);
  _delta.assign(m, 0.0);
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

  // Log density -delta'A delta / 2 + B'delta, A = diag(P) + (Q_{l_c l_e} S_ce),
  // A packed lower triangle by columns.
  double* A = _A.data();
  double* delta = _delta.data();
  if (static_cast<int>(_q.size()) < d) _q.resize(d);  // once: d is fixed for a run
  double* q = _q.data();
  const double* Pj = F->_PriorInvVar.aP();
  const double* mj = F->_PriorMean.aP();
  for (int c = 0, at = 0; c < m; c++) {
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
    for (int e = c; e < m; e++) A[at++] = Q.a(_random[e], l) * _S[e + m * c];
    A[at - (m - c)] += P;
    for (int i = 0; i < d; i++) q[i] = Q.a(l, i);
    for (int k = 0; k < N; k++) {
      double s = 0.0;
      for (int i = 0; i < d; i++) s += q[i] * (b[k * d + i] - mu[i]);
      Bc += _z[c * N + k] * s;
    }
    delta[c] = Bc;
  }
  int info = 0;
  chol_dpptrf(A, &m, &info);
  if (info) return false;

  // delta = A^{-1} B + L^{-T} e: solve L y = B, then L' delta = y + e.
  chol_solve_forward(delta, A, &m);
  for (int i = 0; i < m; i++) delta[i] += Rf_rnorm(0, 1);
  chol_solve_backward(delta, A, &m);

  double* bw = R->_Theta.aP();
  for (int c = 0; c < m; c++) {
    if (_fixed[c] >= 0) theta[_fixed[c]] += delta[c];
    else for (int t : _thresholds) theta[t] += delta[c];
    for (int k = 0; k < N; k++) bw[k * d + _random[c]] -= delta[c] * _z[c * N + k];
  }
  return true;
}
