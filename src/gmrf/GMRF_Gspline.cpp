/*
 * Samples the log-weights a of a G-spline and their smoothing parameter lambda by
 * Metropolis-Hastings. ll0, ll1 and ll2 give the log full conditional of a, its gradient and its
 * negative Hessian, and ML_est climbs that function by Newton-Raphson. update() centres a normal
 * proposal on the result of one such step, draws from it, builds the reverse proposal and accepts
 * or rejects. mcmc_GMRF_Gspline checks the arguments, prepares D and Q and repeats update().
 * Derived values such as expa, w, Qa and penalty must match a whenever they are read, so they are
 * replaced together with it.
 */
#include "gmrf/GMRF_Gspline.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gmrf/GMRF.h"
#include "gmrf/GMRF_Gspline_Util.h"

namespace {

using GMRF_Gspline_Util::logSumexpa;

const int kMaxRepairs = 10;
const int kMaxHalvings = 10;

inline int packed(int n) { return n * (n + 1) / 2; }
inline double logGuarded(double v) { return v < 1e-50 ? R_NegInf : std::log(v); }

void unknownConstraint(const char* fn, int constraint) {
  Host::printErr("constraint = %d\n", constraint);
  errorRf(1, "Error in GMRF_Gspline: %s(). Unknown value of the identifiability constraint.", fn);
}

// Derived state of one log-weight vector, stored in a scratch block.
struct State {
  // The pointers are views into a caller's block of length(K) doubles, 23 for K = 4, which must
  // outlive the State. After a is written directly, update() has to run before the other members
  // are read.
  double *a, *expa, *w, *Da, *Qa, *sumexpa, *minw, *penalty;
  static int length(int K) { return 5 * K + 3; }
  State(double* p, int K)
      : a(p), expa(p + K), w(p + 2 * K), Da(p + 3 * K), Qa(p + 4 * K), sumexpa(p + 5 * K),
        minw(p + 5 * K + 1), penalty(p + 5 * K + 2) {}
  void update(const int* order, const int* D, const int* K) {
    GMRF_Gspline_Util::update4_ll12(expa, sumexpa, Da, penalty, Qa, w, minw, a, order, D, K);
  }
};

// Position of (i, j), i >= j, in a packed lower triangle of K x K by columns.
inline int packedAt(int i, int j, int K) { return j * K - j * (j - 1) / 2 + (i - j); }

// (P a)_k of the packed lower triangle P.
double rowTimes(const double* P, const double* a, int K, int k) {
  // Only the lower triangle is stored, so an entry right of the diagonal is read from its mirror
  // image. With K = 3, row 1 uses positions 1, 3 and 4, that is (1,0), (1,1) and (2,1).
  double s = 0.0;
  for (int j = 0; j < K; j++) s += P[j <= k ? packedAt(k, j, K) : packedAt(j, k, K)] * a[j];
  return s;
}

// -kappa/2 a'P a, 0 without the term.
double extraValue(const GMRF_Gspline::FixedTerm* x, const double* a, int K) {
  if (!x || !x->P) return 0.0;
  double s = 0.0;
  // at is the position of column j's diagonal entry; for K = 3 it runs 0, 3, 5. Each stored
  // off-diagonal entry stands for two equal terms, hence the factor 2.
  for (int j = 0, at = 0; j < K; at += K - j, j++) {
    s += x->P[at] * a[j] * a[j];
    for (int i = j + 1; i < K; i++) s += 2.0 * x->P[at + i - j] * a[i] * a[j];
  }
  return -0.5 * x->kappa * s;
}

void printState(const char* label, const double* x, int K) {
  Host::printErr("%s", label);
  for (int k = 0; k < K; k++) Host::printErr(k ? ",  %g" : "%g", x[k]);
  Host::printErr("\n");
}

}  // namespace

namespace GMRF_Gspline {

int workLength_ll2(int K) { return K + packed(K); }

// expa, Da, Qa, w (K each), sumexpa, penalty, minw, step (K - 1), the factor
// and its repair copy (packed K - 1 each), the work of ll2.
int workLength_ML_est(int K) { return 4 * K + 3 + (K - 1) + 2 * packed(K - 1) + workLength_ll2(K); }

// Proposed state, the centre of the normal approximation (K), gradient, the
// precision and its repair copy, the draw, the current free coordinates,
// normalising terms, GMRF work, the work of ll2 and of ML_est.
int workLength_update(int K) {
  // The terms follow the order in which update() divides work1, so a block added or resized there
  // must change here too. K = 4 gives 120 doubles.
  return State::length(K) + K + (K - 1) + 2 * packed(K - 1) + 2 * (K - 1) + 4 + (K + 2) +
         workLength_ll2(K) + workLength_ML_est(K);
}

void ll0(double* ll, const double* a, const int* N, const double* lambda,
         const double* sumexpa, const double* penalty, const int* K, const int* n,
         const FixedTerm* extra) {
  // penalty carries its own minus sign (its slope in ll1 is -Qa), which is why lambda * penalty is
  // added.
  double s = 0.0;
  for (int k = 0; k < *K; k++) s += N[k] * a[k];
  *ll = s - *n * logSumexpa(a, *sumexpa, *K) + *lambda * *penalty + extraValue(extra, a, *K);
}

void ll1(double* ll, double* grad, const double* a, const int* N, const double* lambda,
         const double* sumexpa, const double* penalty, const double* Qa, const double* w,
         const int* constraint, const int* iref, const int* K, const int* n,
         const FixedTerm* extra) {
  if (*constraint != 0 && *constraint != 1) unknownConstraint("ll1", *constraint);
  ll0(ll, a, N, lambda, sumexpa, penalty, K, n, extra);
  const bool withExtra = extra && extra->P;
  // Derivative in a_k with all K log-weights taken as free: observed count less expected count,
  // less the pull of the penalties. N_k = 7, n = 20 and w_k = 0.25 give a data part of 7 - 5 = 2.
  auto slope = [&](int k) {
    return N[k] - *n * w[k] - *lambda * Qa[k] -
           (withExtra ? extra->kappa * rowTimes(extra->P, a, *K, k) : 0.0);
  };
  // Under constraint 0 the reference log-weight is minus the sum of the others, so the chain rule
  // subtracts its slope. Under constraint 1 it does not move and nothing is subtracted. The result
  // leaves iref out: K = 4, iref = 1 keeps k = 0, 2, 3.
  const double gref = *constraint == 0 ? slope(*iref) : 0.0;
  for (int k = 0, j = 0; k < *K; k++)
    if (k != *iref) grad[j++] = slope(k) - gref;
}

void ll2(double* ll, double* grad, double* H, double* work, const double* a, const int* N,
         const double* lambda, const double* sumexpa, const double* penalty, const double* Qa,
         const double* w, const double* Q, const int* order, const int* constraint,
         const int* iref, const int* K, const int* n, const FixedTerm* extra) {
  if (*constraint != 0 && *constraint != 1) unknownConstraint("ll2", *constraint);
  ll1(ll, grad, a, N, lambda, sumexpa, penalty, Qa, w, constraint, iref, K, n, extra);
  const int nK = *K;
  double* b = work;
  double* full = work + nK;
  double* f = full;
  const double* q = Q;
  const double* p = extra && extra->P ? extra->P : nullptr;
  // Assembles the negative Hessian for all K log-weights, column by column, with f, q and p moving
  // in step. n = 10 and w = (0.5, 0.5) give a multinomial part of 2.5 on the diagonal and -2.5
  // beside it.
  for (int j = 0; j < nK; j++)
    for (int i = j; i < nK; i++, f++, q++) {
      const double band = i - j <= *order ? *lambda * *q : 0.0;
      const double multi = i == j ? *n * (w[i] - w[i] * w[i]) : -*n * w[i] * w[j];
      *f = band + multi + (p ? extra->kappa * *p++ : 0.0);
    }
  // Adding one constant to every log-weight leaves the weights unchanged, so the multinomial part
  // is singular in K coordinates. Both branches reduce the matrix to the K - 1 free ones, matching
  // the gradient of ll1.
  if (*constraint == 1)
    Vek_BLAS_LAPACK::ALT_BLTremoveRowCol(H, b, full, nK, *iref);
  else
    ALT_BLT_min1b_minb1_plusb(H, b, full, K, iref);
}

// On entry ll, grad and H must already hold ll2's results at a. err is 1 at the iteration limit, 2
// when no halving recovered the old value, 3 when the factorisation failed and 4 for a non-finite
// start; otherwise it is 0. Codes 1 and 2 still leave a point that update() goes on with.
void ML_est(double* ll, double* grad, double* H, double* a, double* work, int* iter, int* err,
            const int* N, const double* lambda, const double* Q, const int* order, const int* D,
            const int* constraint, const int* iref, const int* K, const int* n,
            const int* maxiter, const double* eps, const FixedTerm* extra) {
  const int nK = *K, Kf = nK - 1, one = 1;
  double* expa = work;
  double* Da = expa + nK;
  double* Qa = Da + nK;
  double* w = Qa + nK;
  double* sumexpa = w + nK;
  double* penalty = sumexpa + 1;
  double* minw = penalty + 1;
  double* step = minw + 1;
  double* Hf = step + Kf;
  double* Hwork = Hf + packed(Kf);
  double* ll2work = Hwork + packed(Kf);

  *err = 0;
  if (!R_FINITE(*ll)) {
    Host::printErr(
        "Trap in GMRF_Gspline: ML_est. Initial values lead to the log-likelihood of -Inf.\n");
    *err = 4;
    return;
  }
  auto full = [&] {
    GMRF_Gspline_Util::update4_ll12(expa, sumexpa, Da, penalty, Qa, w, minw, a, order, D, K);
    ll2(ll, grad, H, ll2work, a, N, lambda, sumexpa, penalty, Qa, w, Q, order, constraint,
        iref, K, n, extra);
  };
  int it = 0;
  for (;; it++) {
    *iter = it;
    if (it >= *maxiter) break;
    // A copy is factored because the factorisation overwrites its matrix, while the caller needs H
    // itself when the search stops.
    Vek_BLAS_LAPACK::copyLT(Hf, H, Kf);
    int nAttempt = 0, info = 0;
    Vek_BLAS_LAPACK::chol_dpptrfPD(Hf, Hwork, &Kf, &nAttempt, &kMaxRepairs, eps, &info);
    if (info) {
      Host::printErr("Trap in GMRF_Gspline: ML_est. Singular Hessian.\n");
      *err = 3;
      return;
    }
    for (int j = 0; j < Kf; j++) step[j] = grad[j];
    chol_solve_system(step, Hf, &Kf, &one);
    GMRF_Gspline_Util::NRstep(a, step, constraint, iref, K);
    const double llOld = *ll;
    full();
    // A move from -100 to -99.95 is a relative change of about 0.0005 and ends the search; an
    // equally small drop does too. A non-finite value counts as an infinite change and goes on to
    // the halvings.
    const double rel = R_FINITE(*ll) ? std::fabs(1.0 - llOld / *ll) : R_PosInf;
    if (rel <= 0.001) {
      *iter = it + 1;
      return;
    }
    if (R_FINITE(*ll) && *ll >= llOld) continue;
    bool improved = false;
    // Shorter steps are judged by ll0 alone, which needs neither w nor Qa; full() afterwards
    // brings these, grad and H into line with the final a. A NaN fails the >= test and counts as
    // no improvement.
    for (int h = 0; h < kMaxHalvings && !improved; h++) {
      GMRF_Gspline_Util::NRstephalve(a, step, constraint, iref, K);
      GMRF_Gspline_Util::update4_ll0(expa, sumexpa, Da, penalty, a, order, K);
      ll0(ll, a, N, lambda, sumexpa, penalty, K, n, extra);
      improved = *ll >= llOld;
    }
    full();
    if (!improved) {
      *err = 2;
      *iter = it + 1;
      return;
    }
  }
  if (*maxiter > 0) {
    *err = 1;
    *iter = *maxiter;
  } else {
    *iter = 1;
  }
}

// One update of lambda and a; the derived arguments must match a on entry. Without the scale
// proposal, a newly drawn lambda stays even if the new a is rejected. With it, lambda and a are
// accepted or rejected together.
void update(int* accept, double* a, double* lambda, double* expa, double* sumexpa, double* w,
            double* minw, double* Da, double* Qa, double* penalty, double* work1, double*,
            double*, const int* N, const int* prior_for_lambda, const double* lambdaPrior,
            const double* scalePar, const double* Q, const int* order, const int* D,
            const double* eps, const int* constraint, const int* iref, const int* K,
            const int* n, const int* scaleProposal, const FixedTerm* extra) {
  const int nK = *K, Kf = nK - 1, r = nK - *order;
  const int zero = 0, one = 1;
  State prop(work1, nK);
  double* ahat = work1 + State::length(nK);
  double* grad = ahat + nK;
  double* H = grad + Kf;
  double* Hwork = H + packed(Kf);
  double* draw = Hwork + packed(Kf);
  double* dcur = draw + Kf;
  double* logConst = dcur + Kf;
  double* gwork = logConst + 4;
  double* ll2work = gwork + nK + 2;
  double* mlwork = ll2work + workLength_ll2(nK);
  const double logAx = 0.0;

  // 1. smoothing parameter
  double lambdaStar = *lambda, logR = 0.0;
  switch (*prior_for_lambda) {
    case 0:
      break;
    case 1:
      if (*scaleProposal) {
        double tau;
        GMRF::rscale(&tau, scalePar);
        // No proposal term for tau is needed in logR, because the move is symmetric in lambda and
        // lambdaStar. From 1 to 2 the density is (1 + 1/2)/c = 1.5/c; from 2 back to 1 it is (1 +
        // 2)/c, halved by the change of scale, again 1.5/c.
        lambdaStar = tau * *lambda;
        // the log density ratio of the gamma full conditional the Gibbs draw
        // uses (exponent shape - 1), so both proposals target one posterior
        logR = ((r + 1) / 2.0 + lambdaPrior[0] - 1.0) *
                   (logGuarded(lambdaStar) - logGuarded(*lambda)) -
               lambdaPrior[1] * (lambdaStar - *lambda);
      } else {
        // The penalty is not positive, so it raises the rate: prior rate 0.5 and penalty -3.5 give
        // 4. Rf_rgamma takes a scale, hence 1 / rate below.
        const double rate = lambdaPrior[1] - *penalty;
        if (!(rate > 0.0))
          errorRf(1, "Trap in GMRF_Gspline: update. The rate of the full conditional of lambda "
                     "(prior rate - penalty = %g) is not positive: give the gamma prior a positive "
                     "rate or start from log-weights that are not all equal.", rate);
        const double shape = (r + 1) / 2.0 + lambdaPrior[0];
        Host::protect([&] { *lambda = Rf_rgamma(shape, 1.0 / rate); });
        lambdaStar = *lambda;
      }
      break;
    case 2: {
      if (*scaleProposal)
        errorR("Error in GMRF_Gspline: update. Block update of (lambda, a) not implemented for "
               "_SDUnif_ prior on lambda.");
      // A penalty of 0 would make the scale below infinite, while -4 gives 0.25. Written with a
      // negation, the test stops a NaN as well.
      if (!(*penalty < 0.0))
        errorRf(1, "Trap in GMRF_Gspline: update. The penalty of the log-weights is %g: the "
                   "full conditional of lambda is improper (start from log-weights that are "
                   "not all equal).", *penalty);
      const double shape = r / 2.0, scale = -1.0 / *penalty;
      GMRF_Gspline_Util::rltruncGamma(lambda, &shape, &scale, lambdaPrior + 1);
      lambdaStar = *lambda;
      break;
    }
    default:
      errorR("Error in GMRF_Gspline: update. Unknown value of prior_for_lambda.");
  }

  // 2. normal approximation of the full conditional at lambdaStar
  double ll;
  int it, err, nAttempt, info;
  for (int k = 0; k < nK; k++) ahat[k] = a[k];
  ll2(&ll, grad, H, ll2work, ahat, N, &lambdaStar, sumexpa, penalty, Qa, w, Q, order,
      constraint, iref, K, n, extra);
  // A single Newton step will do: the centre need not be the mode, since the acceptance ratio
  // corrects for the proposal actually used. Reaching the limit (err = 1) is therefore no failure,
  // and only codes above 2 are.
  ML_est(&ll, grad, H, ahat, mlwork, &it, &err, N, &lambdaStar, Q, order, D, constraint, iref,
         K, n, &one, eps, extra);
  if (err > 2) {
    printState("\na: ", a, nK);
    printState("w: ", w, nK);
    errorR("Trap in GMRF_Gspline: update. Not possible to find a normal approximation.");
  }
  a2d(ahat, iref, K);
  // H becomes its own Cholesky factor here, the L that the GMRF functions expect, with the first K
  // - 1 entries of ahat as the mean.
  Vek_BLAS_LAPACK::chol_dpptrfPD(H, Hwork, &Kf, &nAttempt, &kMaxRepairs, eps, &info);
  if (info) {
    printState("\na: ", a, nK);
    printState("w: ", w, nK);
    errorR("Trap in GMRF_Gspline: update. Singular precision matrix of the normal approximation.");
  }

  // 3. proposal
  double logqf;
  GMRF::rGMRF_inputArgs(logConst, nullptr, ahat, H, nullptr, nullptr, &Kf, &zero, &one, &zero,
                        gwork);
  GMRF::rGMRF(draw, &logqf, ahat, H, logConst, nullptr, nullptr, nullptr, &logAx, &Kf, &zero,
              &one, &zero, gwork);
  d2a2(prop.a, draw, constraint, iref, K);
  prop.update(order, D, K);

  // 4. reverse proposal at the current lambda; one that cannot be built
  // rejects the move
  *accept = 0;
  for (int k = 0; k < nK; k++) ahat[k] = prop.a[k];
  // The way back starts at the proposed a with the old lambda and repeats the steps of the forward
  // move. A change to one side must be made on the other, or logqr and logqf no longer belong to
  // the same kind of proposal.
  ll2(&ll, grad, H, ll2work, ahat, N, lambda, prop.sumexpa, prop.penalty, prop.Qa, prop.w, Q,
      order, constraint, iref, K, n, extra);
  ML_est(&ll, grad, H, ahat, mlwork, &it, &err, N, lambda, Q, order, D, constraint, iref, K, n,
         &one, eps, extra);
  if (err > 2) return;
  a2d(ahat, iref, K);
  Vek_BLAS_LAPACK::chol_dpptrfPD(H, Hwork, &Kf, &nAttempt, &kMaxRepairs, eps, &info);
  if (info) return;
  double s, logqr;
  a2d2(dcur, a, iref, K);
  GMRF::dGMRF_inputArgs(logConst, &s, nullptr, ahat, H, nullptr, nullptr, &Kf, &zero, &one,
                        &zero, gwork);
  GMRF::dGMRF(&logqr, dcur, &zero, ahat, H, logConst, &logAx, &Kf, &zero, &one, gwork);

  // 5. log acceptance ratio
  double sumNa = 0.0;
  for (int k = 0; k < nK; k++) sumNa += N[k] * (prop.a[k] - a[k]);
  logR += -*n * (logSumexpa(prop.a, *prop.sumexpa, nK) - logSumexpa(a, *sumexpa, nK)) + sumNa +
          (logqr - logqf);
  // With the scale proposal the two states have different lambdas, so each penalty is multiplied
  // by its own.
  logR += *scaleProposal ? lambdaStar * *prop.penalty - *lambda * *penalty
                         : *lambda * (*prop.penalty - *penalty);
  if (extra && extra->P) logR += extraValue(extra, prop.a, nK) - extraValue(extra, a, nK);

  // 6. NaN rejects, +Inf accepts, -Inf goes through the draw at -115
  if (std::isnan(logR)) return;
  if (logR == R_NegInf) logR = -115.0;
  if (logR < -115.0) return;
  // An exponential draw exceeds t with probability exp(-t), so logR = -0.693 is accepted about
  // half the time. logR >= 0 accepts without using a random number.
  if (logR < 0.0 && !(exp_rand() > -logR)) return;
  *accept = 1;
  GMRF_Gspline_Util::copy_within_update(expa, sumexpa, w, minw, Da, Qa, penalty, a, prop.expa,
                                        prop.sumexpa, prop.w, prop.minw, prop.Da, prop.Qa,
                                        prop.penalty, prop.a, constraint, iref, K, &Kf, 0);
  if (*scaleProposal) *lambda = lambdaStar;
}

}  // namespace GMRF_Gspline

namespace {

const argCheck::Entry kMcmc =
    argCheck::Entry::plain("Error in GMRF_Gspline: mcmc_GMRF_Gspline. ");

void checkMcmcArgs(const double* a, const double* lambda, const int* N, int prior,
                   const double* lambdaPrior, int order, int constraint, int iref, int K, int n,
                   int scaleProposal, const int* control) {
  const argCheck::Entry& e = kMcmc;
  argCheck::atLeast(e, "the number of log-weights", K, 2, "K");
  argCheck::atLeast(e, "the number of stored iterations", control[0], 0, "control[1]");
  argCheck::atLeast(e, "the number of updates per stored iteration", control[1], 1, "control[2]");
  argCheck::atLeast(e, "the progress interval", control[2], 1, "control[3]");
  argCheck::lengthsFit(e, {{"the length niter*K", argCheck::product({control[0], K}),
                            "control[1], K"},
                           {"the work length", 30LL * K + 2 * argCheck::packedLength(K), "K"}});
  // An order of at most K - 1 keeps r = K - order at 1 or more, and with it the gamma shapes in
  // update() positive.
  argCheck::inRange(e, "the order of the penalty", order, 0, {K - 1, "K - 1"}, "order");
  argCheck::inRange(e, "the identifiability constraint", constraint, 0, 1, "constraint");
  argCheck::inRange(e, "the reference index", iref, 0, {K - 1, "K - 1"}, "iref");
  argCheck::inRange(e, "the prior for lambda", prior, 0, 2, "prior_for_lambda");
  argCheck::elementsAtLeast(e, "allocation counts", N, K, 0, "N");
  // Summed as long long, since the int counts together may pass the int range.
  long long total = 0;
  for (int k = 0; k < K; k++) total += N[k];
  argCheck::require(e, total == n, "the total count must equal the sum of the counts", "n");
  for (int k = 0; k < K; k++)
    argCheck::require(e, R_FINITE(a[k]) != 0, "the initial log-weights must be finite", "a");
  argCheck::require(e, R_FINITE(lambda[0]) && lambda[0] >= 0,
                    "the initial lambda must be finite and >= 0", "lambda");
  // The scale proposal multiplies lambda, so a chain started at 0 would never leave it.
  argCheck::require(e, !scaleProposal || lambda[0] > 0,
                    "the initial lambda must be > 0 with the scale proposal", "lambda");
  if (prior == 1)
    argCheck::require(e, R_FINITE(lambdaPrior[0]) && R_FINITE(lambdaPrior[1]) &&
                             lambdaPrior[0] >= 0 && lambdaPrior[1] >= 0,
                      "the gamma prior needs a finite shape >= 0 and rate >= 0", "lambdaPrior");
  if (prior == 2)
    argCheck::require(e, R_FINITE(lambdaPrior[1]) && lambdaPrior[1] >= 0,
                      "the lower limit of lambda must be finite and >= 0", "lambdaPrior[2]");
}

}  // namespace

extern "C" {

void mcmc_GMRF_Gspline(int* accept, double* a, double* w, double* lambda, int* iter, int* N,
                       int* prior_for_lambda, double* lambdaPrior, double* F, int* order,
                       int* constraint, int* iref, int* K, int* n, int* scaleProposal,
                       int* control) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        checkMcmcArgs(a, lambda, N, *prior_for_lambda, lambdaPrior, *order, *constraint, *iref,
                      *K, *n, *scaleProposal, control);
        double scalePar[6];
        GMRF::dscale_norm_const(*F, scalePar);
        const int nK = *K, niter = control[0], nthin = control[1], nwrite = control[2];

        std::vector<double> work, Q, state;
        std::vector<int> D;
        try {
          work.assign(GMRF_Gspline::workLength_update(nK), 0.0);
          D.assign(*order + 1, 0);
          Q.assign(packed(nK), 0.0);
          state.assign(State::length(nK), 0.0);
        } catch (const std::bad_alloc&) {
          errorR("Out of memory in GMRF_Gspline: mcmc_GMRF_Gspline().", 99);
        }
        diff_operator(D.data(), order);
        Q_matrix(Q.data(), order, K);
        State cur(state.data(), nK);
        // The start is read from the first K entries of a, and from lambda[0] below, before the
        // stored draws overwrite those same places.
        for (int k = 0; k < nK; k++) cur.a[k] = a[k];
        cur.update(order, D.data(), K);
        double lam = lambda[0];
        const double eps = 1e-6;

        EntryFrame::RNGGuard rng(EntryFrame::drawsRandom);
        const bool progress = Host::progressOn();
        if (progress) Host::print("Iteration ");
        int backs = 0;
        const int last = *iter + niter;
        for (int t = *iter + 1; t <= last; t++) {
          // update() resets its flag on each call, so accept records just the last of the nthin
          // updates.
          int acc = 0;
          for (int s = 0; s < nthin; s++)
            GMRF_Gspline::update(&acc, cur.a, &lam, cur.expa, cur.sumexpa, cur.w, cur.minw,
                                 cur.Da, cur.Qa, cur.penalty, work.data(), nullptr, nullptr, N,
                                 prior_for_lambda, lambdaPrior, scalePar, Q.data(), order,
                                 D.data(), &eps, constraint, iref, K, n, scaleProposal);
          // t continues the caller's numbering while storage starts at 0: iter = 100 and niter =
          // 50 run t from 101 to 150 and pos from 0 to 49.
          const size_t pos = static_cast<size_t>(t - *iter - 1);
          accept[pos] = acc;
          lambda[pos] = lam;
          for (int k = 0; k < nK; k++) {
            a[pos * nK + k] = cur.a[k];
            w[pos * nK + k] = cur.w[k];
          }
          if (progress && (t % nwrite == 0 || t == last)) {
            for (int b = 0; b < backs; b++) Host::print("\b");
            char text[24];
            backs = std::snprintf(text, sizeof text, "%d", t);
            Host::print("%s", text);
          }
        }
        if (progress) Host::print("\n");
        *iter = last + 1;
      }))
    EntryFrame::raiseHostError();
}

}  // extern "C"
