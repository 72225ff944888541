// Log-likelihood of the cumulative logit model (see util_cumlogit.h) with its
// score and information matrix with respect to the coefficients.
//
// FS variants give the expected (Fisher) information, which needs every cell
// probability and is left out while some cell was floored to 0 (anyZero);
// NR variants give the observed information from the two exceedance
// probabilities around the observed category.
//
// The information is a packed lower triangle of order C q + p. Blocks: V-block
// c = coefficients c q .. c q + q - 1, X-block = C q .. C q + p - 1. While
// accumulating, a V-block (c+1, c) receives only its own lower triangle;
// infoMatSDE_SDS_cumlogit completes it by symmetry.
//
// An observed category with probability below 1e-50 makes the log-likelihood
// -Inf and stops the loop; U and I then hold partial sums.
#ifndef MORVEX_MODEL_LL_CUMLOGIT_H
#define MORVEX_MODEL_LL_CUMLOGIT_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/ll_function.h"

// Types: ll_cumlogit_fn. work holds 5 C values: F, D = F(1 - F), and the
// weights A, G, O of the expected information.
void ll_cumlogitFS2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                    const MatrixRect<double>* XVt, const int& n, const int& C, const int& p,
                    const int& q, const int& updateEta, const int& order);

// prob, work and updateEta are not used; etaX is recomputed for every visited
// observation, etaV and eta only for the (at most two) logits around y_i.
void ll_cumlogitNR2(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX,
                    double* etaV, double* eta, double* prob, double* work, int* anyZero,
                    const double* offset, const double* Theta, const int* y, const double* X,
                    const double* V, const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                    const MatrixRect<double>* XVt, const int& n, const int& C, const int& p,
                    const int& q, const int& updateEta, const int& order);

// Type ll_cumlogit_ml_fn. anyZero = 1 when a cell of any visited observation
// was floored; the information of such an observation is left out.
void ll_cumlogitFS(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V,
                   const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                   const MatrixRect<double>* XVt, const int& order);

// work is not used; anyZero is cleared. Writes etaX and the etaV entries of the
// logits around y_i.
void ll_cumlogitNR(double* ll, MatrixRect<double>* U, MatrixLT<double>* I,
                   MatrixRect<double>* etaX, MatrixRect<double>* etaV, MatrixRect<double>* prob,
                   double* work, int* anyZero, const MatrixRect<double>* offset,
                   const MatrixRect<double>* Theta, const MatrixRect<int>* y,
                   const MatrixRect<double>* X, const MatrixRect<double>* V,
                   const MatrixLT<double>* XXt, const MatrixLT<double>* VVt,
                   const MatrixRect<double>* XVt, const int& order);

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

// Adds the expected information of one observation to the packed I; writes the
// weights A (C), G (C) and O (C - 1). xx, vv: packed x x', v v'; xv: x v' (p x q).
void infoMatFS_cumlogit(double* I, double* A, double* G, double* O, const int* y,
                        const double* xx, const double* vv, const double* xv, const int& p,
                        const int& q, const int& C, const int& Cq, const int& lenVV,
                        const double* prob, const double* D);

// Adds the observed information of one observation. IX = I + diagI[C q], the
// packed X-X block (null when p = 0); diagI: diagonal positions of I.
void infoMatNR_cumlogit(double* I, double* IX, const int* diagI, const int* y,
                        const double* xx, const double* vv, const double* xv, const int& p,
                        const int& q, const int& C, const int& Cq, const int& lenVV,
                        const double& Py, const double& Dprev, const double& Dy,
                        const double& gprev, const double& gy);

// Completes every V-block (c+1, c) above its own diagonal; nothing when C < 2.
void infoMatSDE_SDS_cumlogit(double* I, const int& p, const int& q, const int& C);

#endif
