// Types of the log-likelihood functions handed to the regression updates and
// to the Newton-Raphson optimisers. The optimisers (dist/) include this header
// and nothing else of model/.
//
// Every function writes the log-likelihood into *ll and, by order, the score
// (order >= 1) and the information matrix (order >= 2) with respect to the
// coefficients; order 0 leaves U and I untouched.
#ifndef MORVEX_MODEL_LL_FUNCTION_H
#define MORVEX_MODEL_LL_FUNCTION_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

// What the MCMC form of the cumulative logit takes as given (updateEta):
// fromEtas - etaX and etaV as passed, prob computed from them and the offset;
// fromTheta - etaX, etaV, eta and prob all recomputed from Theta;
// fromProb - etaX, etaV and prob as passed, the probabilities of the current
// state, which the samplers keep up to date.
namespace llSource {
constexpr int fromEtas = 0, fromTheta = 1, fromProb = 2;
}

// Cumulative logit, MCMC form: plain arrays, offsets C x n.
using ll_cumlogit_fn = void (*)(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                                double* etaX, double* etaV, double* eta, double* prob,
                                double* work, int* anyZero, const double* offset,
                                const double* Theta, const int* y, const double* X,
                                const double* V, const int& n, const int& C, const int& p,
                                const int& q, const int& updateEta, const int& order);

// Cumulative logit, maximum-likelihood form: one offset per observation added
// to every logit; C, p, q and n are read from prob, X, V and y.
using ll_cumlogit_ml_fn = void (*)(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                                   MatrixRect<double>* etaX, MatrixRect<double>* etaV,
                                   MatrixRect<double>* prob, double* work, int* anyZero,
                                   const MatrixRect<double>* offset,
                                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                                   const MatrixRect<double>* X, const MatrixRect<double>* V,
                                   const int& order);

// Poisson log-linear model: U has p values, I is a packed lower triangle.
using ll_poisson_fn = void (*)(double* ll, double* U, double* I, double* eta, double* mu,
                               const double* offset, const double* Theta, const int* y,
                               const double* log_y_factor, const double* X, const int& n,
                               const int& p, const int& order);

#endif
