/*
 * Provides the vector, triangle and matrix arithmetic of the program, from plain loops up to BLAS
 * products, Cholesky factors, triangular solves and eigenvalues. Symmetric and triangular matrices
 * are mostly packed lower triangles stored column by column, where column j takes n - j cells;
 * much of the index stepping rests on this. Sizes BLAS or LAPACK would reject are answered before
 * the call. A solve needs the factor first: chol_dpptrf overwrites A with L, which the forward,
 * backward and combined solves then read. The host forms at the end check lengths and then run the
 * same routines inside an entry frame.
 */
#include "core/Vek_BLAS_LAPACK.h"


#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cmath>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/packedIndex.h"
#include "core/returnR.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

// Fortran routines take every argument by address, so these constants need objects of their own.
const int kOne = 1;
const double kOneD = 1.0;
const double kZeroD = 0.0;
const double kMinusOneD = -1.0;

// Number of elements of a packed triangle of order n (0 for n <= 0).
inline int ltLength(int n) { return n > 0 ? n * (n + 1) / 2 : 0; }

// Element (i, j) of a symmetric matrix stored as a packed lower triangle.
inline double ltElement(const double* LT, int i, int j, int n) {
  // Above the diagonal the mirrored element is read: for n = 3, element (0, 2) comes from index 2,
  // which stores (2, 0).
  return i >= j ? LT[packedDiag(j, n) + i - j] : LT[packedDiag(i, n) + j - i];
}

// Matrix printers show magnitudes below 1e-50 as 0.
inline double shown(double x) { return std::fabs(x) < 1e-50 ? 0.0 : x; }

// Handles an m x n product with inner dimension k that BLAS must not see:
// an empty result is left alone, an empty inner dimension gives zeros.
// Returns true when nothing is left to compute.
bool trivialProduct(double* C, int m, int n, int k) {
  // BLAS rejects a leading dimension of 0, and dgemv returns without touching its result when
  // either size is 0, so the zeros of an empty sum have to be written here.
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
  // Removal must leave at least one row, hence n >= 2. The sizes are printed first because the
  // message itself does not carry them.
  if (n < 2 || iremove >= n) {
    Host::printErr("nrow=%d,  iremove=%d\n", n, iremove);
    errorR(message);
  }
  // A negative iremove stands for the first row and column, the same as 0.
  const int r = iremove < 0 ? 0 : iremove;

  // k counts cells of the reduced triangle, which has order n - 1. For n = 3 and r = 1 the packed
  // input (B00, B10, B20, B11, B21, B22) leaves B00, B20, B22 in ALT.
  int k = 0;
  for (int j = 0; j < n; j++) {
    if (j == r) continue;
    const double* col = BLT + packedDiag(j, n) - j;  // col[i] = B(i, j), i >= j
    for (int i = j; i < n; i++) {
      if (i == r) continue;
      if (add)
        ALT[k] += col[i];
      else
        ALT[k] = col[i];
      k++;
    }
  }

  // b receives n values: the removed diagonal element, then the rest of the removed row in order,
  // so (B11, B10, B12) for n = 3 and r = 1. BLT is still read here after ALT has been written, so
  // the two must not share storage.
  b[0] = BLT[packedDiag(r, n)];
  int l = 1;
  for (int c = 0; c < n; c++)
    if (c != r) b[l++] = ltElement(BLT, r, c, n);
}

// ALT(i, j) -= b[1+i] + b[1+j] - b[0] over the reduced triangle of order m.
void contrastCorrection(double* ALT, const double* b, int m) {
  // Turns the covariance of a vector into that of its differences from the removed component. With
  // B = [2 1; 1 3] and r = 1, ALT holds 2 and b is (3, 1), giving 2 + 3 - 1 - 1 = 4 - 1 = 3.
  int k = 0;
  for (int j = 0; j < m; j++)
    for (int i = j; i < m; i++) ALT[k++] += b[0] - b[1 + i] - b[1 + j];
}

}  // namespace

namespace Vek_BLAS_LAPACK {

// Each packed value is written to both mirrored places; on the diagonal they coincide. Rect needs
// n * n cells and must not overlap LT, which is still being read.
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

// Only the lower triangle of Rect is read, so whatever lies above its diagonal has no effect.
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

// The addend is read again on each pass, so b must not point into a: once that element was
// updated, the later ones would get a different amount.
void add2array(double* a, const double* b, const int& n) {
  for (int i = 0; i < n; i++) a[i] += *b;
}

// The next diagonal element lies n - j cells after that of column j: indices 0, 3 and 5 for n = 3.
// The last step leaves d one past the end, where it is not read.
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

// b is changed too: on return it holds beta * b, which a caller can reuse but must not take for
// the old b.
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

// Unlike a_aMinus_betab, this leaves b as it was.
void a_aMinus_betabConst(double* a, const double* b, const double* beta, const int& n) {
  for (int i = 0; i < n; i++) a[i] -= (*beta) * b[i];
}

void a_alphaa(double* a, const double* alpha, const int& n) {
  for (int i = 0; i < n; i++) a[i] *= *alpha;
}

// The sum is built in a local and stored last, so value may point into a or b; n <= 0 gives 0.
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

// ALT is packed while B is a full n x n array, hence the two different indices; only B's lower
// triangle is used.
void ALT_ALTminusB(double* ALT, const double* B, const int& n) {
  int k = 0;
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) ALT[k++] -= B[i + j * n];
}

// Adds a separate b[j] to each diagonal element, where add2diag adds one common value.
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

// Adds the reduced triangle to what ALT already holds, so ALT must be set before the first call. b
// is overwritten, not accumulated.
void ALT_pp_BLTremoveRowCol(double* ALT, double* b, const double* BLT, const int& n,
                            const int& iremove) {
  removeRowCol(ALT, b, BLT, n, iremove, true,
               "Error in Vek_BLAS_LAPACK: ALT_pp_BLTremoveRowCol.");
}

// Retries the factorisation with a growing amount on the diagonal. With eps = 0.01 and maxAttempt
// = 3 it tries 0, 0.01, 0.02 and 0.03, so up to maxAttempt + 1 factorisations. On success A holds
// the factor and nAttempt how many increases it took; a non-zero info means A is back to its input
// values.
void chol_dpptrfPD(double* A, double* Awork, const int* n, int* nAttempt,
                   const int* maxAttempt, const double* eps, int* info) {
  // Kept because dpptrf overwrites A even when it fails, so both a retry and the final restore
  // need the untouched triangle. Awork needs n(n + 1)/2 cells.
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
    // Starts again from the saved input, so the amount on the diagonal is exactly add and not the
    // sum of earlier attempts.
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

// Writes an R expression that rebuilds the full symmetric matrix; values go out row by row, which
// byrow=TRUE matches.
void printLT4R(const double* LT, const int& n) {
  Host::print("matrix(c(");
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      Host::print("%5.5g", shown(ltElement(LT, i, j, n)));
      // No comma after the very last element, since R would read one as an extra empty argument.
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

// Reading A along its rows yields the transpose in column order, so out just moves forward. A 2 x
// 3 matrix stored as 1 2 3 4 5 6 becomes 1 3 5 2 4 6. tA must not be A, as cells would be
// overwritten before being read.
void transposition(double* tA, const double* A, const int* nrow, const int* ncol) {
  const int nr = *nrow, nc = *ncol;
  double* out = tA;
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) *out++ = A[i + j * nr];
}

// The product L'a replaces a. The third flag says the diagonal is stored and not taken as ones.
// Each FCONE supplies the hidden length of one character argument, so their number must match the
// flags.
void a_tLa(double* a, const double* L, const int* n) {
  if (*n <= 0) return;
  F77_CALL(dtpmv)("L", "T", "N", n, L, a, &kOne FCONE FCONE FCONE);
}

void a_La(double* a, const double* L, const int* n) {
  if (*n <= 0) return;
  F77_CALL(dtpmv)("L", "N", "N", n, L, a, &kOne FCONE FCONE FCONE);
}

// With a zero beta, dspmv ignores what c held, so c may be uninitialised; it must not overlap b or
// ALT.
void c_ALTb(double* c, const double* ALT, const double* b, const int* n) {
  if (*n <= 0) return;
  F77_CALL(dspmv)("L", n, &kOneD, ALT, b, &kOne, &kZeroD, c, &kOne FCONE);
}

void c_Ab(double* c, const double* A, const double* b, const int* nrow, const int* ncol) {
  if (trivialProduct(c, *nrow, 1, *ncol)) return;
  F77_CALL(dgemv)("N", nrow, ncol, &kOneD, A, nrow, b, &kOne, &kZeroD, c, &kOne FCONE);
}

// A transposed product has ncol results and sums over nrow, so the two sizes change places in the
// check but not in the BLAS call, which describes A as stored.
void c_tAb(double* c, const double* A, const double* b, const int* nrow, const int* ncol) {
  if (trivialProduct(c, *ncol, 1, *nrow)) return;
  F77_CALL(dgemv)("T", nrow, ncol, &kOneD, A, nrow, b, &kOne, &kZeroD, c, &kOne FCONE);
}

void a_aMinustAb(double* a, const double* A, const double* b, const int* nrow,
                 const int* ncol) {
  // With no rows the product is zero and with no columns a has no elements, so leaving a alone is
  // already the right answer.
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

// The sum runs over the columns of both matrices, so B is nrowB x ncolA and its leading dimension
// is nrowB.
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

// The correction is itself added to each cell once, so it completes only the term added by this
// call and leaves earlier contributions in ALT intact.
void ALT_pp_BLT_min1b_minb1_plusb(double* ALT, double* b, const double* BLT, const int* n,
                                  const int* iremove) {
  Vek_BLAS_LAPACK::ALT_pp_BLTremoveRowCol(ALT, b, BLT, *n, *iremove);
  contrastCorrection(ALT, b, *n - 1);
}

// Works on full n x n storage; the factor replaces the lower triangle and the strict upper
// triangle keeps its old content. A positive info is the order of the leading minor that was not
// positive definite.
void chol_dpotrf(double* A, const int* n, int* info) {
  if (trivialOrder(*n, 2, info)) return;
  F77_CALL(dpotrf)("L", n, A, n, info FCONE);
}

void chol_dpptrf(double* A, const int* n, int* info) {
  if (trivialOrder(*n, 2, info)) return;
  F77_CALL(dpptrf)("L", n, A, info FCONE);
}

// Expects the packed factor left by chol_dpptrf, not the original matrix, and replaces it by the
// lower triangle of the inverse of that original matrix.
void chol_dpptri(double* A, const int* n, int* info) {
  if (trivialOrder(*n, 2, info)) return;
  F77_CALL(dpptri)("L", n, A, info FCONE);
}

// Solves L x = b in place: x enters as b and leaves as the solution. The diagonal of L must be
// non-zero, as it is after a factorisation that ended with info 0.
void chol_solve_forward(double* x, const double* L, const int* n) {
  const int nn = *n;
  if (nn <= 0) return;
  x[0] /= L[0];
  for (int i = 1; i < nn; i++) {
    // L(i, k) for k = 0, 1, ...: the next one lies n - k - 1 further on.
    int idx = i;
    for (int k = 0; k < i; k++) {
      x[i] -= L[idx] * x[k];
      // Walks along row i of L, where the steps shrink by one per column: for n = 3 and i = 2 the
      // indices are 2, 4 and 5, the last being the diagonal used after the loop.
      idx += nn - k - 1;
    }
    x[i] /= L[idx];
  }
}

// Solves L'x = b in place from the last unknown up, because row i of L' is column i of L and
// involves only later unknowns. For n = 3 the diagonal index d goes 5, 3, 0.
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

// The order matters: the forward step gives y from L y = b and the backward step x from L'x = y,
// so together they solve (LL')x = b for each column of X.
void chol_solve_system(double* X, const double* L, const int* n, const int* nrhs) {
  if (*n <= 0) return;
  for (int c = 0; c < *nrhs; c++) {
    chol_solve_forward(X + c * (*n), L, n);
    chol_solve_backward(X + c * (*n), L, n);
  }
}

// dspev destroys A, returns the eigenvalues in ascending order in lambda and puts the matching
// eigenvectors in the columns of V. work needs 3n cells. The order is its third argument, so a
// negative n gives info = -3.
void eigen_dspev(double* A, double* lambda, double* V, const int* n, double* work,
                 int* info) {
  if (trivialOrder(*n, 3, info)) return;
  F77_CALL(dspev)("V", "L", n, A, lambda, V, n, work, info FCONE FCONE);
}

}  // extern "C"


// Host forms: what R reaches under the plain names. Each checks that the
// lengths its sizes give fit in an int (no array that long comes through .C,
// and the routines index with int), then runs the routine in the entry frame.
// Sizes <= 0 keep their meaning: nothing is computed, or LAPACK's info.

namespace {

using argCheck::Entry;

template <class Work>
void hostCall(Work&& work) {
  // The error is raised only after run has returned, so the work and its frame are finished by
  // then.
  if (EntryFrame::run(EntryFrame::noRandom, work)) EntryFrame::raiseHostError();
}

// An nrow x ncol matrix fits.
void checkRect(const Entry& e, const char* what, int nrow, int ncol, const char* arg) {
  // For example, 50000 x 50000 is 2500000000 elements, above the int limit of 2147483647, and is
  // refused before any loop could index that far.
  argCheck::fitsInt(e, what, argCheck::product({nrow, ncol}), arg);
}

// A packed triangle of order n fits.
void checkLT(const Entry& e, const char* what, int n) {
  argCheck::fitsInt(e, what, argCheck::packedLength(n), "n");
}

// The three matrices of a product: m x k times k x n gives m x n; args name
// the sizes of each.
void checkProduct(const Entry& e, int m, int k, int n, const char* const args[3]) {
  checkRect(e, "the length of A", m, k, args[0]);
  checkRect(e, "the length of B", k, n, args[1]);
  checkRect(e, "the length of the product", m, n, args[2]);
}

// The factor and the nrhs right-hand sides of a system solve.
void checkSystem(const Entry& e, int n, int nrhs) {
  checkLT(e, "the length n(n + 1)/2 of L", n);
  checkRect(e, "the length n*nrhs of X", n, nrhs, "n, nrhs");
}

const char* const kNrowNcol = "nrow, ncol";

}  // namespace

extern "C" {

void transposition_host(double* tA, const double* A, const int* nrow, const int* ncol) {
  hostCall([&] {
    checkRect(Entry::plain("Error in Vek_BLAS_LAPACK: transposition. "),
              "the length nrow*ncol of A", *nrow, *ncol, kNrowNcol);
    transposition(tA, A, nrow, ncol);
  });
}

void a_tLa_host(double* a, const double* L, const int* n) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: a_tLa. "), "the length n(n + 1)/2 of L", *n);
    a_tLa(a, L, n);
  });
}

void a_La_host(double* a, const double* L, const int* n) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: a_La. "), "the length n(n + 1)/2 of L", *n);
    a_La(a, L, n);
  });
}

void c_ALTb_host(double* c, const double* ALT, const double* b, const int* n) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: c_ALTb. "), "the length n(n + 1)/2 of ALT",
            *n);
    c_ALTb(c, ALT, b, n);
  });
}

void c_Ab_host(double* c, const double* A, const double* b, const int* nrow, const int* ncol) {
  hostCall([&] {
    checkRect(Entry::plain("Error in Vek_BLAS_LAPACK: c_Ab. "), "the length nrow*ncol of A",
              *nrow, *ncol, kNrowNcol);
    c_Ab(c, A, b, nrow, ncol);
  });
}

void c_tAb_host(double* c, const double* A, const double* b, const int* nrow, const int* ncol) {
  hostCall([&] {
    checkRect(Entry::plain("Error in Vek_BLAS_LAPACK: c_tAb. "), "the length nrow*ncol of A",
              *nrow, *ncol, kNrowNcol);
    c_tAb(c, A, b, nrow, ncol);
  });
}

void a_aMinustAb_host(double* a, const double* A, const double* b, const int* nrow,
                      const int* ncol) {
  hostCall([&] {
    checkRect(Entry::plain("Error in Vek_BLAS_LAPACK: a_aMinustAb. "),
              "the length nrow*ncol of A", *nrow, *ncol, kNrowNcol);
    a_aMinustAb(a, A, b, nrow, ncol);
  });
}

void C_AB_host(double* AB, const double* A, const double* B, const int* nrowA, const int* ncolA,
               const int* ncolB) {
  // The labels follow the order in which checkProduct tests its matrices: A, B, then the product.
  static const char* const args[] = {"nrowA, ncolA", "ncolA, ncolB", "nrowA, ncolB"};
  hostCall([&] {
    checkProduct(Entry::plain("Error in Vek_BLAS_LAPACK: C_AB. "), *nrowA, *ncolA, *ncolB, args);
    C_AB(AB, A, B, nrowA, ncolA, ncolB);
  });
}

void C_tAB_host(double* tAB, const double* A, const double* B, const int* nrowA,
                const int* ncolA, const int* ncolB) {
  static const char* const args[] = {"nrowA, ncolA", "nrowA, ncolB", "ncolA, ncolB"};
  hostCall([&] {
    // ncolA comes first because the transposed A is the left factor, with nrowA as the inner size;
    // a length is the same for a matrix and its transpose.
    checkProduct(Entry::plain("Error in Vek_BLAS_LAPACK: C_tAB. "), *ncolA, *nrowA, *ncolB,
                 args);
    C_tAB(tAB, A, B, nrowA, ncolA, ncolB);
  });
}

void C_AtB_host(double* AtB, const double* A, const double* B, const int* nrowA,
                const int* ncolA, const int* nrowB) {
  static const char* const args[] = {"nrowA, ncolA", "nrowB, ncolA", "nrowA, nrowB"};
  hostCall([&] {
    checkProduct(Entry::plain("Error in Vek_BLAS_LAPACK: C_AtB. "), *nrowA, *ncolA, *nrowB,
                 args);
    C_AtB(AtB, A, B, nrowA, ncolA, nrowB);
  });
}

void ALT_BLT_min1b_minb1_plusb_host(double* ALT, double* b, const double* BLT,
                                    const int* n, const int* iremove) {
  hostCall([&] {
    // Checking BLT is enough, since ALT is a triangle of order n - 1 and b has only n elements.
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: ALT_BLT_min1b_minb1_plusb. "),
            "the length n(n + 1)/2 of BLT", *n);
    ALT_BLT_min1b_minb1_plusb(ALT, b, BLT, n, iremove);
  });
}

void ALT_pp_BLT_min1b_minb1_plusb_host(double* ALT, double* b, const double* BLT,
                                       const int* n, const int* iremove) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: ALT_pp_BLT_min1b_minb1_plusb. "),
            "the length n(n + 1)/2 of BLT", *n);
    ALT_pp_BLT_min1b_minb1_plusb(ALT, b, BLT, n, iremove);
  });
}

void chol_dpotrf_host(double* A, const int* n, int* info) {
  hostCall([&] {
    checkRect(Entry::plain("Error in Vek_BLAS_LAPACK: chol_dpotrf. "), "the length n*n of A", *n,
              *n, "n");
    chol_dpotrf(A, n, info);
  });
}

void chol_dpptrf_host(double* A, const int* n, int* info) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: chol_dpptrf. "), "the length n(n + 1)/2 of A",
            *n);
    chol_dpptrf(A, n, info);
  });
}

void chol_dpptri_host(double* A, const int* n, int* info) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: chol_dpptri. "), "the length n(n + 1)/2 of A",
            *n);
    chol_dpptri(A, n, info);
  });
}

void chol_solve_forward_host(double* x, const double* L, const int* n) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: chol_solve_forward. "),
            "the length n(n + 1)/2 of L", *n);
    chol_solve_forward(x, L, n);
  });
}

void chol_solve_backward_host(double* x, const double* L, const int* n) {
  hostCall([&] {
    checkLT(Entry::plain("Error in Vek_BLAS_LAPACK: chol_solve_backward. "),
            "the length n(n + 1)/2 of L", *n);
    chol_solve_backward(x, L, n);
  });
}

void chol_solve_forward_system_host(double* X, const double* L, const int* n, const int* nrhs) {
  hostCall([&] {
    checkSystem(Entry::plain("Error in Vek_BLAS_LAPACK: chol_solve_forward_system. "), *n, *nrhs);
    chol_solve_forward_system(X, L, n, nrhs);
  });
}

void chol_solve_backward_system_host(double* X, const double* L, const int* n,
                                     const int* nrhs) {
  hostCall([&] {
    checkSystem(Entry::plain("Error in Vek_BLAS_LAPACK: chol_solve_backward_system. "), *n,
                *nrhs);
    chol_solve_backward_system(X, L, n, nrhs);
  });
}

void chol_solve_system_host(double* X, const double* L, const int* n, const int* nrhs) {
  hostCall([&] {
    checkSystem(Entry::plain("Error in Vek_BLAS_LAPACK: chol_solve_system. "), *n, *nrhs);
    chol_solve_system(X, L, n, nrhs);
  });
}

void eigen_dspev_host(double* A, double* lambda, double* V, const int* n, double* work,
                      int* info) {
  hostCall([&] {
    const Entry e = Entry::plain("Error in Vek_BLAS_LAPACK: eigen_dspev. ");
    checkLT(e, "the length n(n + 1)/2 of A", *n);
    // An order that passes is at most 46340, so 3n is at most 139020.
    checkRect(e, "the length n*n of V", *n, *n, "n");  // and work, 3 n, fits then
    eigen_dspev(A, lambda, V, n, work, info);
  });
}

}  // extern "C"
