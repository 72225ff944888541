// Registration of every .C entry point, and the glue R reads errors through.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "core/returnR.h"
#include "gspline/Random2.h"
// -- entry headers (one line per module; keep sorted by layer) --

extern "C" {

// Last message stored by the library's error helper, for the R wrappers.
SEXP morvex_last_error() {
  SEXP ans = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(ans, 0, Rf_mkChar(LastError::message()));
  UNPROTECT(1);
  return ans;
}

#define ENTRY(name, n) {#name, (DL_FUNC)&name, n, NULL}

static const R_CMethodDef cMethods[] = {
    // -- gspline --
    ENTRY(rGspline1R, 9),
    ENTRY(rBiGsplineR, 14),
    // -- core --
    // -- dist --
    // -- gmrf --
    // -- model --
    // -- entry --
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef callMethods[] = {
    {"morvex_last_error", (DL_FUNC)&morvex_last_error, 0},
    {NULL, NULL, 0}};

void R_init_morvex(DllInfo* dll) {
  R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
