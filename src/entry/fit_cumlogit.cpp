#include "entry/fit_cumlogit.h"

#include <algorithm>
#include <cstddef>

#include "core/Cholesky2.h"
#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "dist/Vek_Optim.h"
#include "entry/fit_common.h"
#include "model/ll_cumlogit.h"

namespace {

const char* const kModule = "fit_cumlogit";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

// Dimensions and categories are checked before anything is built: a category
// outside 0..C would index past the model's probabilities, and a caller's
// array longer than the largest int cannot come through .C. Returns the
// number of coefficients.
int checkInput(const int* y, int C, int p, int q, int n) {
  using argCheck::product;
  const argCheck::Entry& e = kEntry;
  argCheck::require(e, C >= 1 && p >= 0 && q >= 0 && n >= 0, "C must be >= 1 and p, q, n >= 0",
                    "C, p, q, n");
  const long long nTheta = product({C, q}) + p;
  argCheck::lengthsFit(
      e, {{"the length p*n of X", product({p, n}), "p, n"},
          {"the length q*n of V", product({q, n}), "q, n"},
          {"the number of coefficients C*q + p", nTheta, "C, q, p"},
          {"the length (C*q + p)^2 of invInfoNR and invInfoFS", product({nTheta, nTheta}),
           "C, q, p"}});
  argCheck::require(e, nTheta >= 1, "the model has no coefficients (C q + p = 0)", nullptr);
  argCheck::elementsInRange(e, "categories", y, n, 0, {C, "C"}, "y");

  // The model's own objects: one beyond the largest int cannot be held.
  const struct {
    const char* name;
    long long length;
  } objects[] = {
      {"etaV", product({C, n})}, {"prob", product({C + 1LL, n})}, {"h_dh", product({5, C})}};
  for (const auto& o : objects)
    if (!argCheck::fits(o.length)) fit_common::outOfMemory(kModule, o.name);
  return static_cast<int>(nTheta);
}

// layout: 0 when X and V hold one observation after the other (p x n, q x n),
// 1 when they are R's n x p and n x q matrices. Without `expected` the
// expected information (a pass of its own) is left out, and so are codes 106
// and 107.
void fit(double* theta, double* loglik, double* score, double* invInfoNR, double* invInfoFS,
         const int* yP, const double* XP, const double* VP, int C, int p, int q, int n, int* niter,
         double epsilon, int trace, int* err, int layout, bool expected) {
  using fit_common::make;
  const int nTheta = checkInput(yP, C, p, q, n);
  const int colWise = 0;

  auto y = make<MatrixRect<int>>(kModule, "y", 1, n, yP, colWise);
  auto X = make<MatrixRect<double>>(kModule, "x", p, n, XP, layout);
  auto V = make<MatrixRect<double>>(kModule, "v", q, n, VP, layout);
  auto Theta = make<MatrixRect<double>>(kModule, "theta_vec", 1, nTheta, theta, colWise);
  auto offset = make<MatrixRect<double>>(kModule, "offset_vec", 1, 1);  // 0 for all
  auto etaX = make<MatrixRect<double>>(kModule, "etaX", 1, n);
  auto etaV = make<MatrixRect<double>>(kModule, "etaV", C, n);
  auto prob = make<MatrixRect<double>>(kModule, "prob", C + 1, n);
  auto work = make<MatrixRect<double>>(kModule, "h_dh", 1, 5 * C);
  auto U = make<MatrixRect<double>>(kModule, "U_vec", 1, nTheta);
  auto step = make<MatrixRect<double>>(kModule, "NR_step", 1, nTheta);
  auto I = make<MatrixLT<double>>(kModule, "I_mat", nTheta);

  // The observed-information evaluations form the linear predictors they use;
  // the expected-information one at the end forms all of them and prob.
  double ll = 0;
  int anyZero = 0;
  ll_cumlogitNR(&ll, U.get(), I.get(), etaX.get(), etaV.get(), prob.get(), work->aP(), &anyZero,
                offset.get(), Theta.get(), y.get(), X.get(), V.get(), 2);

  int code = 0;
  Vek_Optim::optim_newton_raphson01(Theta.get(), &ll, U.get(), I.get(), step.get(), ll_cumlogitNR,
                                    etaX.get(), etaV.get(), prob.get(), work->aP(), &anyZero,
                                    offset.get(), y.get(), X.get(), V.get(), *niter,
                                    fit_common::maxHalf, epsilon, trace,
                                    fit_common::maxPDattempt, fit_common::PDeps, code);
  *loglik = ll;

  if (code == 0) {
    const int full = 1;
    Theta->mat2array(theta, colWise);
    U->mat2array(score, colWise);
    I->mat2array(invInfoNR, full);
    if (!expected) {
      *err = code;
      return;
    }

    // The optimiser's I and U are no longer needed: the expected information
    // goes into the same objects.
    ll_cumlogitFS(&ll, U.get(), I.get(), etaX.get(), etaV.get(), prob.get(), work->aP(), &anyZero,
                  offset.get(), Theta.get(), y.get(), X.get(), V.get(), 2);
    *loglik = ll;
    if (anyZero) {
      code = 106;
    } else {
      const int inverse = 0;
      const int rank = chol_inv0(I->aP(), I->workP(), nTheta, I->diagIP(), inverse,
                                 static_cast<double*>(nullptr));
      if (rank < nTheta)
        code = 107;
      else
        I->mat2array(invInfoFS, full);
    }
  }
  *err = code;
}

}  // namespace

extern "C" {

void fit_cumlogit(double* theta, double* loglik, double* score, double* invInfoNR,
                  double* invInfoFS, const int* y, const double* X, const double* V, const int* C,
                  const int* p, const int* q, const int* n, int* niter, const double* epsilon,
                  const int* trace, int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 1000, [&] {
    fit(theta, loglik, score, invInfoNR, invInfoFS, y, X, V, *C, *p, *q, *n, niter, *epsilon,
        *trace, err, 0, true);
  });
}

SEXP morvex_fit_cumlogit(SEXP start, SEXP y, SEXP X, SEXP V, SEXP C, SEXP niter, SEXP epsilon,
                         SEXP trace, SEXP expected) {
  // The R wrapper has checked the arguments; these guard the reads below.
  const bool types = Rf_isReal(start) && Rf_isInteger(y) && Rf_isReal(X) && Rf_isMatrix(X) &&
                     Rf_isReal(V) && Rf_isMatrix(V) && Rf_length(C) == 1 &&
                     Rf_length(niter) == 1 && Rf_length(epsilon) == 1 && Rf_length(trace) == 1 &&
                     Rf_length(expected) == 1;
  if (!types) Rf_error("fit_cumlogit: arguments of the wrong type");
  const int n = Rf_length(y), p = Rf_ncols(X), q = Rf_ncols(V), nC = Rf_asInteger(C);
  const long long nTheta = static_cast<long long>(nC) * q + p;
  if (Rf_nrows(X) != n || Rf_nrows(V) != n || Rf_xlength(start) != nTheta)
    Rf_error("fit_cumlogit: arguments of the wrong size");

  const char* names[] = {"theta", "loglik", "score", "invInfoNR", "invInfoFS", "niter", "err", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP theta = SET_VECTOR_ELT(out, 0, Rf_duplicate(start));
  SEXP ll = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, 1));
  SEXP score = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, nTheta));
  SEXP invNR = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, nTheta * nTheta));
  SEXP invFS = SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, nTheta * nTheta));
  SEXP it = SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(Rf_asInteger(niter)));
  SEXP err = SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(0));
  for (SEXP v : {ll, score, invNR, invFS}) std::fill_n(REAL(v), Rf_xlength(v), 0.0);
  const double eps = Rf_asReal(epsilon);
  const int tr = Rf_asInteger(trace);
  const bool withFS = Rf_asLogical(expected) == TRUE;
  double *thetaP = REAL(theta), *llP = REAL(ll), *scoreP = REAL(score), *nrP = REAL(invNR),
         *fsP = REAL(invFS);
  const int* yP = INTEGER(y);
  const double *XP = REAL(X), *VP = REAL(V);
  int *itP = INTEGER(it), *errP = INTEGER(err);
  EntryFrame::withFlag(errP, EntryFrame::noRandom, 1000, [&] {
    fit(thetaP, llP, scoreP, nrP, fsP, yP, XP, VP, nC, p, q, n, itP, eps, tr, errP, 1, withFS);
  });
  UNPROTECT(1);
  return out;
}

}  // extern "C"
