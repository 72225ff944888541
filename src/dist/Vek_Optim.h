// Newton-Raphson routines with step halving.
//
// None of them reports an error: every outcome is the code left in err.
//
//   0    converged
//   1    step halving failed: no halved step was acceptable
//   2    the largest number of iterations was reached without convergence
//   3    non-finite input (univariate routines); an information matrix that
//        stays not positive definite after maxPDattempt repairs (log-likelihoods)
//   4    non-finite value during the iterations (univariate routines); a
//        log-likelihood of -Inf at the initial values (log-likelihoods)
//   6    the cumulative-logit callback reported a zero category probability
//   +100 the final inversion of the information matrix failed (log-likelihoods)
//
// The two log-likelihood maximisers take the information at the start in I
// and, after codes 0, 1 and 2, leave there its inverse at the last iterate;
// when that inversion fails the code gains 100 and I holds no inverse. They
// print only when trace is non-zero; the root solver always prints a detail
// line when it meets a non-finite value.
#ifndef MORVEX_DIST_VEK_OPTIM_H
#define MORVEX_DIST_VEK_OPTIM_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/ll_function.h"

namespace Vek_Optim {

// Univariate objective g: gx = g(x), dgx = g'(x), ddgx = -g''(x).
// what = 0: all three; 1: gx only; 2: dgx and ddgx; 3: gx and dgx.
typedef void (*univariate_fn)(const double* x, double* gx, double* dgx, double* ddgx,
                              const double* pars, const int* ipars, const int& what);

// Maximises a cumulative-logit log-likelihood over Theta (1 x nTheta). On
// entry ll, U and I hold the log-likelihood, score and information at Theta;
// iter the largest number of iterations. On return iter is the number of
// iterations done (1 when the largest number is below 1); codes 3, 4 and 6
// leave it as passed.
void optim_newton_raphson01(MatrixRect<double>* Theta, double* ll, MatrixRect<double>* U,
                            MatrixLT<double>* I, MatrixRect<double>* step, ll_cumlogit_ml_fn fn,
                            MatrixRect<double>* etaX, MatrixRect<double>* etaV,
                            MatrixRect<double>* prob, double* work, int* anyZero,
                            const MatrixRect<double>* offset, const MatrixRect<int>* y,
                            const MatrixRect<double>* X, const MatrixRect<double>* V,
                            int& iter, const int& maxHalf,
                            const double& eps, const int& trace, const int& maxPDattempt,
                            const double& PDeps, int& err);

// The same for a Poisson log-likelihood over the p values of Theta; I is a
// packed triangle, Iwork its scratch of the same length, step p values.
void optim_newton_raphson03(double* Theta, double* ll, double* U, double* I, double* Iwork,
                            double* step, ll_poisson_fn fn, double* eta, double* mu,
                            const double* offset, const int* y, const double* log_y_factor,
                            const double* X, const int& n,
                            const int& p, int& iter, const int& maxHalf, const double& eps,
                            const int& trace, const int& maxPDattempt, const double& PDeps,
                            int& err);

// Maximises g from x; gx, dgx, ddgx hold the values at x on entry and at the
// result on return. iter is the index of the iteration that converged
// (maxIter when none did).
void optim_newton_raphson02(double* x, double* gx, double* dgx, double* ddgx, const double* pars,
                            const int* ipars, univariate_fn fn, int* iter, const int* maxIter,
                            const int* maxHalf, const double* eps, const double* minDdg, int* err);

// Solves g(x) = b for a monotone g from x; gx, dgx hold g and g' at x on
// entry and at the solution on return. Converged when |(b - g(x))/b| <= eps,
// so b = 0 never converges. iter counts the iterations that did not converge.
void solver_newton_raphson(double* x, double* gx, double* dgx, const double* b, const double* pars,
                           const int* ipars, univariate_fn fn, int* iter, const int* maxIter,
                           const double* eps, const double* minDg, int* err);

}  // namespace Vek_Optim

#endif
