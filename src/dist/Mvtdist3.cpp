/*
 * Draws normal and Wishart variates and evaluates normal log densities, working on packed lower
 * Cholesky factors. The unnamed namespace holds the shared arithmetic, and the functions of both
 * named namespaces are mostly thin combinations of it. Work happens in place: an output or work
 * array is filled with normals, a deviation or a canonical vector, then multiplied by or solved
 * against the factor. The two C entries check their arguments, factorise the matrix once and then
 * reuse that factor for each draw, so the matrix passed in is overwritten.
 */
#include "dist/Mvtdist3.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/guardedExp.h"
#include "core/returnR.h"

namespace {

const double kLogSqrt2Pi = 0.9189385332046728;
// A factor with a diagonal element below this is treated as singular.
const double kTinyDiag = 1e-50;

// sum_j log L(j, j), or -Inf as soon as some L(j, j) is below kTinyDiag.
double logDetFactor(const double* L, int n) {
  double s = 0;
  // jj walks the diagonal of the packed columns. Column j holds n - j elements, so for n = 3 the
  // diagonals sit at 0, 3 and 5. The step must use j before it is incremented.
  for (int j = 0, jj = 0; j < n; jj += n - j, j++) {
    // The test precedes the log, so zero and negative diagonals also end here instead of giving
    // NaN.
    if (L[jj] < kTinyDiag) return R_NegInf;
    s += std::log(L[jj]);
  }
  return s;
}

// Normal log density from y = L'(x - mu) and the log-determinant of L.
double logDensityFromY(double logDet, const double* y, int n, bool fullConst) {
  if (logDet == R_NegInf) return R_NegInf;
  double yy;
  Vek_BLAS_LAPACK::ddot2(&yy, y, n);
  // The log-determinant enters with a plus sign because L factors the precision. With n = 1, L = 2
  // and y = 0 this is 0.6931 - 0.9189 = -0.2258, the log density of N(0, 1/4) at its mean.
  return logDet - 0.5 * yy - (fullConst ? n * kLogSqrt2Pi : 0.0);
}

// -||L'(x - mu)||^2 / 2 with work := L'(x - mu).
double factorKernel(double* work, const double* x, const double* mu, const double* L,
                    int n) {
  Vek_BLAS_LAPACK::c_aMinusb(work, x, mu, n);
  a_tLa(work, L, &n);
  double yy;
  Vek_BLAS_LAPACK::ddot2(&yy, work, n);
  return -0.5 * yy;
}

// Needs no work array, as a diagonal precision has no cross terms. A deviation of 0.5 with
// precision 4 contributes -0.5.
double diagKernel(const double* x, const double* mu, const double* prec, int n) {
  double s = 0;
  for (int i = 0; i < n; i++) {
    const double d = x[i] - mu[i];
    s += prec[i] * d * d;
  }
  return -0.5 * s;
}

// A log density of -Inf from a singular factor becomes 0 on the natural scale.
double onScale(double logValue, int logd) { return logd ? logValue : guardedExp(logValue); }

void drawStandardNormals(double* z, int n) {
  for (int i = 0; i < n; i++) z[i] = norm_rand();
}

// b := (L L')^{-1} b.
void canonicalToMean(double* b, const double* L, const int* n) {
  // Forward solves L v = b, then backward solves L' m = v. Swapping the two would apply the
  // inverse of L'L instead.
  chol_solve_forward(b, L, n);
  chol_solve_backward(b, L, n);
}

}  // namespace

namespace Mvtdist2 {

double dmvtnorm2(MatrixRect<double>& x, const MatrixLT<double>& L, const int& logd,
                 const int& fullConst) {
  int n = L.nrow();
  const double logDet = logDetFactor(L.aP(), n);
  if (logDet == R_NegInf) return onScale(R_NegInf, logd);
  a_tLa(x.aP(), L.aP(), &n);
  return onScale(logDensityFromY(logDet, x.aP(), n, fullConst != 0), logd);
}

// The result is unnormalised: at x = mu it is 0 on the log scale and 1 otherwise, whatever L is.
// Values under different factors are therefore not comparable as densities.
double dmvtnorm2a(MatrixRect<double>& work, const double* x, const double* mu,
                  const MatrixLT<double>* L, const int& logd) {
  return onScale(factorKernel(work.aP(), x, mu, L->aP(), L->nrow()), logd);
}

double dmvtnorm2b(const double* x, const double* mu, const double* prec, const int& n,
                  const int& logd) {
  return onScale(diagKernel(x, mu, prec, n), logd);
}

}  // namespace Mvtdist2

namespace Mvtdist3 {

// W and work must not overlap, since columns of A are read again after the same columns of W are
// written.
void rwishartEye3(double* W, double* work, const double* nu, const int* p) {
  const int P = *p;
  double* A = work;
  // Column by column: the chi-square of the diagonal, then the normals below
  // it; the draw order is part of the behaviour.
  for (int j = 0, jj = 0; j < P; jj += P - j, j++) {
    // Chi-square with nu - j degrees of freedom, so nu must exceed p - 1 for the last shape to be
    // positive. For p = 3 and nu = 5 the degrees are 5, 4 and 3.
    const double c = Rf_rgamma((*nu - j) / 2, 2.0);
    A[jj] = std::sqrt(c);
    W[jj] = c;
    for (int i = j + 1; i < P; i++) {
      A[jj + i - j] = norm_rand();
      W[jj + i - j] = A[jj + i - j] * A[jj];
    }
    // Adds the products from earlier columns, completing W(i, j) as the sum of A(i, k) A(j, k)
    // over k <= j. For P = 3 and j = 2, Ajk is read from A[2] and then A[4].
    for (int k = 0, kk = 0; k < j; kk += P - k, k++) {
      const double Ajk = A[kk + j - k];
      for (int i = j; i < P; i++) W[jj + i - j] += A[kk + i - k] * Ajk;
    }
  }
}

void rwishart3(double* W, double* work, const double* nu, double* S, const int* p,
               const int& job) {
  // Factorise before drawing, so that a failure consumes no random numbers
  // and leaves W alone.
  if (job) {
    int info = 0;
    chol_dpptrf(S, p, &info);
    if (info) errorR("Mvtdist3: rwishart3(...) error. Scale matrix is not PD.");
  }
  const int P = *p;
  if (P == 1) {
    // S[0] is already the factor, so its square is the inverse scale. With S[0] = 2 and nu = 3 the
    // gamma has shape 1.5 and scale 0.5, hence mean 0.75 = nu / 4.
    W[0] = Rf_rgamma(*nu / 2, 2 / (S[0] * S[0]));
    return;
  }
  if (P < 1) return;

  // W = L'^{-1} W0 L^{-1} with W0 ~ Wishart(nu, I).
  rwishartEye3(W, work, nu, p);
  // X reuses the space of the Bartlett factor, which is no longer needed once W is formed.
  double* X = work;
  double* Xt = work + P * P;
  Vek_BLAS_LAPACK::LT2Rect(X, W, P);
  // This gives L'^{-1} W0. As W0 is symmetric, the transpose is W0 L^{-1}, and the second solve
  // supplies the left factor. The product is symmetric, so it needs no transposing back.
  chol_solve_backward_system(X, S, p, p);
  transposition(Xt, X, p, p);
  chol_solve_backward_system(Xt, S, p, p);
  Vek_BLAS_LAPACK::Rect2LT(W, Xt, P);
}

void rmvnormZero2006(double* x, const double* L, const int* n) {
  drawStandardNormals(x, *n);
  a_La(x, L, n);
}

void rmvnorm2006(double* x, const double* mu, const double* L, const int* n) {
  rmvnormZero2006(x, L, n);
  Vek_BLAS_LAPACK::a_aPlusb(x, mu, *n);
}

// The backward solve alone gives covariance L'^{-1} L^{-1} = (L L')^{-1}.
void rmvnormQZero2006(double* x, const double* L, const int* n) {
  drawStandardNormals(x, *n);
  chol_solve_backward(x, L, n);
}

void rmvnormQ2006(double* x, const double* mu, const double* L, const int* n) {
  rmvnormQZero2006(x, L, n);
  Vek_BLAS_LAPACK::a_aPlusb(x, mu, *n);
}

// b is left holding the mean, so a further draw must go through rmvnormQ2006; passing b here again
// would solve twice.
void rmvnormC2006(double* x, double* b, const double* L, const int* n) {
  canonicalToMean(b, L, n);
  rmvnormQ2006(x, b, L, n);
}

void rmvnormC2006b(double* x, double* z, double* b, const double* L, const int* n) {
  drawStandardNormals(z, *n);
  mvnormC2006bFromZ(x, z, b, L, n);
}

void mvnormC2006bFromZ(double* x, const double* z, double* b, const double* L, const int* n) {
  canonicalToMean(b, L, n);
  // The solve works in place, so it runs on a copy and z keeps the normals.
  Vek_BLAS_LAPACK::copyArray(x, z, *n);
  chol_solve_backward(x, L, n);
  Vek_BLAS_LAPACK::a_aPlusb(x, b, *n);
}

void ldmvnorm2006b(double* value, const double* y, const double* L, const int* n) {
  *value = logDensityFromY(logDetFactor(L, *n), y, *n, true);
}

void ldmvnormC2006(double* value, double* work, const double* x, const double* L,
                   const int* n) {
  // A singular factor is caught before the solves would divide by it.
  const double logDet = logDetFactor(L, *n);
  if (logDet == R_NegInf) {
    *value = R_NegInf;
    // On this path work still holds b.
    return;
  }
  // work passes from b to the mean, then to the deviation, then to L' times the deviation, so x
  // must not share its storage.
  canonicalToMean(work, L, n);
  for (int i = 0; i < *n; i++) work[i] = x[i] - work[i];
  a_tLa(work, L, n);
  *value = logDensityFromY(logDet, work, *n, true);
}

void ldmvnorm2007a(double* value, double* work, const double* x, const double* mu,
                   const double* L, const int* n) {
  *value = factorKernel(work, x, mu, L, *n);
}

void ldmvnorm2007b(double* value, const double* x, const double* mu, const double* prec,
                   const int* n) {
  *value = diagKernel(x, mu, prec, *n);
}

}  // namespace Mvtdist3

extern "C" {

void rwishartR3(double* W, double* work, double* nu, double* invScale, int* p,
                int* nsample) {
  if (EntryFrame::run(EntryFrame::drawsRandom, [&] {
        const argCheck::Entry e = argCheck::Entry::plain("Mvtdist3: rwishartR3(...) error. ");
        argCheck::atLeast(e, "the dimension", *p, 0, "p");
        const long long lp = argCheck::packedLength(*p);
        // The offset into W below is computed in int, so it relies on these lengths having passed.
        argCheck::lengthsFit(
            e, {{"the length p(p + 1)/2 of invScale", lp, "p"},
                {"the length 2 p^2 of work", argCheck::product({2, *p, *p}), "p"},
                {"the length nsample p(p + 1)/2 of W", argCheck::product({*nsample, lp}),
                 "nsample, p"}});
        // Fewer degrees of freedom give NaN chi-square draws.
        argCheck::above(e, "the degrees of freedom", *nu, {*p - 1LL, "p - 1"}, "nu");
        int info = 0;
        chol_dpptrf(invScale, p, &info);
        if (info) errorR("Mvtdist3: rwishartR3(...) error. Scale matrix is not PD.");
        // job is 0 because invScale now holds the factor; factorising it again would change the
        // distribution. For p = 3 the second draw starts at W[6].
        for (int i = 0; i < *nsample; i++)
          Mvtdist3::rwishart3(W + i * static_cast<int>(lp), work, nu, invScale, p, 0);
      }))
    EntryFrame::raiseHostError();
}

void rmvnormR2006(double* x, double* mu, double* Sigma, int* info, int* n, int* nsample,
                  int* version) {
  if (EntryFrame::run(EntryFrame::drawsRandom, [&] {
        using Draw = void (*)(double*, const double*, const double*, const int*);
        // Versions 1 and 2 both draw with a mean in the precision form; the
        // canonical version first turns mu into that mean.
        static const Draw draws[] = {Mvtdist3::rmvnorm2006, Mvtdist3::rmvnormQ2006,
                                     Mvtdist3::rmvnormQ2006};
        // Checked before the decomposition so that a bad call changes nothing.
        const argCheck::Entry e = argCheck::Entry::plain("Error in Mvtdist3: rmvnormR2006. ");
        // version indexes the draws table below, so it must be in range.
        argCheck::require(e, *version >= 0 && *version <= 2,
                          "Unknown value of the argument version", nullptr);
        argCheck::atLeast(e, "the dimension", *n, 0, "n");
        argCheck::lengthsFit(
            e, {{"the length n(n + 1)/2 of Sigma", argCheck::packedLength(*n), "n"},
                {"the length nsample n of x", argCheck::product({*nsample, *n}), "nsample, n"}});
        chol_dpptrf(Sigma, n, info);
        if (*info)
          errorR("Error in Mvtdist3: rmvnormR2006. Supplied covariance/precision matrix is "
                 "not positive definite");
        int first = 0;
        // Only the first draw converts mu. The others start at index 1 and use the mean it left.
        // With nsample 0, mu stays the canonical vector.
        if (*version == 2 && *nsample > 0) {
          Mvtdist3::rmvnormC2006(x, mu, Sigma, n);
          first = 1;
        }
        for (int i = first; i < *nsample; i++) draws[*version](x + i * *n, mu, Sigma, n);
      }))
    EntryFrame::raiseHostError();
}

}  // extern "C"
