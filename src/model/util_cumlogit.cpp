/*
 * Turns coefficients and design columns into linear predictors and these into category
 * probabilities. Each probability function ends in cells, which asks for its logits through a
 * lambda, so the parts of a predictor are summed on demand in the order that function chooses.
 * Functions with an anyZero parameter clear it once before calling cells, because cells only ever
 * sets it to 1 and one floored cell must stay visible after later observations.
 */
#include "model/util_cumlogit.h"

#include "core/Vek_BLAS_LAPACK.h"

namespace util_cumlogit {

void prob_cumlogit(MatrixRect<double>* prob, const MatrixRect<double>* a,
                   const MatrixRect<double>* b, const MatrixRect<double>* c) {
  const int C = prob->nrow() - 1, n = prob->ncol();
  double* P = prob->aP();
  const double* aa = a->aP();
  const double* bb = b->aP();
  const double* cc = c->aP();
  // cells needs a place to write its flag; here it is dropped, so a floored cell shows only as a 0
  // in prob.
  int unused = 0;
  for (int i = 0; i < n; i++) {
    const double common = aa[i] + bb[i];
    cells(&unused, P, C, false, [&](int k) { return cc[k] + common; });
    P += C + 1;
    cc += C;
  }
}

void prob_cumlogit2(int* anyZero, double* prob, const double* a, const double* b,
                    const double* c, const int& n, const int& C) {
  *anyZero = 0;
  for (int i = 0; i < n; i++) {
    // a and c advance by C per observation while b is indexed by i, since b holds one value shared
    // by all C logits.
    cells(anyZero, prob, C, false, [&](int k) { return (a[k] + b[i]) + c[k]; });
    prob += C + 1;
    a += C;
    c += C;
  }
}

void etas_cumlogit2(double* etaX, double* etaV, double* eta, const double* Theta,
                    const double* X, const double* V, const int& n, const int& C,
                    const int& p, const int& q) {
  // The common coefficients follow the C blocks of q: with C = 2 and q = 3 they start at Theta[6].
  c_tAb(etaX, X, Theta + C * q, &p, &n);
  C_tAB(etaV, Theta, V, &q, &C, &n);
  for (int i = 0; i < n; i++)
    for (int c = 0; c < C; c++) eta[c + i * C] = etaV[c + i * C] + etaX[i];
}

void prob_etas_cumlogit2(int* anyZero, double* prob, double* etaX, double* etaV, double* eta,
                         const double* offset, const double* Theta, const double* X,
                         const double* V, const int& n, const int& C, const int& p,
                         const int& q) {
  *anyZero = 0;
  // eta must be complete before the loop, whose lambda reads it; the offset is added only there,
  // so the stored eta stays free of it.
  etas_cumlogit2(etaX, etaV, eta, Theta, X, V, n, C, p, q);
  for (int i = 0; i < n; i++) {
    const double* e = eta + i * C;
    const double* o = offset + i * C;
    cells(anyZero, prob + i * (C + 1), C, true, [&](int k) { return e[k] + o[k]; });
  }
}

void prob01_cumlogit(int* anyZero, double* prob, double* etaX, double* etaV, double* cumProb,
                     double* dCumProb, const double* offset, const double* Theta,
                     const double* x, const double* v, const int& p, const int& q,
                     const int& C) {
  *anyZero = 0;
  Vek_BLAS_LAPACK::ddot(etaX, x, Theta + C * q, p);
  for (int c = 0; c < C; c++) Vek_BLAS_LAPACK::ddot(etaV + c, v, Theta + c * q, q);
  // Summed once, as the covariate part and the single offset are the same for every logit.
  const double common = *etaX + *offset;
  cells(anyZero, prob, C, true, [&](int k) { return etaV[k] + common; }, cumProb, dCumProb);
}

void prob_etas_etaREs_cumlogit2(int* anyZero, double* prob, double* etaX, double* etaV,
                                double* etaXRE, double* etaVRE, double* eta,
                                const double* offset, const double* Theta, const double* b,
                                const double* X, const double* V, const double* XRE,
                                const double* VRE, const int& N, const int* ni, const int& C,
                                const int& p, const int& q, const int& pRE, const int& qRE) {
  *anyZero = 0;
  int n = 0;
  // The number of observations is not passed in; it is the sum of the cluster sizes.
  for (int k = 0; k < N; k++) n += ni[k];
  c_tAb(etaX, X, Theta + C * q, &p, &n);
  C_tAB(etaV, Theta, V, &q, &C, &n);

  const int lenb = C * qRE + pRE;
  int first = 0;
  for (int k = 0; k < N; k++) {
    // Each cluster owns lenb consecutive values of b, its logit-specific effects first and the
    // common ones from C * qRE on.
    const double* bk = b + k * lenb;
    c_tAb(etaXRE + first, XRE + first * pRE, bk + C * qRE, &pRE, ni + k);
    C_tAB(etaVRE + first * C, bk, VRE + first * qRE, &qRE, &C, ni + k);
    // first counts the observations of the clusters already done, so it moves only after both
    // products. With ni = {2, 3} and pRE = 2, the second cluster has first = 2 and reads XRE from
    // XRE[4].
    first += ni[k];
  }

  for (int i = 0; i < n; i++) {
    double* e = eta + i * C;
    const double* eV = etaV + i * C;
    const double* eVRE = etaVRE + i * C;
    // This waits until the cluster loop has filled the random parts for all observations.
    for (int c = 0; c < C; c++) e[c] = etaX[i] + eV[c] + etaXRE[i] + eVRE[c];
    const double* o = offset + i * C;
    cells(anyZero, prob + i * (C + 1), C, true, [&](int c) { return e[c] + o[c]; });
  }
}

}  // namespace util_cumlogit
