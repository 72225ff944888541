#include "entry/mcmc_call.h"

#include <algorithm>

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
const StateArray kState[] = {{"ThetaF", REALSXP},  {"ThetaRE", REALSXP}, {"REMeanInvVar", REALSXP},
                             {"lambdaA", REALSXP}, {"alloc", INTSXP},    {"iter", INTSXP}};
const int kNState = sizeof kState / sizeof kState[0];
const int kIter = 5, kErr = kNState;

double* realState(SEXP out, int j) { return REAL(VECTOR_ELT(out, j)); }

// The G-spline's arrays, from its decoded half-widths K: basis standard
// deviations then knots, the smoothing parameters then the log-weights, the
// parameters of the smoothing prior (shape and rate under the gamma prior),
// dim allocations per cluster.
void needsGspline(const callArgs::Args& a, const mcmc_settings::Settings& s) {
  using argCheck::product;
  const GsplineSettings& g = s.gspline.codes;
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
}

}  // namespace

SEXP allocOutputs(const callArgs::Args& a) {
  SEXP from[kNState];
  for (int j = 0; j < kNState; j++) from[j] = a.get(kState[j].name, kState[j].type);
  SEXP out = R_NilValue;
  Host::protect([&] {
    SEXP o = PROTECT(Rf_allocVector(VECSXP, kNState + 1));
    SEXP names = Rf_allocVector(STRSXP, kNState + 1);
    Rf_setAttrib(o, R_NamesSymbol, names);
    for (int j = 0; j < kNState; j++) {
      SET_VECTOR_ELT(o, j, Rf_duplicate(from[j]));
      SET_STRING_ELT(names, j, Rf_mkChar(kState[j].name));
    }
    SET_VECTOR_ELT(o, kErr, Rf_ScalarInteger(0));
    SET_STRING_ELT(names, kErr, Rf_mkChar("err"));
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
  in.iter = *in.iterOut;
  return in;
}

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

SEXP finish(SEXP out, int flag) {
  if (out == R_NilValue) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(res, 0, Rf_ScalarInteger(flag));
    Rf_setAttrib(res, R_NamesSymbol, Rf_mkString("err"));
    UNPROTECT(1);
    return res;
  }
  PROTECT(out);
  R_ReleaseObject(out);
  INTEGER(VECTOR_ELT(out, kErr))[0] = flag;
  UNPROTECT(1);
  return out;
}

}  // namespace mcmc_call
