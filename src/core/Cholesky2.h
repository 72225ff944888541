// Cholesky toolkit for symmetric matrices held as packed lower triangles,
// tolerant of semi-definite and indefinite input (no LAPACK).
//
// Element (i, j), i >= j, of a packed matrix A of order n is A[diagI[j] + i - j]
// with diagI[j] = j(2n - j + 1)/2. `work` is a caller-owned array of n(n+1)/2
// elements (a copy of the input, or scratch).
//
// The decompositions return a signed rank: the number of pivots used, negated
// when some pivot was clearly negative. n means positive definite, 0..n-1
// semi-definite with pivots set aside, < 0 not non-negative definite. Pivot i
// is judged against eps_i = 1e-10 |A(i, i)| of the input: a pivot in
// [-8 eps_i, eps_i] is set aside and a pivot below -8 eps_i marks the matrix
// as not non-negative definite; a 1x1 matrix x is classified by the fixed
// thresholds +-1e-10.
#ifndef MORVEX_CORE_CHOLESKY2_H
#define MORVEX_CORE_CHOLESKY2_H

#include "core/MatrixLT.h"

// A becomes the Cholesky factor L (A = L L'); set-aside pivots give zero
// columns. job != 0: on a result below n the input is put back into A.
template <typename T>
int cholesky0(T* A, T* work, const int& n, const int* diagI, const int& job);

// what = 0: A becomes A^{-1}; 1: A becomes L^{-1}; 2: A becomes A^{-1} and Li
// receives L^{-1}. On a result below n, A is left as it was; an unknown `what`
// is reported (flag 1) once the matrix is found invertible, A again unchanged.
template <typename T>
int chol_inv0(T* A, T* work, const int& n, const int* diagI, const int& what, T* Li);

// From a factor made by cholesky0 (non-negative result): job = 0 gives the
// inverse of L L', job != 0 gives L^{-1}; rows and columns of set-aside pivots
// come out zero.
template <typename T>
void chinv0(T* A, T* work, const int& n, const int* diagI, const int& job);

// Solves A x = b through A = L L'; A keeps L, b becomes L^{-1} b (+ z).
// addZ != 0: z is added between the two triangular solves, so with z standard
// normal x is a draw from N(A^{-1} b, A^{-1}); solveZ != 0 also returns
// L'^{-1} z in z. On a result below n, A, b, x and z are left as they were.
template <typename T>
int chol_solve0(T* A, T* work, const int& n, const int* diagI, T* b, T* x,
                const int& addZ, const int& solveZ, T* z);

// chol_solve0, adding shift = eps * (smallest diagonal element above 1e-50, or
// 1 when there is none) to the diagonal of A up to maxAttempt times until the
// matrix is positive definite; nAttempt counts the shifts. Returns the result
// of the last solve.
template <typename T>
int chol_solvePD0(T* A, T* work, const int& n, const int* diagI, int* nAttempt,
                  T* b, T* x, const int& maxAttempt, const double& eps,
                  const int& addZ, const int& solveZ, T* z);

// S = sum_i dev_i dev_i' with dev_i = data_i - mean (not divided by nobs);
// data and dev hold nobs vectors of order S->nrow(), one after the other.
template <typename T>
void NSampleVar(MatrixLT<T>* S, T* dev, const T* data, const T* mean, const int& nobs);

// Ab = A b for a packed symmetric A.
template <typename T>
void Ab2(T* Ab, const MatrixLT<T>* A, const T* b);

#endif
