/*
 * Runs Newton-Raphson searches: two log-likelihood maximisers over several parameters, a
 * univariate maximiser and a univariate root solver. Both log-likelihood maximisers go through one
 * templated loop, and a small model struct ties it to the caller's arrays, callback and linear
 * algebra. A pass solves for the step, moves theta, evaluates again and halves the step if the
 * value fell. The state lives in the caller's arrays, so the score and information must belong to
 * the current theta when a pass starts.
 */
#include "dist/Vek_Optim.h"

#include <R.h>

#include <cmath>

#include "core/Cholesky2.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/hostGuard.h"

namespace Vek_Optim {

namespace {

// The Newton-Raphson iteration with step halving shared by the two
// log-likelihood maximisers. Model supplies the problem-specific pieces:
//   bool eval(int order)        log-likelihood (and score, information for
//                               order 2) at theta into *ll; true when a zero
//                               category probability was reported
//   bool solveStep(int& nAtt)   step := I^{-1} U, repairing I; false when the
//                               information stays not positive definite
//   bool invertInfo()           I := I^{-1}; false when that fails
//   printTheta/Score/Step()     the trace printers
template <class Model>
void maximiseLoglik(Model& m, double* theta, double* step, const int nTheta, double* ll, int& iter,
                    const int& maxHalf, const double& eps, const int& trace, int& err) {
  err = 0;
  // iter carries the limit in and the count out, so the limit is saved before anything is written
  // back.
  const int maxIt = iter;
  if (!R_finite(*ll)) {
    if (trace) Host::print("\nInitial values lead to the log-likelihood of -Inf.\n");
    err = 4;
    return;
  }

  bool stopped = false;  // converged, or halving failed
  int it = 0;
  for (; it < maxIt; it++) {
    if (trace) {
      Host::print("\n*** Iteration %d (log-likelihood = %g):\n", it, *ll);
      Host::print("   Theta: ");
      m.printTheta();
      Host::print("   Score: ");
      m.printScore();
    }

    int nAttempt = 0;
    // Solving may overwrite the score and the information, so the score is printed before it. If
    // it fails, the early return below skips the final inversion.
    const bool solved = m.solveStep(nAttempt);
    if (trace) {
      Host::print("   Number of PD attempts = %d\n", nAttempt);
      Host::print("   NR-step: ");
      m.printStep();
    }
    if (!solved) {
      err = 3;
      return;
    }

    for (int j = 0; j < nTheta; j++) theta[j] += step[j];
    const double llOld = *ll;
    if (m.eval(2)) {
      err = 6;
      return;
    }

    // From -100 to -99.5 the change is |1 - 100/99.5| = 0.005. A non-finite value gets Inf here so
    // that it goes on to the halving instead of counting as converged.
    const double rel = R_finite(*ll) ? std::fabs(1 - llOld / *ll) : R_PosInf;
    // This test comes before the one for a drop, so a fall within eps counts as convergence.
    if (rel <= eps) {
      if (trace) {
        Host::print("\nConvergence reached with log-likelihood = %g\n", *ll);
        Host::print("   Theta: ");
        m.printTheta();
        Host::print("   Score: ");
        m.printScore();
      }
      stopped = true;
      break;
    }

    if (!R_finite(*ll) || llOld > *ll) {
      if (trace) Host::print("   Step-halfing (0) -> log-likelihood = %g\n", *ll);
      bool accepted = false;
      for (int h = 1; h <= maxHalf; h++) {
        // theta goes back to the previous iterate plus the halved step
        for (int j = 0; j < nTheta; j++) {
          // Halving first and then subtracting leaves old + step / 2^h: from 1 with step 8, theta
          // goes 9, 5, 3.
          step[j] /= 2;
          theta[j] -= step[j];
        }
        // A trial needs only the value; the flag for a zero category probability is looked at
        // again by the full evaluation after the loop.
        m.eval(0);
        if (trace) Host::print("   Step-halfing (%d) -> log-likelihood = %g\n", h, *ll);
        if (*ll >= llOld) {
          accepted = true;
          break;
        }
      }
      // Score and information at the point kept, accepted or not.
      if (m.eval(2)) {
        err = 6;
        return;
      }
      // When no halving was acceptable, theta stays at the last trial, not at the old iterate. An
      // accepted one goes on to the next pass without a convergence test.
      if (!accepted) {
        err = 1;
        stopped = true;
        break;
      }
    }
  }

  if (stopped) {
    iter = it + 1;
  } else {
    err = 2;
    iter = maxIt < 1 ? 1 : maxIt;
  }

  if (!m.invertInfo()) err += 100;
}

// optim_newton_raphson01: matrix objects, Cholesky toolkit with relative shifts.
struct CumlogitModel {
  ll_cumlogit_ml_fn fn;
  double* ll;
  MatrixRect<double>* Theta;
  MatrixRect<double>* U;
  MatrixLT<double>* I;
  MatrixRect<double>* step;
  MatrixRect<double>* etaX;
  MatrixRect<double>* etaV;
  MatrixRect<double>* prob;
  double* work;
  int* anyZero;
  const MatrixRect<double>* offset;
  const MatrixRect<int>* y;
  const MatrixRect<double>* X;
  const MatrixRect<double>* V;
  int maxPDattempt;
  double PDeps;

  bool eval(int order) {
    fn(ll, U, I, etaX, etaV, prob, work, anyZero, offset, Theta, y, X, V, order);
    return *anyZero != 0;
  }

  // U serves as the right-hand side and is overwritten; the next evaluation
  // of order 2 fills it again.
  bool solveStep(int& nAttempt) {
    const int n = I->nrow();
    const int rank =
        chol_solvePD0(I->aP(), I->workP(), n, I->diagIP(), &nAttempt, U->aP(), step->aP(),
                      maxPDattempt, PDeps, 0, 0, static_cast<double*>(nullptr));
    return rank >= n;
  }

  bool invertInfo() {
    const int n = I->nrow();
    return chol_inv0(I->aP(), I->workP(), n, I->diagIP(), 0, static_cast<double*>(nullptr)) >= n;
  }

  void printTheta() const { Theta->print(0, -1); }
  void printScore() const { U->print(0, -1); }
  void printStep() const { step->print(0, -1); }
};

// optim_newton_raphson03: plain arrays, LAPACK factorisation with absolute shifts.
struct PoissonModel {
  ll_poisson_fn fn;
  double* ll;
  double* Theta;
  double* U;
  double* I;
  double* Iwork;
  double* step;
  double* eta;
  double* mu;
  const double* offset;
  const int* y;
  const double* log_y_factor;
  const double* X;
  int n;
  int p;
  int maxPDattempt;
  double PDeps;

  bool eval(int order) {
    fn(ll, U, I, eta, mu, offset, Theta, y, log_y_factor, X, n, p, order);
    // This callback has no zero-category flag, so code 6 cannot come from this model.
    return false;
  }

  // I is factorised in place; the next evaluation of order 2 fills it again.
  bool solveStep(int& nAttempt) {
    // The solve works in place, so it runs on a copy and the score in U survives.
    Vek_BLAS_LAPACK::copyArray(step, U, p);
    int info = 0;
    Vek_BLAS_LAPACK::chol_dpptrfPD(I, Iwork, &p, &nAttempt, &maxPDattempt, &PDeps, &info);
    if (info) return false;
    const int one = 1;
    chol_solve_system(step, I, &p, &one);
    return true;
  }

  bool invertInfo() {
    int info = 0;
    // Plain factorisation without the repair of solveStep, so an information that needed repair
    // there can fail here. The inverse is computed from the factor, so dpptrf has to come first.
    chol_dpptrf(I, &p, &info);
    if (info) return false;
    chol_dpptri(I, &p, &info);
    return info == 0;
  }

  void printTheta() const { Vek_BLAS_LAPACK::printArray(Theta, p); }
  void printScore() const { Vek_BLAS_LAPACK::printArray(U, p); }
  void printStep() const { Vek_BLAS_LAPACK::printArray(step, p); }
};

}  // namespace

void optim_newton_raphson01(MatrixRect<double>* Theta, double* ll, MatrixRect<double>* U,
                            MatrixLT<double>* I, MatrixRect<double>* step, ll_cumlogit_ml_fn fn,
                            MatrixRect<double>* etaX, MatrixRect<double>* etaV,
                            MatrixRect<double>* prob, double* work, int* anyZero,
                            const MatrixRect<double>* offset, const MatrixRect<int>* y,
                            const MatrixRect<double>* X, const MatrixRect<double>* V,
                            int& iter, const int& maxHalf,
                            const double& eps, const int& trace, const int& maxPDattempt,
                            const double& PDeps, int& err) {
  // Fields are filled by position; several neighbours share a type, so a reordered field would
  // compile and bind the wrong array.
  CumlogitModel m{fn,      ll,     Theta, U, I, step, etaX,         etaV, prob, work,
                  anyZero, offset, y,     X, V, maxPDattempt, PDeps};
  maximiseLoglik(m, Theta->aP(), step->aP(), Theta->length(), ll, iter, maxHalf, eps, trace, err);
}

void optim_newton_raphson03(double* Theta, double* ll, double* U, double* I, double* Iwork,
                            double* step, ll_poisson_fn fn, double* eta, double* mu,
                            const double* offset, const int* y, const double* log_y_factor,
                            const double* X, const int& n,
                            const int& p, int& iter, const int& maxHalf, const double& eps,
                            const int& trace, const int& maxPDattempt, const double& PDeps,
                            int& err) {
  PoissonModel m{fn,     ll, Theta,        U, I,   Iwork, step, eta,          mu,
                 offset, y,  log_y_factor, X, n, p,     maxPDattempt, PDeps};
  maximiseLoglik(m, Theta, step, p, ll, iter, maxHalf, eps, trace, err);
}

void optim_newton_raphson02(double* x, double* gx, double* dgx, double* ddgx, const double* pars,
                            const int* ipars, univariate_fn fn, int* iter, const int* maxIter,
                            const int* maxHalf, const double* eps, const double* minDdg, int* err) {
  *err = 0;
  if (!R_finite(*gx) || !R_finite(*dgx) || !R_finite(*ddgx)) {
    *err = 3;
    return;
  }

  double unused = 0;
  for (*iter = 0; *iter < *maxIter; (*iter)++) {
    // Keeps the division below away from a near-zero curvature.
    if (std::fabs(*ddgx) <= *minDdg) *ddgx = *minDdg;
    // ddgx is minus the second derivative, hence the plus sign: for g = -(x - 3)^2 at x = 1 the
    // step is 4 / 2 and lands on 3.
    double xNew = *x + *dgx / *ddgx;

    double gNew = 0, rel = 0;
    bool accepted = false;
    // The first trial is the full step, so maxHalf counts trials rather than halvings, and 0 gives
    // code 1 at once.
    for (int h = 0; h < *maxHalf; h++) {
      fn(&xNew, &gNew, &unused, &unused, pars, ipars, 1);
      rel = std::fabs(1 - *gx / gNew);
      if (gNew >= *gx || rel <= *eps) {
        accepted = true;
        break;
      }
      // From x = 1 and a trial at 9 the next trials are 5 and 3.
      xNew = (*x + xNew) / 2;
    }
    if (!accepted) {
      *err = 1;
      return;
    }

    *x = xNew;
    *gx = gNew;
    fn(x, &unused, dgx, ddgx, pars, ipars, 2);
    if (!R_finite(*dgx) || !R_finite(*ddgx)) {
      *err = 4;
      return;
    }
    // Tested after the derivatives are renewed, so that the outputs belong to the returned x.
    if (rel <= *eps) return;
  }
  *err = 2;
}

void solver_newton_raphson(double* x, double* gx, double* dgx, const double* b, const double* pars,
                           const int* ipars, univariate_fn fn, int* iter, const int* maxIter,
                           const double* eps, const double* minDg, int* err) {
  *err = 0;
  if (!R_finite(*gx) || !R_finite(*dgx) || !R_finite(*b)) {
    Host::printErr("x=%g,  gx=%g,  dgx=%g,  b=%g\n", *x, *gx, *dgx, *b);
    *err = 3;
    return;
  }

  double unused = 0;
  for (*iter = 0; *iter < *maxIter;) {
    if (std::fabs(*dgx) <= *minDg) *dgx = *minDg;
    *x += (*b - *gx) / *dgx;
    // For g = x^2, b = 4 and x = 1 the first step gives x = 1 + 3/2 = 2.5 and g = 6.25, a relative
    // error of 0.5625.
    fn(x, gx, dgx, &unused, pars, ipars, 3);
    if (!R_finite(*gx) || !R_finite(*dgx)) {
      Host::printErr("x=%g,  gx=%g,  dgx=%g,  b=%g\n", *x, *gx, *dgx, *b);
      *err = 4;
      return;
    }
    if (std::fabs((*b - *gx) / *b) <= *eps) return;
    (*iter)++;
  }
  *err = 2;
}

}  // namespace Vek_Optim
