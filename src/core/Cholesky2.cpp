#include "core/Cholesky2.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/returnR.h"

namespace {

inline int packedLength(int n) { return n * (n + 1) / 2; }

// 1x1 matrices have no scale of their own: fixed thresholds.
template <typename T>
int classify1(const T& x) {
  return x > 1e-10 ? 1 : (x < -1e-10 ? -1 : 0);
}

// Pivoted L D L' in place (D on the diagonal, the unit factor below it);
// returns the signed rank.
//
// Pivot i is judged against its own diagonal element: eps_i = 1e-10 |A(i, i)|
// of the input. This is the rule "1e-10 times the largest diagonal element"
// applied to the equilibrated matrix D^-1/2 A D^-1/2 (unit diagonal), so the
// rank does not depend on the scale of the variables: a precision matrix
// whose diagonal spans more than ten orders of magnitude (a random-effect
// variance near 0 next to one near 1) is still positive definite.
//
// A pivot in [-8 eps_i, eps_i] is rounding noise about zero and is set aside;
// used as a pivot, one in [-8 eps_i, -eps_i] would leave a full rank next to
// a negative D (and NaN square roots). A pivot below -8 eps_i marks the
// matrix as not non-negative definite. An exact zero diagonal element has
// eps_i = 0: its pivot is set aside when it stays 0 (an all-zero diagonal
// gives 0 with A untouched, as a zero 1x1 matrix does) and nothing divides by
// zero. Off-diagonal entries at set-aside pivots are not examined.
template <typename T>
int eliminate(T* A, const int n, const int* diagI) {
  // Function-level scratch, reused from call to call: the sweeps of a sampler
  // call this with the same order every time, so it allocates once.
  static std::vector<T> eps;
  if (static_cast<int>(eps.size()) < n) eps.resize(n);
  for (int j = 0; j < n; j++) eps[j] = 1e-10 * std::fabs(A[diagI[j]]);

  int rank = 0, sign = 1;
  for (int i = 0; i < n; i++) {
    const int di = diagI[i];
    const T pivot = A[di];
    if (pivot < -8 * eps[i]) sign = -1;
    if (pivot <= eps[i] && pivot >= -8 * eps[i]) {
      A[di] = 0;
      continue;
    }
    rank++;
    for (int j = i + 1; j < n; j++) {
      const int dj = diagI[j];
      const T t = A[di + j - i] / pivot;
      A[di + j - i] = t;
      A[dj] -= t * t * pivot;
      for (int k = j + 1; k < n; k++) A[dj + k - j] -= t * A[di + k - i];
    }
  }
  return sign * rank;
}

// Elimination that keeps the input in `work` and puts it back when the
// matrix is not positive definite.
template <typename T>
int eliminateOrRestore(T* A, T* work, const int n, const int* diagI) {
  const int len = packedLength(n);
  std::copy(A, A + len, work);
  const int rank = n == 1 ? classify1(A[0]) : eliminate(A, n, diagI);
  if (rank < n) std::copy(work, work + len, A);
  return rank;
}

// L D L' -> L D^{1/2} (roots = true) or L D (roots = false): columns scaled by
// their new diagonal element.
template <typename T>
void scaleColumnsByDiag(T* A, const int n, const int* diagI, const bool roots) {
  for (int i = 0; i < n; i++) {
    const int di = diagI[i];
    if (roots) A[di] = std::sqrt(A[di]);
    for (int j = i + 1; j < n; j++) A[di + j - i] *= A[di];
  }
}

// A: unit lower factor U below a diagonal s. For every column with s > 0 the
// diagonal becomes 1/s and the strict lower part becomes that of U^{-1};
// columns with a zero diagonal (set-aside pivots) are skipped.
template <typename T>
void invertUnitFactor(T* A, const int n, const int* diagI) {
  for (int i = 0; i < n; i++) {
    const int di = diagI[i];
    if (!(A[di] > 0)) continue;
    A[di] = 1 / A[di];
    for (int j = i + 1; j < n; j++) {
      const T aji = -A[di + j - i];
      A[di + j - i] = aji;
      for (int k = 0; k < i; k++) A[diagI[k] + j - k] += aji * A[diagI[k] + i - k];
    }
  }
}

// Row j of U^{-1} times its diagonal D_j^{-1/2}: L^{-1}. Rows with a zero
// diagonal are zeroed.
template <typename T>
void scaleRowsByDiag(T* A, const int n, const int* diagI) {
  for (int j = 1; j < n; j++) {
    const T djj = A[diagI[j]];
    for (int k = 0; k < j; k++) A[diagI[k] + j - k] = djj != 0 ? A[diagI[k] + j - k] * djj : 0;
  }
}

// A holds F = U^{-1} below a diagonal D^{-1/2}; A becomes F' D^{-1} F, the
// inverse of U D U'. Columns with a zero diagonal come out zero.
template <typename T>
void formInverse(T* A, T* work, const int n, const int* diagI) {
  std::copy(A, A + packedLength(n), work);
  for (int j = 0; j < n; j++) work[diagI[j]] *= work[diagI[j]];

  for (int m = 0; m < n; m++) {
    const int dm = diagI[m];
    if (A[dm] == 0) {
      for (int i = m; i < n; i++) A[dm + i - m] = 0;
      continue;
    }
    // (i, m) = sum over k >= i of F(k, i) F(k, m) / D_k, F unit diagonal.
    for (int i = m; i < n; i++) {
      const int di = diagI[i];
      T s = i == m ? work[di] : work[di] * work[dm + i - m];
      for (int k = i + 1; k < n; k++) s += work[di + k - i] * work[dm + k - m] * work[diagI[k]];
      A[dm + i - m] = s;
    }
  }
}

// In place x = L^{-1} x.
template <typename T>
void forwardSolve(const T* L, const int n, const int* diagI, T* x) {
  for (int i = 0; i < n; i++) {
    const int di = diagI[i];
    x[i] /= L[di];
    for (int j = i + 1; j < n; j++) x[j] -= L[di + j - i] * x[i];
  }
}

// In place x = L'^{-1} x.
template <typename T>
void backSolve(const T* L, const int n, const int* diagI, T* x) {
  for (int i = n - 1; i >= 0; i--) {
    const int di = diagI[i];
    T s = x[i];
    for (int j = i + 1; j < n; j++) s -= L[di + j - i] * x[j];
    x[i] = s / L[di];
  }
}

}  // namespace

template <typename T>
int cholesky0(T* A, T* work, const int& n, const int* diagI, const int& job) {
  if (n <= 0) return 0;
  if (n == 1) {
    const int rank = classify1(A[0]);
    if (rank == 1) A[0] = std::sqrt(A[0]);
    return rank;
  }

  const int len = packedLength(n);
  if (job) std::copy(A, A + len, work);
  const int rank = eliminate(A, n, diagI);
  if (job && rank < n) {
    std::copy(work, work + len, A);
    return rank;
  }
  // A negative rank leaves L D: no roots of negative pivots.
  scaleColumnsByDiag(A, n, diagI, rank >= 0);
  return rank;
}

template <typename T>
int chol_inv0(T* A, T* work, const int& n, const int* diagI, const int& what, T* Li) {
  static const char* const unknownWhat =
      "Cholesky2: chol_inv0(..., what, Li) error. Unknown what argument";
  if (n <= 0) return 0;
  const bool knownWhat = what >= 0 && what <= 2;
  if (n == 1) {
    const int rank = classify1(A[0]);
    if (rank < 1) return rank;
    if (!knownWhat) errorR(unknownWhat);
    const T x = A[0];
    A[0] = what == 1 ? 1 / std::sqrt(x) : 1 / x;
    if (what == 2) Li[0] = std::sqrt(1 / x);
    return rank;
  }

  const int rank = eliminateOrRestore(A, work, n, diagI);
  if (rank < n) return rank;
  if (!knownWhat) {
    // Checked once the matrix is known to be invertible; A is kept.
    std::copy(work, work + packedLength(n), A);
    errorR(unknownWhat);
  }

  for (int j = 0; j < n; j++) A[diagI[j]] = std::sqrt(A[diagI[j]]);
  invertUnitFactor(A, n, diagI);
  if (what == 1) {
    scaleRowsByDiag(A, n, diagI);
    return rank;
  }
  if (what == 2) {
    std::copy(A, A + packedLength(n), Li);
    scaleRowsByDiag(Li, n, diagI);
  }
  formInverse(A, work, n, diagI);
  return rank;
}

// A 1x1 zero is a set-aside pivot: its "inverse" is 0, as are the rows and
// columns of set-aside pivots of larger orders.
template <typename T>
void chinv0(T* A, T* work, const int& n, const int* diagI, const int& job) {
  if (n <= 0) return;
  if (n == 1) {
    if (A[0] != 0) A[0] = job ? 1 / A[0] : 1 / (A[0] * A[0]);
    return;
  }

  for (int i = 0; i < n; i++) {
    const int di = diagI[i];
    if (A[di] == 0) continue;
    for (int j = i + 1; j < n; j++) A[di + j - i] /= A[di];
  }
  invertUnitFactor(A, n, diagI);
  if (job)
    scaleRowsByDiag(A, n, diagI);
  else
    formInverse(A, work, n, diagI);
}

template <typename T>
int chol_solve0(T* A, T* work, const int& n, const int* diagI, T* b, T* x,
                const int& addZ, const int& solveZ, T* z) {
  if (n <= 0) return 0;
  const int rank = eliminateOrRestore(A, work, n, diagI);
  if (rank < n) return rank;

  scaleColumnsByDiag(A, n, diagI, true);
  forwardSolve(A, n, diagI, b);
  if (addZ)
    for (int i = 0; i < n; i++) b[i] += z[i];
  std::copy(b, b + n, x);
  backSolve(A, n, diagI, x);
  if (addZ && solveZ) backSolve(A, n, diagI, z);
  return rank;
}

template <typename T>
int chol_solvePD0(T* A, T* work, const int& n, const int* diagI, int* nAttempt,
                  T* b, T* x, const int& maxAttempt, const double& eps,
                  const int& addZ, const int& solveZ, T* z) {
  *nAttempt = 0;
  int rank = chol_solve0(A, work, n, diagI, b, x, addZ, solveZ, z);
  if (rank >= n) return rank;

  // A is the input again here: a failed solve restores it.
  T minDiag = 0;
  for (int j = 0; j < n; j++) {
    const T d = A[diagI[j]];
    if (d > 1e-50 && (minDiag == 0 || d < minDiag)) minDiag = d;
  }
  const T shift = minDiag > 0 ? eps * minDiag : eps;

  while (*nAttempt < maxAttempt) {
    (*nAttempt)++;
    for (int j = 0; j < n; j++) A[diagI[j]] += shift;
    rank = chol_solve0(A, work, n, diagI, b, x, addZ, solveZ, z);
    if (rank >= n) break;
  }
  return rank;
}

template <typename T>
void NSampleVar(MatrixLT<T>* S, T* dev, const T* data, const T* mean, const int& nobs) {
  const int p = S->nrow();
  for (int i = 0; i < nobs; i++)
    for (int k = 0; k < p; k++) dev[i * p + k] = data[i * p + k] - mean[k];

  T* s = S->aP();
  const int* diagI = S->diagIP();
  std::fill(s, s + S->length(), T(0));
  for (int i = 0; i < nobs; i++) {
    const T* d = dev + i * p;
    for (int j = 0; j < p; j++)
      for (int k = j; k < p; k++) s[diagI[j] + k - j] += d[k] * d[j];
  }
}

template <typename T>
void Ab2(T* Ab, const MatrixLT<T>* A, const T* b) {
  const int p = A->nrow();
  const T* a = A->aP();
  const int* diagI = A->diagIP();
  std::fill(Ab, Ab + p, T(0));
  for (int j = 0; j < p; j++) {
    const int dj = diagI[j];
    Ab[j] += a[dj] * b[j];
    for (int i = j + 1; i < p; i++) {
      Ab[j] += a[dj + i - j] * b[i];
      Ab[i] += a[dj + i - j] * b[j];
    }
  }
}

template int cholesky0<double>(double*, double*, const int&, const int*, const int&);
template int chol_inv0<double>(double*, double*, const int&, const int*, const int&, double*);
template void chinv0<double>(double*, double*, const int&, const int*, const int&);
template int chol_solve0<double>(double*, double*, const int&, const int*, double*, double*,
                                 const int&, const int&, double*);
template int chol_solvePD0<double>(double*, double*, const int&, const int*, int*, double*,
                                   double*, const int&, const double&, const int&, const int&,
                                   double*);
template void NSampleVar<double>(MatrixLT<double>*, double*, const double*, const double*,
                                 const int&);
template void Ab2<double>(double*, const MatrixLT<double>*, const double*);
