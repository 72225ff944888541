// Log-likelihood of the cumulative logit model (see util_cumlogit.h) with its
// score and information matrix with respect to the coefficients, in one pass
// over the observations that forms the outer products of the covariates as it
// goes.
//
// FS variants give the expected (Fisher) information, which needs every cell
// probability and is all zeros while some cell was floored to 0 (anyZero);
// NR variants give the observed information from the two exceedance
// probabilities around the observed category.
//
// The information is a packed lower triangle of order C q + p. Blocks: V-block
// c = coefficients c q .. c q + q - 1, X-block = C q .. C q + p - 1.
//
// An observed category with probability below 1e-50 makes the log-likelihood
// -Inf and stops the loop; U and I then hold partial sums, and the later
// observations' linear predictors and probabilities are not computed.
#ifndef MORVEX_MODEL_LL_CUMLOGIT_H
#define MORVEX_MODEL_LL_CUMLOGIT_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/ll_function.h"

// Types: ll_cumlogit_fn. work holds 5 C values: F, D = F(1 - F), and the
// weights A, G, O of the expected information. F and D are derived from the
// stored cells, so that the current state (fromProb) and the same state
// evaluated from Theta give the same score and information.
void ll_cumlogitFS2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const int& n, const int& C, const int& p, const int& q,
                    const int& updateEta, const int& order);

// prob, work and updateEta are not used; etaX is recomputed for every visited
// observation, etaV and eta only for the (at most two) logits around y_i.
void ll_cumlogitNR2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const int& n, const int& C, const int& p, const int& q,
                    const int& updateEta, const int& order);

// Type ll_cumlogit_ml_fn (the maximum-likelihood fit's): etaX, etaV and prob
// recomputed from Theta. anyZero = 1 when a cell of any visited observation
// was floored. offset: one value per observation, or a single one for all.
void ll_cumlogitFS(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V, const int& order);

// work is not used; anyZero is cleared; etaX and etaV are left as they are.
// The log-likelihood is the log of the probabilities' product (the sum of
// their logs up to rounding). offset as for ll_cumlogitFS.
void ll_cumlogitNR(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V, const int& order);

// Adds the score of one observation, d log P_y, with D = F(1 - F) (C values).
// UV: start of the V-blocks of U, UX: start of its X-block. Advances *x by p
// and *v by q.
void scoreFS_cumlogit(double* UV, double* UX, const int* y, const double** x,
                      const double** v, const int& p, const int& q, const int& C,
                      const int& Cq, const double& Py, const double* D);

// As scoreFS_cumlogit from Fprev = F_{y-1} and Fy = F_y; also returns
// Dprev = D_{y-1}, Dy = D_y, gprev = Dprev / Py, gy = Dy / Py (0 for the one
// that does not exist at y = 0 or y = C).
void scoreNR_cumlogit(double* UV, double* UX, double& Dprev, double& Dy, double& gprev,
                      double& gy, const int* y, const double** x, const double** v,
                      const int& p, const int& q, const int& C, const int& Cq,
                      const double& Fprev, const double& Fy, const double& Py);

#endif
