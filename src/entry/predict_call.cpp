/*
 * Checks the lengths of the list's arrays before the prediction loop reads them. predictArgs
 * covers what the settings checks read; needsRandomEffects needs finished settings and runs before
 * allocSummary.
 */
#include "entry/predict_call.h"

#include "core/argCheck.h"

namespace predict_call {

Args predictArgs(SEXP list) {
  const Args a(list, argCheck::Entry::plain("Error in predict: "));
  needsForChecks(a);
  return a;
}

void needsForChecks(const Args& a) {
  a.needs({{"ni", a.i("N")}});
  const int d = a.i("G_dim");
  // Other dimensions are left to checkSettings, which rejects them before reading past G_dim[0].
  if (a.i("REdist") == predict_loop::Gspline && d >= 1 && d <= 2) a.needs({{"G_dim", 1LL + d}});
}

void needsRandomEffects(const predict_loop::Settings& s, const Args& a) {
  using argCheck::product;
  const long long nR = s.nRandom;
  const long long var = s.REdist == predict_loop::Normal ? argCheck::packedLength(s.nRandom) : nR;
  a.needs({{"REmeanSample", s.withREmean && s.REdist ? product({s.niter, nR}) : 0},
           {"REvarSample", s.REdist ? product({s.niter, var}) : 0}});
  if (s.REdist == predict_loop::Gspline) {
    const int* G = a.ip("G_dim");
    long long knots = 0;
    // One sigma per dimension precedes the knots: two dimensions with K = 15 need 2 + 62 = 64
    // values.
    for (int d = 0; d < s.nRandom; d++) knots += 2LL * G[d + 1] + 1;
    a.needs({{"Gparams", nR + knots}});
  }
}

int threadCount(SEXP threads) {
  const int t = TYPEOF(threads) == INTSXP && XLENGTH(threads) == 1 ? INTEGER(threads)[0] : 0;
  if (t > 0 && t != NA_INTEGER) return t;
  // hardware_concurrency() may return 0, which the lower bound turns into one thread.
  const unsigned hw = std::thread::hardware_concurrency() / 2;
  return static_cast<int>(std::min(8u, std::max(1u, hw)));
}

double* allocSummary(SEXP& out, int m, int ncol) {
  Host::protect([&] {
    out = Rf_allocMatrix(REALSXP, m, ncol);
    // Only a C++ variable refers to the matrix, so it stays preserved until summary() releases it.
    R_PreserveObject(out);
  });
  return REAL(out);
}

}  // namespace predict_call
