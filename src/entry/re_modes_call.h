// The .Call entry of the starting modes' Newton steps (R's re_newton): the
// clusters' gradients and information at the effects b (model/reModeSums.h).
// One named list: family ("cumlogit" or "poisson"), n, N, ni, C (cumulative
// logit), qRE, pRE, VREt (qRE x n), XREt (pRE x n), y (integer codes 0..C, or
// double counts), o (n x C or n), b (d x N). Returns list(g = d x N matrix,
// h = N x d(d + 1)/2 matrix), or the error flag as an integer with the message
// stored.
#ifndef MORVEX_ENTRY_RE_MODES_CALL_H
#define MORVEX_ENTRY_RE_MODES_CALL_H

#include <Rinternals.h>

extern "C" SEXP morvex_re_mode_sums(SEXP args);

#endif
