#include "entry/fit_cumlogit.h"

#include <algorithm>
#include <cstddef>

#include "core/Cholesky2.h"
#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "core/hostGuard.h"
#include "entry/callArgs.h"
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
  // Formed in long long so that the limit check sees the true count before the cast on return.
  // With C = 3, q = 2, p = 4 there are 3*2 + 4 = 10 coefficients, and each full inverse takes
  // 10*10 = 100 doubles.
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
  // The caller's lengths do not bound these. With p = 1, q = 0 and C = n = 50000 the caller's
  // arrays pass, yet etaV would need 2.5e9 values; it is reported like a failed allocation of that
  // object.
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

SEXP morvex_fit_cumlogit(SEXP args) {
  SEXP out = R_NilValue;
  const int flag = EntryFrame::run(EntryFrame::noRandom, [&] {
    const callArgs::Args a(args, kEntry);
    const SEXP y = a.get("y", INTSXP), X = a.get("X", REALSXP), V = a.get("V", REALSXP);
    const int n = Rf_length(y), p = Rf_ncols(X), q = Rf_ncols(V), C = a.i("C");
    argCheck::require(kEntry, Rf_isMatrix(X) && Rf_isMatrix(V) && Rf_nrows(X) == n &&
                                  Rf_nrows(V) == n,
                      "X and V must be matrices with a row per response", "X, V");
    const int nTheta = checkInput(INTEGER(y), C, p, q, n);
    a.needs({{"start", nTheta}});
    const double* start = a.dp("start");
    const int maxit = a.i("maxit"), trace = a.i("trace");
    const double epsilon = *a.dp("epsilon");
    const bool expected = a.flag("expected");
    a.noneUnread();

    const char* names[] = {"theta", "loglik", "score", "invInfoNR", "invInfoFS", "niter", "err",
                           ""};
    Host::protect([&] {
      SEXP o = PROTECT(Rf_mkNamed(VECSXP, names));
      SEXP theta = SET_VECTOR_ELT(o, 0, Rf_allocVector(REALSXP, nTheta));
      std::copy_n(start, nTheta, REAL(theta));
      SET_VECTOR_ELT(o, 1, Rf_allocVector(REALSXP, 1));
      SET_VECTOR_ELT(o, 2, Rf_allocVector(REALSXP, nTheta));
      for (int j : {3, 4})
        SET_VECTOR_ELT(o, j, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nTheta) * nTheta));
      SET_VECTOR_ELT(o, 5, Rf_ScalarInteger(maxit));
      SET_VECTOR_ELT(o, 6, Rf_ScalarInteger(0));
      for (int j = 1; j <= 4; j++)
        std::fill_n(REAL(VECTOR_ELT(o, j)), XLENGTH(VECTOR_ELT(o, j)), 0.0);
      R_PreserveObject(o);
      UNPROTECT(1);
      out = o;
    });
    auto el = [&](int j) { return REAL(VECTOR_ELT(out, j)); };
    fit(el(0), el(1), el(2), el(3), el(4), INTEGER(y), REAL(X), REAL(V), C, p, q, n,
        INTEGER(VECTOR_ELT(out, 5)), epsilon, trace, INTEGER(VECTOR_ELT(out, 6)), 1, expected);
  });
  if (out != R_NilValue) R_ReleaseObject(out);
  if (Host::jumpPending()) Host::continueJump();
  // An error before the result was made comes back as list(err = flag) alone.
  if (out == R_NilValue) {
    const char* errName[] = {"err", ""};
    out = PROTECT(Rf_mkNamed(VECSXP, errName));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(flag + 1000));
    UNPROTECT(1);
  } else if (flag) {
    INTEGER(VECTOR_ELT(out, 6))[0] = flag + 1000;
  }
  return out;
}

}  // extern "C"
