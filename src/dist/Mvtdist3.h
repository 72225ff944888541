// Multivariate normal and Wishart distributions on plain arrays.
//
// Symmetric matrices and triangular factors are packed lower triangles. A
// factor L is the lower Cholesky factor (positive diagonal) as chol_dpptrf
// leaves it; the routines trust the factors they are given.
//
//   covariance form: Sigma = L L', a draw is mu + L z
//   precision form:  Q = L L',     a draw is mu + L'^{-1} z
//   canonical form:  Q = L L' and b, mean Q^{-1} b, a draw is Q^{-1} b + L'^{-1} z
//
// Standard normals come from norm_rand() in index order, chi-squares from
// Rf_rgamma(k/2, 2). Only the two entries bracket the RNG state.
#ifndef MORVEX_DIST_MVTDIST3_H
#define MORVEX_DIST_MVTDIST3_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

// Densities used by the cumulative-logit regression update. logd != 0: log
// scale; otherwise exp of the log value, 0 below -115 and +Inf above 115.
namespace Mvtdist2 {

// N(0, (L L')^{-1}) at the deviation x, which is overwritten by L'x. Includes
// sum log L(j, j); -n log sqrt(2 pi) only when fullConst != 0. A diagonal
// element of L below 1e-50 gives log density -Inf (x then left as it was).
double dmvtnorm2(MatrixRect<double>& x, const MatrixLT<double>& L, const int& logd,
                 const int& fullConst);

// Kernel -||L'(x - mu)||^2 / 2 (work := L'(x - mu)); no determinant, no constant.
double dmvtnorm2a(MatrixRect<double>& work, const double* x, const double* mu,
                  const MatrixLT<double>* L, const int& logd);

// Kernel -sum prec_i (x_i - mu_i)^2 / 2 with a diagonal precision.
double dmvtnorm2b(const double* x, const double* mu, const double* prec, const int& n,
                  const int& logd);

}  // namespace Mvtdist2

namespace Mvtdist3 {

// W ~ Wishart(nu, I_p) by the Bartlett decomposition; work holds the packed
// factor A (p(p+1)/2 doubles), W = A A'.
void rwishartEye3(double* W, double* work, const double* nu, const int* p);

// W ~ Wishart(nu, S^{-1}). job != 0: S holds the inverse scale and is replaced
// by its Cholesky factor; job == 0: S already holds that factor. work: 2p^2.
void rwishart3(double* W, double* work, const double* nu, double* S, const int* p,
               const int& job);

void rmvnorm2006(double* x, const double* mu, const double* L, const int* n);
void rmvnormZero2006(double* x, const double* L, const int* n);
void rmvnormQ2006(double* x, const double* mu, const double* L, const int* n);
void rmvnormQZero2006(double* x, const double* L, const int* n);
// b := Q^{-1} b, then x = b + L'^{-1} z.
void rmvnormC2006(double* x, double* b, const double* L, const int* n);
// As rmvnormC2006; z receives the standard normals drawn.
void rmvnormC2006b(double* x, double* z, double* b, const double* L, const int* n);
// The same from the standard normals z given (draws nothing).
void mvnormC2006bFromZ(double* x, const double* z, double* b, const double* L, const int* n);

// Full log density from y = L'(x - mu); -Inf when a diagonal element of L is
// below 1e-50.
void ldmvnorm2006b(double* value, const double* y, const double* L, const int* n);
// Full log density of x under the canonical form; work holds b on input and
// L'(x - Q^{-1} b) on output.
void ldmvnormC2006(double* value, double* work, const double* x, const double* L,
                   const int* n);
// Kernel -||L'(x - mu)||^2 / 2 (work := L'(x - mu)); no determinant, no constant.
void ldmvnorm2007a(double* value, double* work, const double* x, const double* mu,
                   const double* L, const int* n);
// Kernel -sum prec_i (x_i - mu_i)^2 / 2.
void ldmvnorm2007b(double* value, const double* x, const double* mu, const double* prec,
                   const int* n);

}  // namespace Mvtdist3

extern "C" {

// nsample Wishart(nu, invScale^{-1}) draws, packed, one after another;
// invScale is replaced by its Cholesky factor.
void rwishartR3(double* W, double* work, double* nu, double* invScale, int* p,
                int* nsample);

// nsample normal vectors of dimension n. version 0: Sigma is the covariance;
// 1: the precision; 2: the precision and mu the canonical mean, replaced by
// the mean. Sigma is replaced by its Cholesky factor, info by dpptrf's code.
void rmvnormR2006(double* x, double* mu, double* Sigma, int* info, int* n, int* nsample,
                  int* version);
}

#endif
