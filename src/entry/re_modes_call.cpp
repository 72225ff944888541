/*
 * Computes each cluster's gradient and information sums for one R call, under a cumulative logit
 * or a Poisson model. The entry wraps the arguments and hands them to sums(), which checks sizes
 * before it uses the arrays, allocates the result list and lets the reModeSums kernels write
 * straight into its matrices. The list travels back through a reference, so the entry can release
 * it whether or not the run failed.
 */
#include "entry/re_modes_call.h"

#include <cstring>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "entry/callArgs.h"
#include "model/reModeSums.h"

namespace {

const argCheck::Entry kEntry = argCheck::Entry::plain("Error in re_mode_sums: ");

// list(g, h), kept from the collector until the entry returns.
SEXP allocSums(int d, int N, int np, double** g, double** h) {
  SEXP out = R_NilValue;
  Host::protect([&] {
    out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, d, N));
    SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, N, np));
    // names needs no PROTECT of its own: it hangs on the protected list before Rf_mkChar allocates
    // and could trigger a collection.
    SEXP names = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(out, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("g"));
    SET_STRING_ELT(names, 1, Rf_mkChar("h"));
    R_PreserveObject(out);
    UNPROTECT(1);
  });
  *g = REAL(VECTOR_ELT(out, 0));
  *h = REAL(VECTOR_ELT(out, 1));
  return out;
}

// Fills out (released by the caller on every path).
void sums(const callArgs::Args& a, SEXP& out) {
  using argCheck::product;
  const bool cumlogit = std::strcmp(a.str("family"), "cumlogit") == 0;
  argCheck::require(kEntry, cumlogit || std::strcmp(a.str("family"), "poisson") == 0,
                    "family must be \"cumlogit\" or \"poisson\"", "family");
  const int n = a.i("n"), N = a.i("N"), qRE = a.i("qRE"), pRE = a.i("pRE");
  const int C = cumlogit ? a.i("C") : 1;
  argCheck::atLeast(kEntry, "C", C, 1, "C");
  argCheck::atLeast(kEntry, "qRE", qRE, 0, "qRE");
  argCheck::atLeast(kEntry, "pRE", pRE, cumlogit ? 0 : 1, "pRE");
  argCheck::require(kEntry, cumlogit || qRE == 0, "the Poisson model has no VRE", "qRE");
  // The qRE effects count C times and the pRE effects once: C = 2, qRE = 1, pRE = 1 gives d = 3.
  const int d = C * qRE + pRE;
  argCheck::atLeast(kEntry, "the number of random effects", d, 1, "qRE, pRE");
  a.needs({{"ni", N}});
  argCheck::clusterSizes(kEntry, a.ip("ni"), N, n, "ni");
  a.needs({{"VREt", product({qRE, n})},
           {"XREt", product({pRE, n})},
           {"y", n},
           {"o", product({n, C})},
           {"b", product({d, N})}});
  const reModeSums::Design des{n, N, a.ip("ni"), qRE, pRE, a.dp("VREt"), a.dp("XREt")};
  if (cumlogit) argCheck::elementsInRange(kEntry, "y", a.ip("y"), n, 0, {C, "C"}, "y");
  a.noneUnread();
  double *g = nullptr, *h = nullptr;
  out = allocSums(d, N, reModeSums::nPairs(d), &g, &h);
  if (cumlogit)
    reModeSums::cumlogit(des, C, a.ip("y"), a.dp("o"), a.dp("b"), g, h);
  else
    reModeSums::poisson(des, a.dp("y"), a.dp("o"), a.dp("b"), g, h);
}

}  // namespace

extern "C" SEXP morvex_re_mode_sums(SEXP args) {
  SEXP out = R_NilValue;
  const int flag = EntryFrame::run(EntryFrame::noRandom, [&] {
    sums(callArgs::Args(args, kEntry), out);
  });
  // The release comes first: continuing a pending R jump does not come back here and would leave
  // the list preserved for good.
  if (out != R_NilValue) R_ReleaseObject(out);
  if (Host::jumpPending()) Host::continueJump();
  if (flag) return Rf_ScalarInteger(flag);
  return out;
}
