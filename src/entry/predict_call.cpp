/*
 * Gives the prediction entries checked access to a named R list and allocates the matrix they
 * fill. Args looks an element up by name on each request, and the needs functions compare array
 * lengths with the model's sizes before the arrays are read beyond their first element. An
 * allocated result stays preserved until summary() releases it.
 */
#include "entry/predict_call.h"

#include <climits>
#include <cstring>

#include "core/argCheck.h"

namespace predict_call {

Args::Args(SEXP list) : _list(list), _names(R_NilValue) {
  if (TYPEOF(list) != VECSXP) errorR("Error in predict: the arguments must come as a list");
  _names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(_names) != STRSXP) errorR("Error in predict: the argument list must be named");
  // Runs last because its lookups go through both _list and _names.
  needsForChecks(*this);
}

SEXP Args::get(const char* name, int type) const {
  const R_xlen_t len = XLENGTH(_list);
  for (R_xlen_t j = 0; j < len; j++) {
    if (std::strcmp(CHAR(STRING_ELT(_names, j)), name)) continue;
    SEXP x = VECTOR_ELT(_list, j);
    // A string or integer element that passes has a first value, so str() and i() can read element
    // 0. A double array may be empty; needs() settles how many values it must hold.
    if (TYPEOF(x) != type || XLENGTH(x) > INT_MAX ||
        (type == STRSXP && (XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)) ||
        (type == INTSXP && XLENGTH(x) < 1))
      errorRf(1, "Error in predict: argument %s must be %s", name,
              type == STRSXP ? "one string" : type == INTSXP ? "integer" : "double");
    return x;
  }
  errorRf(1, "Error in predict: argument %s is missing", name);
}

int Args::length(const char* name) const {
  const R_xlen_t len = XLENGTH(_list);
  for (R_xlen_t j = 0; j < len; j++)
    if (!std::strcmp(CHAR(STRING_ELT(_names, j)), name))
      return static_cast<int>(std::min<R_xlen_t>(XLENGTH(VECTOR_ELT(_list, j)), INT_MAX));
  errorRf(1, "Error in predict: argument %s is missing", name);
}

const int* Args::ip(const char* name) const { return INTEGER(get(name, INTSXP)); }
const double* Args::dp(const char* name) const { return REAL(get(name, REALSXP)); }
const char* Args::str(const char* name) const { return CHAR(STRING_ELT(get(name, STRSXP), 0)); }

void Args::needs(std::initializer_list<std::pair<const char*, long long>> lengths) const {
  for (const auto& l : lengths) {
    const int have = length(l.first);
    if (have < l.second)
      errorRf(1, "Error in predict: argument %s has %d values, needs %lld", l.first, have,
              l.second);
  }
}

void needsForChecks(const Args& a) {
  a.needs({{"ni", a.i("N")}});
  const int d = a.i("G_dim");
  // G_dim[0] is the dimension itself, so d = 2 needs three values.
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
    // A margin with G_dim[d + 1] = 15 adds 31 values; two such margins bring the need of Gparams
    // to 2 + 62 = 64.
    for (int d = 0; d < s.nRandom; d++) knots += 2LL * G[d + 1] + 1;
    a.needs({{"Gparams", nR + knots}});
  }
}

int threadCount(SEXP threads) {
  const int t = TYPEOF(threads) == INTSXP && XLENGTH(threads) == 1 ? INTEGER(threads)[0] : 0;
  if (t > 0 && t != NA_INTEGER) return t;
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound then still
  // gives one thread, while 6 gives 3 and 32 gives 8.
  const unsigned hw = std::thread::hardware_concurrency() / 2;
  return static_cast<int>(std::min(8u, std::max(1u, hw)));
}

double* allocSummary(SEXP& out, int m, int ncol) {
  Host::protect([&] {
    out = Rf_allocMatrix(REALSXP, m, ncol);
    // Preserved at once, as no PROTECT covers out while the work runs.
    R_PreserveObject(out);
  });
  return REAL(out);
}

}  // namespace predict_call
