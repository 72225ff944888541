/* A plain reference kernel for the cumulative-logit sampler's benchmark:
 * log-likelihood, score and expected information of
 *   P(Y_i > c) = logistic(theta_c + beta' x_i + o_i),  c = 0..C-1,
 * in one loop over the observations, written directly with no model objects.
 * Coefficients (theta_0..theta_{C-1}, beta); information packed lower. */
#include <math.h>
#include <string.h>

void plain_cumlogit(const int* y, const double* X, const double* off, const double* coef,
                    const int* nP, const int* CP, const int* pP, double* ll, double* U,
                    double* I) {
  const int n = *nP, C = *CP, p = *pP, d = C + p;
  double F[64], D[64], P[65], w[64];
  *ll = 0;
  memset(U, 0, sizeof(double) * d);
  memset(I, 0, sizeof(double) * d * (d + 1) / 2);
  for (int i = 0; i < n; i++) {
    const double* x = X + (long)i * p;
    double e = off[i];
    for (int j = 0; j < p; j++) e += coef[C + j] * x[j];
    for (int c = 0; c < C; c++) {
      const double ex = exp(coef[c] + e);
      F[c] = ex / (1 + ex);
      D[c] = F[c] * (1 - F[c]);
    }
    P[0] = 1 - F[0];
    for (int c = 1; c < C; c++) P[c] = F[c - 1] - F[c];
    P[C] = F[C - 1];
    const int yi = y[i];
    *ll += log(P[yi]);
    const double gp = yi >= 1 ? D[yi - 1] / P[yi] : 0, gy = yi < C ? D[yi] / P[yi] : 0;
    if (yi >= 1) U[yi - 1] += gp;
    if (yi < C) U[yi] -= gy;
    for (int j = 0; j < p; j++) U[C + j] += (gp - gy) * x[j];
    /* information of the C logits: tridiagonal, then its row sums w and total S */
    double S = 0;
    for (int c = 0; c < C; c++) {
      const double g = D[c] * D[c] * (1 / P[c] + 1 / P[c + 1]);
      const double o = c < C - 1 ? -D[c] * D[c + 1] / P[c + 1] : 0;
      const double oprev = c > 0 ? -D[c - 1] * D[c] / P[c] : 0;
      w[c] = g + o + oprev;
      S += w[c];
      int k = c * (2 * d - c + 1) / 2; /* (c, c) */
      I[k] += g;
      if (c < C - 1) I[k + 1] += o;
      for (int j = 0; j < p; j++) I[k + C - c + j] += w[c] * x[j];
    }
    for (int j = 0, k = C * (2 * d - C + 1) / 2; j < p; j++)
      for (int l = j; l < p; l++) I[k++] += S * x[l] * x[j];
  }
}
