/*
 * Both families go through clusterSums, which walks the observations once, asks a callback for
 * each one's gradient and information terms, and stores the totals per cluster. The callback forms
 * the linear predictor from the cluster's own effects. cumlogit first computes weights per logit
 * and then spreads them over the coefficients, whereas poisson needs a single mean.
 */
#include "model/reModeSums.h"

#include <Rmath.h>

#include <cmath>
#include <vector>

namespace reModeSums {

namespace {

struct Pair {
  int row, col;
};

std::vector<Pair> lowerPairs(int d) {
  std::vector<Pair> p;
  for (int c = 0; c < d; c++)
    for (int r = c; r < d; r++) p.push_back({r, c});
  return p;
}

// A left-to-right sum of terms that starts with the first (R's Reduce(`+`)).
struct Terms {
  double sum = 0;
  bool any = false;
  void add(double x) {
    sum = any ? sum + x : x;
    any = true;
  }
};

// R's pmax(x, floor) and pmin(x, cap): a NaN stays.
double atLeast(double x, double floor) { return x < floor ? floor : x; }
double atMost(double x, double cap) { return x > cap ? cap : x; }

// The cluster sums g (d values) and h (one per pair) from each observation's
// terms: obs(i, gi, hi) fills observation i's; stored as g[j + d k] and
// h[k + N p].
template <class Obs>
void clusterSums(const Design& des, int d, int np, double* g, double* h, Obs obs) {
  std::vector<double> gk(d), hk(np), gi(d), hi(np);
  // i runs on across clusters and is not reset, so the observations must lie cluster after cluster
  // in the order of ni.
  long long i = 0;
  for (int k = 0; k < des.N; k++) {
    std::fill(gk.begin(), gk.end(), 0.0);
    std::fill(hk.begin(), hk.end(), 0.0);
    for (int r = 0; r < des.ni[k]; r++, i++) {
      obs(i, k, gi.data(), hi.data());
      for (int j = 0; j < d; j++) gk[j] += gi[j];
      for (int p = 0; p < np; p++) hk[p] += hi[p];
    }
    for (int j = 0; j < d; j++) g[j + static_cast<long long>(d) * k] = gk[j];
    for (int p = 0; p < np; p++) h[k + static_cast<long long>(des.N) * p] = hk[p];
  }
}

}  // namespace

int nPairs(int d) { return d * (d + 1) / 2; }

void cumlogit(const Design& des, int C, const int* y, const double* o, const double* b,
              double* g, double* h) {
  const int qRE = des.qRE, pRE = des.pRE, d = C * qRE + pRE;
  const std::vector<Pair> pairs = lowerPairs(d);
  const int np = static_cast<int>(pairs.size());
  // The column of [VRE XRE] that coefficient j has under logit c, or -1.
  auto at = [&](int c, int j) {
    // With C = 2, qRE = 1 and pRE = 1, coefficients 0 and 1 map to column 0 under logits 0 and 1
    // respectively, and coefficient 2 to column 1 under both. With qRE = 0 this test catches every
    // j, so the division by qRE is not reached.
    if (j >= C * qRE) return qRE + j - C * qRE;
    return j / qRE == c ? j % qRE : -1;
  };
  std::vector<double> F(C), P(C + 1), D(C), W1(C), W2(C), GC(C);
  clusterSums(des, d, np, g, h, [&](long long i, int k, double* gi, double* hi) {
    const double* bk = b + static_cast<long long>(d) * k;
    const int yi = y[i];
    for (int c = 0; c < C; c++) {
      long double e = 0;
      for (int j = 0; j < d; j++) {
        const int a = at(c, j);
        if (a >= 0) {
          const double term = des.w(a, i) * bk[j];
          e += term;
        }
      }
      F[c] = plogis(o[i + static_cast<long long>(des.n) * c] + static_cast<double>(e), 0.0, 1.0,
                    1, 0);
    }
    // F[c] is the probability of y > c, so a middle category has the difference of neighbouring F;
    // the floor keeps the divisions by P below finite.
    for (int l = 0; l <= C; l++)
      P[l] = atLeast(l == 0 ? 1 - F[0] : l == C ? F[C - 1] : F[l - 1] - F[l], 1e-50);
    for (int c = 0; c < C; c++) D[c] = F[c] * (1 - F[c]);
    for (int c = 0; c < C; c++) W1[c] = D[c] * D[c] * (1 / P[c] + 1 / P[c + 1]);
    for (int c = 0; c + 1 < C; c++) W2[c] = -D[c] * D[c + 1] / P[c + 1];
    for (int c = 0; c < C; c++) {
      // For y = 1 and C = 3 the signs are 1, -1 and 0: only the logits bounding the observed
      // category contribute.
      const double s = static_cast<double>((yi == c + 1) - (yi == c));
      GC[c] = D[c] / P[yi] * s;
    }
    for (int j = 0; j < d; j++) {
      Terms t;
      for (int c = 0; c < C; c++)
        if (at(c, j) >= 0) t.add(GC[c] * des.w(at(c, j), i));
      gi[j] = t.sum;
    }
    for (int p = 0; p < np; p++) {
      const int j1 = pairs[p].row, j2 = pairs[p].col;
      Terms t;
      for (int c = 0; c < C; c++) {
        const int a1 = at(c, j1), a2 = at(c, j2);
        if (a1 >= 0 && a2 >= 0) t.add(W1[c] * des.w(a1, i) * des.w(a2, i));
        // Only adjacent logits share a category, so the last one has no cross term left to add.
        if (c + 1 == C) continue;
        const int b1 = at(c + 1, j1), b2 = at(c + 1, j2);
        Terms x;
        if (a1 >= 0 && b2 >= 0) x.add(des.w(a1, i) * des.w(b2, i));
        if (b1 >= 0 && a2 >= 0) x.add(des.w(b1, i) * des.w(a2, i));
        if (x.any) t.add(W2[c] * x.sum);
      }
      hi[p] = t.sum;
    }
  });
}

void poisson(const Design& des, const double* y, const double* o, const double* b, double* g,
             double* h) {
  // des.w() is indexed by j directly, so des.qRE must be 0 for it to read XREt.
  const int d = des.pRE;
  const std::vector<Pair> pairs = lowerPairs(d);
  const int np = static_cast<int>(pairs.size());
  clusterSums(des, d, np, g, h, [&](long long i, int k, double* gi, double* hi) {
    const double* bk = b + static_cast<long long>(d) * k;
    long double e = 0;
    for (int j = 0; j < d; j++) {
      const double term = des.w(j, i) * bk[j];
      e += term;
    }
    // exp of a double overflows just above 709, so the cap keeps mu finite.
    const double mu = std::exp(atMost(o[i] + static_cast<double>(e), 700));
    for (int j = 0; j < d; j++) gi[j] = (y[i] - mu) * des.w(j, i);
    for (int p = 0; p < np; p++) hi[p] = mu * des.w(pairs[p].row, i) * des.w(pairs[p].col, i);
  });
}

}  // namespace reModeSums
