// Loops over plain arrays and thin wrappers around R's BLAS and LAPACK.
//
// Storage: vectors are contiguous; rectangular matrices column-major with the
// leading dimension equal to the number of rows; symmetric (or lower
// triangular) matrices of order n as their packed lower triangle ("LT"),
// column by column, element (i, j), i >= j, at j(2n - j + 1)/2 + (i - j).
// Cholesky factors L (A = L L') use the same packed layout.
//
// The result comes first (overwritten in place for a_ / ALT_, written fresh
// for c_ / C_), inputs follow, sizes last. A size <= 0 makes an arithmetic
// routine a no-op, except that a product with an empty inner dimension writes
// its (zero) result. Nothing here allocates.
#ifndef MORVEX_CORE_VEK_BLAS_LAPACK_H
#define MORVEX_CORE_VEK_BLAS_LAPACK_H

namespace Vek_BLAS_LAPACK {

void LT2Rect(double* Rect, const double* LT, const int& n);
void Rect2LT(double* LT, const double* Rect, const int& n);

void fillArray(double* a, const double* value, const int& n);
void fillArrayI(int* a, const int* value, const int& n);
void copyArray(double* to, const double* from, const int& n);
void copyLT(double* to, const double* from, const int& n);
// to := from + (*b) I
void copyLT_add2diag(double* to, const double* from, const double* b, const int& n);

void add2array(double* a, const double* b, const int& n);
void add2diag(double* ALT, const double* b, const int& n);

void a_aPlusb(double* a, const double* b, const int& n);
void c_aPlusb(double* c, const double* a, const double* b, const int& n);
void a_aMinusb(double* a, const double* b, const int& n);
void c_aMinusb(double* c, const double* a, const double* b, const int& n);
void a_alphaaPlusb(double* a, const double* alpha, const double* b, const int& n);
// b := beta b in place, then a := a + b (resp. a - b).
void a_aPlus_betab(double* a, double* b, const double* beta, const int& n);
void a_aMinus_betab(double* a, double* b, const double* beta, const int& n);
// a := a - beta b, b unchanged.
void a_aMinus_betabConst(double* a, const double* b, const double* beta, const int& n);
void a_alphaa(double* a, const double* alpha, const int& n);

void ddot(double* value, const double* a, const double* b, const int& n);
void ddot(double* value, const double* a, const int* b, const int& n);
void ddot2(double* value, const double* a, const int& n);

// ALT := ALT - lower triangle of the full n x n matrix B.
void ALT_ALTminusB(double* ALT, const double* B, const int& n);
// Diagonal element j of the LT += b[j].
void ALT_addb2diag(double* ALT, const double* b, const int& n);

// ALT (order n-1) := BLT without row and column iremove; b (length n) := the
// removed row, diagonal first. The _pp_ form adds to ALT instead.
// Requires n >= 2 and iremove < n; a negative iremove acts as 0.
void ALT_BLTremoveRowCol(double* ALT, double* b, const double* BLT, const int& n,
                         const int& iremove);
void ALT_pp_BLTremoveRowCol(double* ALT, double* b, const double* BLT, const int& n,
                            const int& iremove);

// Cholesky factorisation of the LT A in place; while it fails, retries on
// A + k eps I, k = 1..maxAttempt. On final failure A is restored and *info != 0.
void chol_dpptrfPD(double* A, double* Awork, const int* n, int* nAttempt,
                   const int* maxAttempt, const double* eps, int* info);

void printArray(const double* a, const int& n);
void printIArray(const int* a, const int& n);
void printLT(const double* LT, const int& n);
void printLT4R(const double* LT, const int& n);
void printMatrix(const double* A, const int& nrow, const int& ncol);

}  // namespace Vek_BLAS_LAPACK

extern "C" {

// tA (ncol x nrow) := A'
void transposition(double* tA, const double* A, const int* nrow, const int* ncol);

// a := L' a, a := L a (L packed lower triangular).
void a_tLa(double* a, const double* L, const int* n);
void a_La(double* a, const double* L, const int* n);

// c := A b for symmetric A stored as LT.
void c_ALTb(double* c, const double* ALT, const double* b, const int* n);

void c_Ab(double* c, const double* A, const double* b, const int* nrow, const int* ncol);
void c_tAb(double* c, const double* A, const double* b, const int* nrow, const int* ncol);
// a := a - A' b
void a_aMinustAb(double* a, const double* A, const double* b, const int* nrow,
                 const int* ncol);

void C_AB(double* AB, const double* A, const double* B, const int* nrowA,
          const int* ncolA, const int* ncolB);
void C_tAB(double* tAB, const double* A, const double* B, const int* nrowA,
           const int* ncolA, const int* ncolB);
void C_AtB(double* AtB, const double* A, const double* B, const int* nrowA,
           const int* ncolA, const int* nrowB);

// After ALT_BLTremoveRowCol: ALT(i, j) := ALT(i, j) - b[1+i] - b[1+j] + b[0],
// the covariance matrix of the contrasts X_k - X_iremove. The _pp_ form adds
// that matrix to ALT.
void ALT_BLT_min1b_minb1_plusb(double* ALT, double* b, const double* BLT, const int* n,
                               const int* iremove);
void ALT_pp_BLT_min1b_minb1_plusb(double* ALT, double* b, const double* BLT, const int* n,
                                  const int* iremove);

// LAPACK wrappers: *info is the routine's own value.
void chol_dpotrf(double* A, const int* n, int* info);
void chol_dpptrf(double* A, const int* n, int* info);
void chol_dpptri(double* A, const int* n, int* info);

// Triangular solves with a packed lower factor L, in place.
void chol_solve_forward(double* x, const double* L, const int* n);
void chol_solve_forward_system(double* X, const double* L, const int* n, const int* nrhs);
void chol_solve_backward(double* x, const double* L, const int* n);
void chol_solve_backward_system(double* X, const double* L, const int* n, const int* nrhs);
// Solves (L L') Y = X for nrhs columns.
void chol_solve_system(double* X, const double* L, const int* n, const int* nrhs);

// Eigenvalues (ascending) and eigenvectors (columns of V) of a symmetric LT;
// A is destroyed, work has 3n doubles.
void eigen_dspev(double* A, double* lambda, double* V, const int* n, double* work,
                 int* info);

// Host-facing forms of the routines above, registered for .C under the plain
// names: each refuses sizes whose lengths do not fit in an int, runs the
// routine in the entry frame and ends a failed call with an R error instead of
// letting the exception reach R.
void transposition_host(double* tA, const double* A, const int* nrow, const int* ncol);
void a_tLa_host(double* a, const double* L, const int* n);
void a_La_host(double* a, const double* L, const int* n);
void c_ALTb_host(double* c, const double* ALT, const double* b, const int* n);
void c_Ab_host(double* c, const double* A, const double* b, const int* nrow, const int* ncol);
void c_tAb_host(double* c, const double* A, const double* b, const int* nrow, const int* ncol);
void a_aMinustAb_host(double* a, const double* A, const double* b, const int* nrow,
                      const int* ncol);
void C_AB_host(double* AB, const double* A, const double* B, const int* nrowA, const int* ncolA,
               const int* ncolB);
void C_tAB_host(double* tAB, const double* A, const double* B, const int* nrowA,
                const int* ncolA, const int* ncolB);
void C_AtB_host(double* AtB, const double* A, const double* B, const int* nrowA,
                const int* ncolA, const int* nrowB);
void ALT_BLT_min1b_minb1_plusb_host(double* ALT, double* b, const double* BLT,
                                    const int* n, const int* iremove);
void ALT_pp_BLT_min1b_minb1_plusb_host(double* ALT, double* b, const double* BLT,
                                       const int* n, const int* iremove);
void chol_dpotrf_host(double* A, const int* n, int* info);
void chol_dpptrf_host(double* A, const int* n, int* info);
void chol_dpptri_host(double* A, const int* n, int* info);
void chol_solve_forward_host(double* x, const double* L, const int* n);
void chol_solve_forward_system_host(double* X, const double* L, const int* n, const int* nrhs);
void chol_solve_backward_host(double* x, const double* L, const int* n);
void chol_solve_backward_system_host(double* X, const double* L, const int* n,
                                     const int* nrhs);
void chol_solve_system_host(double* X, const double* L, const int* n, const int* nrhs);
void eigen_dspev_host(double* A, double* lambda, double* V, const int* n, double* work,
                      int* info);
}

#endif
