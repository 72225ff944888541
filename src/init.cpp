// Registration of every .C and .Call entry point, and the glue R reads errors through.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "dist/Mvtdist3.h"
#include "gmrf/GMRF.h"
#include "gmrf/GMRF_Gspline.h"
#include "gmrf/GMRF_Gspline_Util.h"
#include "gspline/Random2.h"
// -- entry headers (one line per module; keep sorted by layer) --
#include "entry/fingerprint.h"
#include "entry/fit_cumlogit.h"
#include "entry/fit_poisson.h"
#include "entry/max_poster_prob.h"
#include "entry/mcmc_cumlogit.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_poisson.h"
#include "entry/predict_cumlogit.h"
#include "entry/predict_poisson.h"
#include "entry/Quantile2.h"
#include "entry/re_modes_call.h"
#include "entry/read_samples.h"
#include "entry/summary_BiGspline.h"
#include "entry/summary_Gspline1.h"

extern "C" {

// Last message stored by the library's error helper, for the R wrappers.
SEXP morvex_last_error() {
  SEXP ans = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(ans, 0, Rf_mkChar(LastError::message()));
  UNPROTECT(1);
  return ans;
}

// Turns the drivers' own progress counter on or off; returns the previous
// setting. The R wrappers show progress themselves between chunks.
SEXP morvex_set_progress(SEXP on) {
  const bool previous = Host::progressOn();
  if (Rf_length(on) == 1 && LOGICAL(Rf_coerceVector(on, LGLSXP))[0] != NA_LOGICAL)
    Host::setProgress(LOGICAL(Rf_coerceVector(on, LGLSXP))[0] != 0);
  return Rf_ScalarLogical(previous);
}

// Deadline of the drivers' runs, `seconds` from now (Inf: none); the R wrappers
// set it for the length of a run, so that max_time also ends an iteration that
// takes longer than the run may.
SEXP morvex_set_deadline(SEXP seconds) {
  Host::setDeadline(Rf_asReal(seconds));
  return R_NilValue;
}

// First iteration of the random-effect summary of the next driver runs (0: none).
SEXP morvex_set_b_summary(SEXP from) {
  mcmc_output::setBSummaryFrom(Rf_asInteger(from));
  return R_NilValue;
}

// Test seam of the host guard (hostGuard.h): the n-th protected R call from now
// first evaluates expr, e.g. quote(warning("...")). n <= 0 disarms.
SEXP morvex_inject_fault(SEXP n, SEXP expr) {
  Host::injectFault(Rf_asInteger(n), expr);
  return R_NilValue;
}

// void (*)(void) is the generic function type: casting through it is warning-free.
#define ROUTINE(name) reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name))
#define ENTRY(name, n) {#name, ROUTINE(name), n, NULL}
#define HOST_ENTRY(name, n) {#name, ROUTINE(name##_host), n, NULL}

static const R_CMethodDef cMethods[] = {
    // -- gspline --
    ENTRY(rGspline1R, 9),
    ENTRY(rBiGsplineR, 14),
    ENTRY(max_poster_prob, 9),
    // -- core --
    // R reaches the array routines through their host forms (size checks, and
    // errors ended through the entry frame)
    HOST_ENTRY(transposition, 4),
    HOST_ENTRY(a_tLa, 3),
    HOST_ENTRY(a_La, 3),
    HOST_ENTRY(c_ALTb, 4),
    HOST_ENTRY(c_Ab, 5),
    HOST_ENTRY(c_tAb, 5),
    HOST_ENTRY(a_aMinustAb, 5),
    HOST_ENTRY(C_AB, 6),
    HOST_ENTRY(C_tAB, 6),
    HOST_ENTRY(C_AtB, 6),
    HOST_ENTRY(ALT_BLT_min1b_minb1_plusb, 5),
    HOST_ENTRY(ALT_pp_BLT_min1b_minb1_plusb, 5),
    HOST_ENTRY(chol_dpotrf, 3),
    HOST_ENTRY(chol_dpptrf, 3),
    HOST_ENTRY(chol_dpptri, 3),
    HOST_ENTRY(chol_solve_forward, 3),
    HOST_ENTRY(chol_solve_forward_system, 4),
    HOST_ENTRY(chol_solve_backward, 3),
    HOST_ENTRY(chol_solve_backward_system, 4),
    HOST_ENTRY(chol_solve_system, 4),
    HOST_ENTRY(eigen_dspev, 6),
    // -- dist --
    ENTRY(rmvnormR2006, 7),
    ENTRY(rwishartR3, 6),
    // -- gmrf --
    HOST_ENTRY(diff, 3),
    HOST_ENTRY(tdiff, 5),
    HOST_ENTRY(diff_operator, 2),
    HOST_ENTRY(Q_matrix, 3),
    ENTRY(rGMRFR, 11),
    ENTRY(dGMRFR, 12),
    ENTRY(dGMRF2R, 14),
    ENTRY(rscaleR, 3),
    HOST_ENTRY(d2a, 4),
    HOST_ENTRY(d2a2, 5),
    HOST_ENTRY(a2d, 3),
    HOST_ENTRY(a2d2, 4),
    ENTRY(mcmc_GMRF_Gspline, 16),
    // -- model --
    // -- entry --
    ENTRY(fit_cumlogit, 16),
    ENTRY(fit_poisson, 15),
    ENTRY(mcmc_cumlogit, 41),
    ENTRY(print_iter_infoC, 5),
    ENTRY(mcmc_poisson, 33),
    ENTRY(print_iter_infoP, 5),
    ENTRY(sample_file_shape, 4),
    ENTRY(check_sample_file, 3),
    ENTRY(predict_cumlogit, 34),
    ENTRY(predict_poisson, 30),
    ENTRY(Quantile, 6),
    ENTRY(summary_Gspline1, 20),
    ENTRY(summary_BiGspline, 29),
    ENTRY(eval_Gspline1, 14),
    ENTRY(eval_BiGspline, 26),
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef callMethods[] = {
    {"morvex_last_error", ROUTINE(morvex_last_error), 0},
    {"morvex_set_progress", ROUTINE(morvex_set_progress), 1},
    {"morvex_set_deadline", ROUTINE(morvex_set_deadline), 1},
    {"morvex_set_b_summary", ROUTINE(morvex_set_b_summary), 1},
    {"morvex_inject_fault", ROUTINE(morvex_inject_fault), 2},
    {"morvex_read_sample_file", ROUTINE(morvex_read_sample_file), 4},
    {"morvex_fingerprint", ROUTINE(morvex_fingerprint), 1},
    {"morvex_fit_cumlogit", ROUTINE(morvex_fit_cumlogit), 1},
    {"morvex_mcmc_cumlogit", ROUTINE(morvex_mcmc_cumlogit), 1},
    {"morvex_mcmc_poisson", ROUTINE(morvex_mcmc_poisson), 1},
    {"morvex_predict_cumlogit", ROUTINE(morvex_predict_cumlogit), 2},
    {"morvex_predict_poisson", ROUTINE(morvex_predict_poisson), 2},
    {"morvex_re_mode_sums", ROUTINE(morvex_re_mode_sums), 1},
    {NULL, NULL, 0}};

void R_init_morvex(DllInfo* dll) {
  R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
