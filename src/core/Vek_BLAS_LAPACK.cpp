#include "core/Vek_BLAS_LAPACK.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cmath>

#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/returnR.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

const int kOne = 1;
const double kOneD = 1.0;
const double kZeroD = 0.0;
const double kMinusOneD = -1.0;

// Number of elements of a packed triangle of order n (0 for n <= 0).
inline int ltLength(int n) { return n > 0 ? n * (n + 1) / 2 : 0; }

// Index of the diagonal element (j, j) of a packed triangle of order n.
inline int diagIndex(int j, int n) { return j * (2 * n - j + 1) / 2; }

// Element (i, j) of a symmetric matrix stored as a packed lower triangle.
inline double ltElement(const double* LT, int i, int j, int n) {
  return i >= j ? LT[diagIndex(j, n) + i - j] : LT[diagIndex(i, n) + j - i];
}

// Matrix printers show magnitudes below 1e-50 as 0.
inline double shown(double x) { return std::fabs(x) < 1e-50 ? 0.0 : x; }

// Handles an m x n product with inner dimension k that BLAS must not see:
// an empty result is left alone, an empty inner dimension gives zeros.
// Returns true when nothing is left to compute.
bool trivialProduct(double* C, int m, int n, int k) {
  if (m <= 0 || n <= 0 || k < 0) return true;
  if (k == 0) {
    for (int i = 0; i < m * n; i++) C[i] = 0.0;
    return true;
  }
  return false;
}

// LAPACK would stop in xerbla (an R error, i.e. a longjmp) on a negative order
// and dpotrf/dspev also on a zero leading dimension: answer those here with
// the info value the routine itself assigns.
bool trivialOrder(int n, int nArgPosition, int* info) {
  if (n < 0) {
    *info = -nArgPosition;
    return true;
  }
  if (n == 0) {
    *info = 0;
    return true;
  }
  return false;
}

// Step 2 and 3 of the row/column removal; `add` selects ALT += instead of =.
void removeRowCol(double* ALT, double* b, const double* BLT, int n, int iremove,
                  bool add, const char* message) {
  if (n < 2 || iremove >= n) {
    Host::printErr("nrow=%d,  iremove=%d\n", n, iremove);
    errorR(message);
  }
  const int r = iremove < 0 ? 0 : iremove;

  int k = 0;
  for (int j = 0; j < n; j++) {
    if (j == r) continue;
    const double* col = BLT + diagIndex(j, n) - j;  // col[i] = B(i, j), i >= j
    for (int i = j; i < n; i++) {
      if (i == r) continue;
      if (add)
        ALT[k] += col[i];
      else
        ALT[k] = col[i];
      k++;
    }
  }

  b[0] = BLT[diagIndex(r, n)];
  int l = 1;
  for (int c = 0; c < n; c++)
    if (c != r) b[l++] = ltElement(BLT, r, c, n);
}

// ALT(i, j) -= b[1+i] + b[1+j] - b[0] over the reduced triangle of order m.
void contrastCorrection(double* ALT, const double* b, int m) {
  int k = 0;
  for (int j = 0; j < m; j++)
    for (int i = j; i < m; i++) ALT[k++] += b[0] - b[1 + i] - b[1 + j];
}

}  // namespace

namespace Vek_BLAS_LAPACK {

void LT2Rect(double* Rect, const double* LT, const int& n) {
  int k = 0;
  for (int j = 0; j < n; j++) {
    for (int i = j; i < n; i++) {
      Rect[i + j * n] = LT[k];
      Rect[j + i * n] = LT[k];
      k++;
    }
  }
}

void Rect2LT(double* LT, const double* Rect, const int& n) {
  int k = 0;
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) LT[k++] = Rect[i + j * n];
}

void fillArray(double* a, const double* value, const int& n) {
  for (int i = 0; i < n; i++) a[i] = *value;
}

void fillArrayI(int* a, const int* value, const int& n) {
  for (int i = 0; i < n; i++) a[i] = *value;
}

void copyArray(double* to, const double* from, const int& n) {
  for (int i = 0; i < n; i++) to[i] = from[i];
}

void copyLT(double* to, const double* from, const int& n) {
  const int len = ltLength(n);
  for (int i = 0; i < len; i++) to[i] = from[i];
}

void copyLT_add2diag(double* to, const double* from, const double* b, const int& n) {
  copyLT(to, from, n);
  add2diag(to, b, n);
}

void add2array(double* a, const double* b, const int& n) {
  for (int i = 0; i < n; i++) a[i] += *b;
}

void add2diag(double* ALT, const double* b, const int& n) {
  double* d = ALT;
  for (int j = 0; j < n; j++) {
    *d += *b;
    d += n - j;
  }
}

void a_aPlusb(double* a, const double* b, const int& n) {
  for (int i = 0; i < n; i++) a[i] += b[i];
}

void c_aPlusb(double* c, const double* a, const double* b, const int& n) {
  for (int i = 0; i < n; i++) c[i] = a[i] + b[i];
}

void a_aMinusb(double* a, const double* b, const int& n) {
  for (int i = 0; i < n; i++) a[i] -= b[i];
}

void c_aMinusb(double* c, const double* a, const double* b, const int& n) {
  for (int i = 0; i < n; i++) c[i] = a[i] - b[i];
}

void a_alphaaPlusb(double* a, const double* alpha, const double* b, const int& n) {
  for (int i = 0; i < n; i++) a[i] = (*alpha) * a[i] + b[i];
}

void a_aPlus_betab(double* a, double* b, const double* beta, const int& n) {
  for (int i = 0; i < n; i++) {
    b[i] *= *beta;
    a[i] += b[i];
  }
}

void a_aMinus_betab(double* a, double* b, const double* beta, const int& n) {
  for (int i = 0; i < n; i++) {
    b[i] *= *beta;
    a[i] -= b[i];
  }
}

void a_aMinus_betabConst(double* a, const double* b, const double* beta, const int& n) {
  for (int i = 0; i < n; i++) a[i] -= (*beta) * b[i];
}

void a_alphaa(double* a, const double* alpha, const int& n) {
  for (int i = 0; i < n; i++) a[i] *= *alpha;
}

void ddot(double* value, const double* a, const double* b, const int& n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s += a[i] * b[i];
  *value = s;
}

void ddot(double* value, const double* a, const int* b, const int& n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s += a[i] * b[i];
  *value = s;
}

void ddot2(double* value, const double* a, const int& n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s += a[i] * a[i];
  *value = s;
}

void ALT_ALTminusB(double* ALT, const double* B, const int& n) {
  int k = 0;
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) ALT[k++] -= B[i + j * n];
}

void ALT_addb2diag(double* ALT, const double* b, const int& n) {
  double* d = ALT;
  for (int j = 0; j < n; j++) {
    *d += b[j];
    d += n - j;
  }
}

void ALT_BLTremoveRowCol(double* ALT, double* b, const double* BLT, const int& n,
                         const int& iremove) {
  removeRowCol(ALT, b, BLT, n, iremove, false,
               "Error in Vek_BLAS_LAPACK: ALT_BLTremoveRowCol.");
}

void ALT_pp_BLTremoveRowCol(double* ALT, double* b, const double* BLT, const int& n,
                            const int& iremove) {
  removeRowCol(ALT, b, BLT, n, iremove, true,
               "Error in Vek_BLAS_LAPACK: ALT_pp_BLTremoveRowCol.");
}

void chol_dpptrfPD(double* A, double* Awork, const int* n, int* nAttempt,
                   const int* maxAttempt, const double* eps, int* info) {
  copyLT(Awork, A, *n);
  *nAttempt = 0;
  double add = *eps;
  for (;;) {
    chol_dpptrf(A, n, info);
    if (*info == 0) return;
    if (*nAttempt >= *maxAttempt) {
      copyLT(A, Awork, *n);
      return;
    }
    copyLT_add2diag(A, Awork, &add, *n);
    (*nAttempt)++;
    add += *eps;
  }
}

void printArray(const double* a, const int& n) {
  for (int i = 0; i < n; i++) Host::print(i ? ",  %5.5g" : "%5.5g", a[i]);
  Host::print("\n");
}

void printIArray(const int* a, const int& n) {
  for (int i = 0; i < n; i++) Host::print(i ? ",  %d" : "%d", a[i]);
  Host::print("\n");
}

void printLT(const double* LT, const int& n) {
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) Host::print("%5g  ", shown(ltElement(LT, i, j, n)));
    Host::print("\n");
  }
}

void printLT4R(const double* LT, const int& n) {
  Host::print("matrix(c(");
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      Host::print("%5.5g", shown(ltElement(LT, i, j, n)));
      if (i < n - 1 || j < n - 1) Host::print(", ");
    }
    Host::print("\n");
  }
  Host::print("), nrow=%d, ncol=%d, byrow=TRUE)\n", n, n);
}

void printMatrix(const double* A, const int& nrow, const int& ncol) {
  for (int i = 0; i < nrow; i++) {
    for (int j = 0; j < ncol; j++) Host::print("%5g  ", shown(A[i + j * nrow]));
    Host::print("\n");
  }
  Host::print("\n");
}

}  // namespace Vek_BLAS_LAPACK

extern "C" {

void transposition(double* tA, const double* A, const int* nrow, const int* ncol) {
  const int nr = *nrow, nc = *ncol;
  double* out = tA;
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) *out++ = A[i + j * nr];
}

void a_tLa(double* a, const double* L, const int* n) {
  if (*n <= 0) return;
  F77_CALL(dtpmv)("L", "T", "N", n, L, a, &kOne FCONE FCONE FCONE);
}

void a_La(double* a, const double* L, const int* n) {
  if (*n <= 0) return;
  F77_CALL(dtpmv)("L", "N", "N", n, L, a, &kOne FCONE FCONE FCONE);
}

void c_ALTb(double* c, const double* ALT, const double* b, const int* n) {
  if (*n <= 0) return;
  F77_CALL(dspmv)("L", n, &kOneD, ALT, b, &kOne, &kZeroD, c, &kOne FCONE);
}

void c_Ab(double* c, const double* A, const double* b, const int* nrow, const int* ncol) {
  if (trivialProduct(c, *nrow, 1, *ncol)) return;
  F77_CALL(dgemv)("N", nrow, ncol, &kOneD, A, nrow, b, &kOne, &kZeroD, c, &kOne FCONE);
}

void c_tAb(double* c, const double* A, const double* b, const int* nrow, const int* ncol) {
  if (trivialProduct(c, *ncol, 1, *nrow)) return;
  F77_CALL(dgemv)("T", nrow, ncol, &kOneD, A, nrow, b, &kOne, &kZeroD, c, &kOne FCONE);
}

void a_aMinustAb(double* a, const double* A, const double* b, const int* nrow,
                 const int* ncol) {
  if (*nrow <= 0 || *ncol <= 0) return;
  F77_CALL(dgemv)("T", nrow, ncol, &kMinusOneD, A, nrow, b, &kOne, &kOneD, a, &kOne FCONE);
}

void C_AB(double* AB, const double* A, const double* B, const int* nrowA,
          const int* ncolA, const int* ncolB) {
  if (trivialProduct(AB, *nrowA, *ncolB, *ncolA)) return;
  F77_CALL(dgemm)("N", "N", nrowA, ncolB, ncolA, &kOneD, A, nrowA, B, ncolA, &kZeroD, AB,
                  nrowA FCONE FCONE);
}

void C_tAB(double* tAB, const double* A, const double* B, const int* nrowA,
           const int* ncolA, const int* ncolB) {
  if (trivialProduct(tAB, *ncolA, *ncolB, *nrowA)) return;
  F77_CALL(dgemm)("T", "N", ncolA, ncolB, nrowA, &kOneD, A, nrowA, B, nrowA, &kZeroD, tAB,
                  ncolA FCONE FCONE);
}

void C_AtB(double* AtB, const double* A, const double* B, const int* nrowA,
           const int* ncolA, const int* nrowB) {
  if (trivialProduct(AtB, *nrowA, *nrowB, *ncolA)) return;
  F77_CALL(dgemm)("N", "T", nrowA, nrowB, ncolA, &kOneD, A, nrowA, B, nrowB, &kZeroD, AtB,
                  nrowA FCONE FCONE);
}

void ALT_BLT_min1b_minb1_plusb(double* ALT, double* b, const double* BLT, const int* n,
                               const int* iremove) {
  Vek_BLAS_LAPACK::ALT_BLTremoveRowCol(ALT, b, BLT, *n, *iremove);
  contrastCorrection(ALT, b, *n - 1);
}

void ALT_pp_BLT_min1b_minb1_plusb(double* ALT, double* b, const double* BLT, const int* n,
                                  const int* iremove) {
  Vek_BLAS_LAPACK::ALT_pp_BLTremoveRowCol(ALT, b, BLT, *n, *iremove);
  contrastCorrection(ALT, b, *n - 1);
}

void ALT_BLT_min1b_minb1_plusb_host(double* ALT, double* b, const double* BLT,
                                    const int* n, const int* iremove) {
  if (EntryFrame::run(EntryFrame::noRandom,
                      [&] { ALT_BLT_min1b_minb1_plusb(ALT, b, BLT, n, iremove); }))
    EntryFrame::raiseHostError();
}

void ALT_pp_BLT_min1b_minb1_plusb_host(double* ALT, double* b, const double* BLT,
                                       const int* n, const int* iremove) {
  if (EntryFrame::run(EntryFrame::noRandom,
                      [&] { ALT_pp_BLT_min1b_minb1_plusb(ALT, b, BLT, n, iremove); }))
    EntryFrame::raiseHostError();
}

void chol_dpotrf(double* A, const int* n, int* info) {
  if (trivialOrder(*n, 2, info)) return;
  F77_CALL(dpotrf)("L", n, A, n, info FCONE);
}

void chol_dpptrf(double* A, const int* n, int* info) {
  if (trivialOrder(*n, 2, info)) return;
  F77_CALL(dpptrf)("L", n, A, info FCONE);
}

void chol_dpptri(double* A, const int* n, int* info) {
  if (trivialOrder(*n, 2, info)) return;
  F77_CALL(dpptri)("L", n, A, info FCONE);
}

void chol_solve_forward(double* x, const double* L, const int* n) {
  const int nn = *n;
  if (nn <= 0) return;
  x[0] /= L[0];
  for (int i = 1; i < nn; i++) {
    // L(i, k) for k = 0, 1, ...: the next one lies n - k - 1 further on.
    int idx = i;
    for (int k = 0; k < i; k++) {
      x[i] -= L[idx] * x[k];
      idx += nn - k - 1;
    }
    x[i] /= L[idx];
  }
}

void chol_solve_backward(double* x, const double* L, const int* n) {
  const int nn = *n;
  if (nn <= 0) return;
  int d = ltLength(nn) - 1;  // index of L(n-1, n-1)
  x[nn - 1] /= L[d];
  for (int i = nn - 2; i >= 0; i--) {
    d -= nn - i;  // index of L(i, i); column i below it holds L(k, i), k > i
    for (int k = i + 1; k < nn; k++) x[i] -= L[d + k - i] * x[k];
    x[i] /= L[d];
  }
}

void chol_solve_forward_system(double* X, const double* L, const int* n, const int* nrhs) {
  if (*n <= 0) return;
  for (int c = 0; c < *nrhs; c++) chol_solve_forward(X + c * (*n), L, n);
}

void chol_solve_backward_system(double* X, const double* L, const int* n, const int* nrhs) {
  if (*n <= 0) return;
  for (int c = 0; c < *nrhs; c++) chol_solve_backward(X + c * (*n), L, n);
}

void chol_solve_system(double* X, const double* L, const int* n, const int* nrhs) {
  if (*n <= 0) return;
  for (int c = 0; c < *nrhs; c++) {
    chol_solve_forward(X + c * (*n), L, n);
    chol_solve_backward(X + c * (*n), L, n);
  }
}

void eigen_dspev(double* A, double* lambda, double* V, const int* n, double* work,
                 int* info) {
  if (trivialOrder(*n, 3, info)) return;
  F77_CALL(dspev)("V", "L", n, A, lambda, V, n, work, info FCONE FCONE);
}

}  // extern "C"
