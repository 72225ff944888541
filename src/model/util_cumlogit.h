// Category probabilities of the cumulative logit model.
//
// Categories 0..C; for observation i the C logits are
//   eta_c(i) = theta_c' v_i + beta' x_i + o_c(i),   P(Y_i > c) = F_c(i) = logistic(eta_c(i)),
// and P(Y_i = k) = F_{k-1} - F_k with F_{-1} = 1, F_C = 0.
// Coefficient layout (length C q + p): theta_0, ..., theta_{C-1} (q values each),
// then beta (p values). Arrays are column-major with one column per observation:
// X p x n, V q x n, etaX 1 x n, etaV, eta and offset C x n, prob (C+1) x n.
// eta = etaV + etaX never contains the offset.
//
// Guards shared by the whole cumulative-logit code: F = 0 below -115, F = 1
// above 115; a cell probability below 1e-50 (negative ones included) is stored
// as exactly 0 and, where there is a flag, sets anyZero. Nothing allocates.
#ifndef MORVEX_MODEL_UTIL_CUMLOGIT_H
#define MORVEX_MODEL_UTIL_CUMLOGIT_H

#include "core/MatrixRect.h"
#include "core/guardedExp.h"

namespace util_cumlogit {

// Cell probabilities below this are stored as 0.
constexpr double probFloor = 1e-50;

// Guarded exceedance probability from a linear predictor e (offset included).
inline double exceedance(const double& e) {
  if (e > 115) return 1.0;
  const double ex = guardedExp(e);
  return ex / (ex + 1);
}

// Cells P_0..P_C of one observation whose logit c has the linear predictor
// e(c), offset included; sets *anyZero when a cell is floored. Writes F and
// F(1 - F) when F is given; renormalise divides the cells by their sum, which
// stays close to 1: they telescope, and a floor removes at most 1e-50 or a
// negative amount.
template <class LinPred>
inline void cells(int* anyZero, double* prob, const int C, const bool renormalise, LinPred e,
                  double* F = nullptr, double* D = nullptr) {
  double Fprev = 1.0, sum = 0.0;
  for (int c = 0; c <= C; c++) {
    const double Fc = c < C ? exceedance(e(c)) : 0.0;
    if (F && c < C) {
      F[c] = Fc;
      D[c] = (1 - Fc) * Fc;
    }
    double P = Fprev - Fc;
    if (P < probFloor) {
      P = 0.0;
      *anyZero = 1;
    }
    prob[c] = P;
    sum += P;
    Fprev = Fc;
  }
  if (renormalise) {
    const double r = 1 / sum;
    for (int c = 0; c <= C; c++) prob[c] *= r;
  }
}

// prob from eta_c(i) = c[c, i] + (a[i] + b[i]); a, b are 1 x n, c is C x n;
// C + 1 and n are the dimensions of prob. No flag, no renormalisation.
void prob_cumlogit(MatrixRect<double>* prob, const MatrixRect<double>* a,
                   const MatrixRect<double>* b, const MatrixRect<double>* c);

// prob from eta_c(i) = (a[c, i] + b[i]) + c[c, i]; a, c are C x n, b is 1 x n.
// Sets anyZero; no renormalisation.
void prob_cumlogit2(int* anyZero, double* prob, const double* a, const double* b,
                    const double* c, const int& n, const int& C);

// etaX, etaV and eta from Theta.
void etas_cumlogit2(double* etaX, double* etaV, double* eta, const double* Theta,
                    const double* X, const double* V, const int& n, const int& C,
                    const int& p, const int& q);

// etaX, etaV, eta from Theta and prob from eta + offset; sets anyZero; renormalises.
void prob_etas_cumlogit2(int* anyZero, double* prob, double* etaX, double* etaV, double* eta,
                         const double* offset, const double* Theta, const double* X,
                         const double* V, const int& n, const int& C, const int& p,
                         const int& q);

// One observation with a single offset added to every logit: *etaX, etaV (C),
// cumProb = F, dCumProb = F(1 - F), prob (C + 1). Sets anyZero; renormalises.
void prob01_cumlogit(int* anyZero, double* prob, double* etaX, double* etaV, double* cumProb,
                     double* dCumProb, const double* offset, const double* Theta,
                     const double* x, const double* v, const int& p, const int& q,
                     const int& C);

// One observation: F and F(1 - F) re-derived from its stored cell probabilities.
inline void prob01_cumlogit2(double* cumProb, double* dCumProb, const double* prob,
                             const int& C) {
  double F = 1.0;
  for (int c = 0; c < C; c++) {
    F -= prob[c];
    cumProb[c] = F;
    dCumProb[c] = (1 - F) * F;
  }
}

// Clustered data (ni[k] observations of cluster k, clusters one after another):
// fixed parts from Theta with (X, V), random parts from the cluster's vector b_k
// (length C qRE + pRE, same layout) with (XRE, VRE);
// eta = etaX + etaV + etaXRE + etaVRE, prob from eta + offset. Sets anyZero;
// renormalises.
void prob_etas_etaREs_cumlogit2(int* anyZero, double* prob, double* etaX, double* etaV,
                                double* etaXRE, double* etaVRE, double* eta,
                                const double* offset, const double* Theta, const double* b,
                                const double* X, const double* V, const double* XRE,
                                const double* VRE, const int& N, const int* ni, const int& C,
                                const int& p, const int& q, const int& pRE, const int& qRE);

}  // namespace util_cumlogit

#endif
