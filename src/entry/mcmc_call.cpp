/*
 * Carries an MCMC run's data between R's named list and the samplers' settings. allocOutputs
 * copies the chain's state into a preserved result list, and commonInputs points the settings at
 * those copies, so the run's updates land directly in what R gets back. Array lengths that depend
 * on decoded sizes are checked in needs, which therefore follows the family's decoder, as does
 * decodeTerms. finish writes the flag and gives up the hold on the list. The functions share the
 * result list's positions: state first, then err, then the optional elements.
 */
#include "entry/mcmc_call.h"

#include <algorithm>
#include <vector>

#include "gspline/GsplineRE.h"
#include "gspline/gsplineCommon.h"
#include "model/NormalRE.h"

namespace mcmc_call {

namespace {

// The state of the chain, read from the list and handed back, then err.
struct StateArray {
  const char* name;
  int type;
};
// The order is fixed: commonInputs reads these entries back by position (0 to 5), and kIter is the
// index of iter. With six entries, err sits at 6 and the optional terms at 7.
const StateArray kState[] = {{"ThetaF", REALSXP},  {"ThetaRE", REALSXP}, {"REMeanInvVar", REALSXP},
                             {"lambdaA", REALSXP}, {"alloc", INTSXP},    {"iter", INTSXP}};
const int kNState = sizeof kState / sizeof kState[0];
const int kIter = 5, kErr = kNState, kTerms = kNState + 1;
// The state of a further term, copied into out's "terms".
const char* const kTermState[] = {"ThetaRE", "REMeanInvVar"};
// Optional G-spline sampler state, copied into out's last element.
const char* const kAbscis = "abscis";

// Only for the REALSXP entries of kState, positions 0 to 3; alloc and iter are integer vectors.
double* realState(SEXP out, int j) { return REAL(VECTOR_ELT(out, j)); }

// The G-spline's arrays, from its decoded half-widths K: basis standard
// deviations then knots, the smoothing parameters then the log-weights, the
// parameters of the smoothing prior (shape and rate under the gamma prior),
// dim allocations per cluster; optionally 3 starting abscissae per log-weight.
void needsGspline(const callArgs::Args& a, const mcmc_settings::Settings& s) {
  using argCheck::product;
  const GsplineSettings& g = s.gspline.codes;
  // Knots add up over the margins while log-weights multiply. With dim = 2 and K = (3, 2), L is 7
  // and then 5, so knots = 12 and cells = 35: sigmaKnots needs 14 values, lambdaA 37 and abscis
  // 105.
  long long knots = 0, cells = 1;
  for (int m = 0; m < g.dim; m++) {
    const long long L = 2LL * g.K[m] + 1;
    knots += L;
    cells = product({cells, L});
  }
  a.needs({{"sigmaKnots", g.dim + knots},
           {"lambdaA", g.dim + cells},
           {"lambdaPriorPar", (g.priorLambda == gsplineCommon::Gamma_ ? 2LL : 1LL) * g.dim},
           {"identPar", 2LL},
           {"alloc", product({g.dim, s.random.N})}});
  if (a.has(kAbscis)) a.needs({{kAbscis, product({3, cells})}});
}

}  // namespace

SEXP allocOutputs(const callArgs::Args& a) {
  SEXP from[kNState];
  for (int j = 0; j < kNState; j++) from[j] = a.get(kState[j].name, kState[j].type);
  // Each term's state arrays, type-checked before anything is allocated.
  const SEXP terms = a.has("terms") ? a.get("terms", VECSXP) : R_NilValue;
  // Flat, two entries per term in the order of kTermState: term t has its ThetaRE at 2t and its
  // REMeanInvVar at 2t + 1.
  std::vector<SEXP> termFrom;
  for (R_xlen_t t = 0; terms != R_NilValue && t < XLENGTH(terms); t++) {
    const callArgs::Args ta(VECTOR_ELT(terms, t), a.entry());
    for (const char* name : kTermState) termFrom.push_back(ta.get(name, REALSXP));
  }
  const SEXP abscis = a.has(kAbscis) ? a.get(kAbscis, REALSXP) : R_NilValue;
  // Six state arrays and err make 7; terms and abscis add one each, so the length runs from 7 to
  // 9.
  const int nOut = kNState + (terms != R_NilValue ? 2 : 1) + (abscis != R_NilValue ? 1 : 0);
  SEXP out = R_NilValue;
  Host::protect([&] {
    SEXP o = PROTECT(Rf_allocVector(VECSXP, nOut));
    // A fresh vector is attached to the protected o before the next allocation, which could
    // otherwise collect it. The same order is kept for the terms' lists and names below.
    SEXP names = Rf_allocVector(STRSXP, nOut);
    Rf_setAttrib(o, R_NamesSymbol, names);
    for (int j = 0; j < kNState; j++) {
      SET_VECTOR_ELT(o, j, Rf_duplicate(from[j]));
      SET_STRING_ELT(names, j, Rf_mkChar(kState[j].name));
    }
    SET_VECTOR_ELT(o, kErr, Rf_ScalarInteger(0));
    SET_STRING_ELT(names, kErr, Rf_mkChar("err"));
    if (terms != R_NilValue) {
      const int nT = static_cast<int>(XLENGTH(terms));
      SEXP ts = Rf_allocVector(VECSXP, nT);
      SET_VECTOR_ELT(o, kTerms, ts);
      SET_STRING_ELT(names, kTerms, Rf_mkChar("terms"));
      for (int t = 0; t < nT; t++) {
        SEXP one = Rf_allocVector(VECSXP, 2);
        SET_VECTOR_ELT(ts, t, one);
        SEXP nm = Rf_allocVector(STRSXP, 2);
        Rf_setAttrib(one, R_NamesSymbol, nm);
        for (int j = 0; j < 2; j++) {
          SET_VECTOR_ELT(one, j, Rf_duplicate(termFrom[2 * t + j]));
          SET_STRING_ELT(nm, j, Rf_mkChar(kTermState[j]));
        }
      }
    }
    if (abscis != R_NilValue) {
      SET_VECTOR_ELT(o, nOut - 1, Rf_duplicate(abscis));
      SET_STRING_ELT(names, nOut - 1, Rf_mkChar(kAbscis));
    }
    // Preserved before the protection is dropped, because the list has to outlive this block for
    // the whole run. out is assigned last, so a jump out of an earlier step leaves it R_NilValue
    // and there is nothing to release.
    R_PreserveObject(o);
    UNPROTECT(1);
    out = o;
  });
  return out;
}

mcmc_settings::Inputs commonInputs(const callArgs::Args& a, SEXP out) {
  mcmc_settings::Inputs in;
  in.n = a.i("n");
  in.N = a.i("N");
  in.p = a.i("p");
  in.pRE = a.i("pRE");
  in.REdist = a.i("REdist");
  in.hierCenter = a.i("hierCenter");
  in.writeAll = a.i("writeAll");
  in.prec = a.i("prec");
  a.needs({{"y", in.n}, {"ni", in.N}, {"mean_ivarPrior", 2}, {"dimPar", 1}, {"nsimul", 3},
           {"store", 4}});
  // the decoder reads the G-spline's half-widths and codes once it knows its
  // dimension is 1 or 2
  const int dim = a.i("dimPar");
  if (in.REdist == NormalRE::Gspline && (dim == 1 || dim == 2))
    a.needs({{"dimPar", 1 + dim}, {"typePar", dim == 2 ? 6 : 4}});
  in.y = a.ip("y");
  in.ni = a.ip("ni");
  in.mean_ivarPrior = a.ip("mean_ivarPrior");
  in.dimPar = a.ip("dimPar");
  in.typePar = a.ip("typePar");
  in.identPar = a.ip("identPar");
  in.nsimul = a.ip("nsimul");
  in.store = a.ip("store");
  // The lengths of the double arrays are not checked yet, as they depend on coefficient counts the
  // decoder sets; needs checks them.
  in.X = a.dp("X");
  in.priorTheta = a.dp("priorTheta");
  in.XRE = a.dp("XRE");
  in.REMeanPrior = a.dp("REMeanPrior");
  in.REInvVarPrior = a.dp("REInvVarPrior");
  in.sigmaKnots = a.dp("sigmaKnots");
  in.lambdaPriorPar = a.dp("lambdaPriorPar");
  in.ThetaF = realState(out, 0);
  in.ThetaRE = realState(out, 1);
  in.REMeanInvVar = realState(out, 2);
  in.lambdaA = realState(out, 3);
  in.alloc = INTEGER(VECTOR_ELT(out, 4));
  in.iterOut = INTEGER(VECTOR_ELT(out, kIter));
  // abscis is the last element whether or not terms precedes it, hence the index from the end.
  if (a.has(kAbscis)) in.abscis = REAL(VECTOR_ELT(out, XLENGTH(out) - 1));
  // iter keeps the number the chain came in with, while iterOut points into out.
  in.iter = *in.iterOut;
  return in;
}

// The state arrays are measured in the caller's list, which also covers out's copies, being
// duplicates of the same length. With nR = 3, REMeanInvVar needs 3 means and a packed triangle of
// 6, so 9, and REInvVarPrior max(1 + 6, 6) = 7. Without random effects REInvVarPrior may be empty,
// where the formula alone would ask for 1.
void needs(const callArgs::Args& a, const mcmc_settings::Settings& s) {
  using argCheck::packedLength;
  using argCheck::product;
  const long long nF = s.fixed.nTheta, nR = s.random.design.nTheta;
  a.needs({{"X", product({s.fixed.p, s.data.n})},
           {"ThetaF", nF},
           {"priorTheta", 2 * nF},
           {"XRE", product({s.random.design.p, s.data.n})},
           {"ThetaRE", product({nR, s.random.N})},
           {"REMeanInvVar", nR + packedLength(nR)},
           {"REMeanPrior", 2 * nR},
           {"REInvVarPrior", nR > 0 ? std::max(1 + packedLength(nR), 2 * nR) : 0}});
  if (s.random.gspline()) needsGspline(a, s);
}

void decodeTerms(const callArgs::Args& a, SEXP out, mcmc_settings::Settings& s) {
  if (!a.has("terms")) return;
  const SEXP terms = a.get("terms", VECSXP);
  const argCheck::Entry& e = a.entry();
  const int n = s.data.n, nT = static_cast<int>(XLENGTH(terms));
  // An empty list of terms passes under any REdist, and out then holds an empty terms element.
  argCheck::require(e, nT == 0 || s.random.any(),
                    "Further random-effect terms need random effects of the clusters (REdist 1 or 2)",
                    "terms");
  const SEXP outTerms = VECTOR_ELT(out, kTerms);
  for (int t = 0; t < nT; t++) {
    const callArgs::Args ta(VECTOR_ELT(terms, t), e);
    mcmc_settings::Term term;
    term.N = ta.i("N");
    term.design.p = ta.i("p");
    argCheck::atLeast(e, "the levels of a further random-effect term", term.N, 2, "terms$N");
    argCheck::atLeast(e, "the covariates of a further random-effect term", term.design.p, 1,
                      "terms$p");
    // Widened so that the lengths below are formed in long long. With p = 2, REMeanInvVar needs 2
    // + 3 = 5 values and REInvVarPrior max(4, 4) = 4.
    const long long d = term.design.p;
    ta.needs({{"level", n}, {"X", argCheck::product({term.design.p, n})},
              {"ThetaRE", argCheck::product({term.design.p, term.N})},
              {"REMeanInvVar", d + argCheck::packedLength(d)}, {"mean_ivarPrior", 2},
              {"REMeanPrior", 2 * d}, {"REInvVarPrior", std::max(1 + argCheck::packedLength(d), 2 * d)}});
    term.level = ta.ip("level");
    argCheck::elementsInRange(e, "level codes of a further random-effect term", term.level, n, 1,
                              {term.N, "N"}, "terms$level");
    // Relies on the range check above, since each code minus one indexes seen. With N = 3 and
    // codes 1, 3, 3, seen ends as 1, 0, 1 and the list is refused because level 2 has no
    // observation.
    std::vector<int> seen(term.N, 0);
    for (int i = 0; i < n; i++) seen[term.level[i] - 1] = 1;
    argCheck::require(e, std::find(seen.begin(), seen.end(), 0) == seen.end(),
                      "every level of a further random-effect term must have observations",
                      "terms$level");
    term.design.X = ta.dp("X");
    term.design.nTheta = term.design.p;
    term.hierCenter = ta.i("hierCenter") != 0;
    const int* codes = ta.ip("mean_ivarPrior");
    // Further terms are checked as normal random effects even when the clusters' effects follow a
    // G-spline.
    mcmc_output::checkREPriorCodes(NormalRE::Normal, term.design.p, codes, e.module);
    term.priors.meanCode = codes[0];
    term.priors.invVarCode = codes[1];
    term.priors.mean = ta.dp("REMeanPrior");
    term.priors.invVar = ta.dp("REInvVarPrior");
    // Positions 0 and 1 follow kTermState, the order in which allocOutputs filled each term's
    // list.
    const SEXP state = VECTOR_ELT(outTerms, t);
    term.design.Theta = REAL(VECTOR_ELT(state, 0));
    term.meanInvVar = REAL(VECTOR_ELT(state, 1));
    ta.noneUnread();
    s.terms.push_back(term);
  }
}

// An R_NilValue out means the guarded part failed before allocOutputs finished, so a one-element
// list is built to carry the flag.
SEXP finish(SEXP out, int flag) {
  if (out == R_NilValue) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(res, 0, Rf_ScalarInteger(flag));
    Rf_setAttrib(res, R_NamesSymbol, Rf_mkString("err"));
    UNPROTECT(1);
    return res;
  }
  // Protected before the release, so the list is never without a hold on it. err can be written in
  // place because allocOutputs gave the list an integer of its own.
  PROTECT(out);
  R_ReleaseObject(out);
  INTEGER(VECTOR_ELT(out, kErr))[0] = flag;
  UNPROTECT(1);
  return out;
}

}  // namespace mcmc_call
