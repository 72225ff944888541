// The regression updates and the normal-model Gibbs steps, checked against
// plain R: the same seed must give the same draws, and long chains must have
// the moments of the exact posterior.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/returnR.h"
#include "embeddedR.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_common.h"

namespace {

using Vec = std::vector<double>;

using testR::rvec;
// The using-declaration above keeps the pointer-and-length rvec visible next to these overloads,
// so one name turns any of the three argument forms into R code.
std::string rvec(const Vec& a) { return rvec(a.data(), static_cast<int>(a.size())); }
// Categories and counts are widened to double first, because the pointer form is given doubles.
std::string rvec(const std::vector<int>& a) { return rvec(Vec(a.begin(), a.end())); }

// Evaluates R code and returns its numeric result. The buffer is handed over at its full 20000
// elements and then cut to the count evalDoubles reports, so 20000 is the longest result a test
// may ask for.
Vec fromR(const std::string& code) {
  Vec v(20000);
  v.resize(testR::evalDoubles(code, v.data(), static_cast<int>(v.size())));
  return v;
}

// The tolerance rel * (1 + |ref|) is absolute near zero and relative for large values: with the
// default, 1e-10 at ref = 0 and 1e-7 at ref = 999. The size check must come first, since the loop
// indexes ref by the length of got. ASSERT_EQ leaves only this helper, so the calling test goes on
// after a size mismatch.
void expectClose(const Vec& got, const Vec& ref, const std::string& what, double rel = 1e-10) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], ref[i], rel * (1 + std::fabs(ref[i]))) << what << " [" << i << "]";
}

// Packed lower triangle of a symmetric d x d matrix given column by column.
Vec packed(const Vec& full, int d) {
  // For d = 3 the column-major positions 0, 1, 2, 4, 5, 8 are kept, that is (0,0), (1,0), (2,0),
  // (1,1), (2,1), (2,2).
  Vec lt;
  for (int j = 0; j < d; j++)
    for (int i = j; i < d; i++) lt.push_back(full[i + j * d]);
  return lt;
}

// Next uniform of the host stream (GetRNGstate must be in force).
double nextUniformR(const std::string& drawsBefore) {
  // The caller passes R code that seeds the generator and repeats the draws a step should have
  // used. If the uniform after them equals the one read after the step, the step used exactly
  // those draws.
  return fromR(drawsBefore + "; runif(1)").back();
}

// Batch-means summary of a chain: the mean and variance with their Monte Carlo
// standard errors.
struct ChainMoments {
  double mean, var, seMean, seVar;
};
// Splits the chain into nBatch consecutive blocks of m values, and a tail shorter than a block is
// dropped. The spread of the block averages gives standard errors that allow for autocorrelation,
// provided that the blocks are long compared with it. Needs nBatch of at least 2 and at least
// nBatch values.
ChainMoments batchMoments(const Vec& x, int nBatch) {
  const int m = static_cast<int>(x.size()) / nBatch, n = m * nBatch;
  double mean = 0;
  for (int i = 0; i < n; i++) mean += x[i];
  mean /= n;
  Vec bm(nBatch, 0.0), bv(nBatch, 0.0);
  for (int b = 0; b < nBatch; b++) {
    for (int i = b * m; i < (b + 1) * m; i++) {
      bm[b] += x[i] / m;
      // Deviations are taken from the mean of the whole chain, not of the block, so that the
      // average of bv is the overall variance with divisor n.
      bv[b] += (x[i] - mean) * (x[i] - mean) / m;
    }
  }
  // Writes the average of the block values to avg and returns its standard error, the sample
  // standard deviation of the blocks divided by sqrt(nBatch).
  auto meanSe = [nBatch](const Vec& v, double* avg) {
    double s = 0, s2 = 0;
    for (double t : v) s += t;
    *avg = s / nBatch;
    for (double t : v) s2 += (t - *avg) * (t - *avg);
    return std::sqrt(s2 / (nBatch - 1) / nBatch);
  };
  ChainMoments r;
  // Only filled because meanSe needs a target; it equals mean up to rounding.
  double avgMean;
  r.seMean = meanSe(bm, &avgMean);
  r.mean = mean;
  r.seVar = meanSe(bv, &r.var);
  return r;
}

// The normal prior N(m, P^{-1}) in both forms the updates take.
struct Prior {
  // Members are initialised in declaration order, and Pm is sized from d, so d has to stay ahead
  // of it.
  int d;
  bool diag;
  Vec m, Pm, P, Pfull, L;  // P: d values (diag) or packed; L: packed factor
  MatrixLT<double> Lmat;
  // The steps of the constructor depend on each other: the off-diagonal elements are cleared
  // first, so that Pm, P, L and the text for R all describe the same prior.
  Prior(const Vec& mean, const Vec& precFull, bool diagForm)
      : d(static_cast<int>(mean.size())), diag(diagForm), m(mean), Pm(d, 0.0), Pfull(precFull) {
    if (diag)  // only the diagonal of precFull is the prior precision
      for (int i = 0; i < d; i++)
        for (int j = 0; j < d; j++)
          if (i != j) Pfull[i + j * d] = 0;
    // Pm = P m. With kMean2 and kPrior2 the full form gives (2*0.2 - 0.5*0.3, 0.5*0.2 - 0.3) =
    // (0.25, -0.2), the diagonal form (0.4, -0.3).
    for (int i = 0; i < d; i++)
      for (int j = 0; j < d; j++) Pm[i] += Pfull[i + j * d] * m[j];
    if (diag) {
      for (int i = 0; i < d; i++) P.push_back(Pfull[i + i * d]);
    } else {
      P = packed(Pfull, d);
    }
    // L starts as the packed precision and is factored in place. info is not read here, and some
    // tests build a Prior with precision 0 or -5, which is not positive definite.
    L = packed(Pfull, d);
    int info = 0;
    chol_dpptrf(L.data(), &d, &info);
    // The cumulative logit step is passed the factor as this matrix object, the Poisson step as
    // the plain array L.
    Lmat = MatrixLT<double>(d, L.data(), 0);
  }
  // The full matrix goes to R in both forms. In the diagonal form its off-diagonal elements are
  // already zero, so the R code needs no separate case.
  std::string rP() const { return "matrix(" + rvec(Pfull) + ", " + std::to_string(d) + ")"; }
};

// ---------------------------------------------------------------------------
// Cumulative logit data (q = 0) and the arrays of one model object.
struct CumlogitBlock {
  // The dimensions are declared before the arrays because the initialisers below size the arrays
  // from them. There are C linear predictors and C + 1 category probabilities per observation, and
  // offset likewise holds C values per observation.
  int n, C, p, q = 0, d;
  Vec X, offset;
  std::vector<int> y;
  // The arrays ending in Prop receive the state at the proposal, so a rejected step can leave the
  // current state as it was.
  Vec etaX, etaXProp, etaV, etaVProp, eta, etaProp, prob, probProp, work, Theta, ThetaProp;
  MatrixRect<double> U, ThetaWork;
  MatrixLT<double> I;
  double loglik = 0;

  CumlogitBlock(int nC, int np, const Vec& X_, const std::vector<int>& y_, const Vec& off)
      : n(static_cast<int>(y_.size())), C(nC), p(np), d(np), X(X_), offset(off), y(y_),
        etaX(n), etaXProp(n), etaV(C * n), etaVProp(C * n), eta(C * n), etaProp(C * n),
        prob((C + 1) * n), probProp((C + 1) * n), work(5 * C), Theta(d), ThetaProp(d),
        U(1, d), ThetaWork(d, 1), I(d) {}
  // Consistent current state at theta.
  void start(const Vec& theta) {
    // Fills the log-likelihood, score, information, predictors and probabilities from Theta. With
    // the real likelihood functions this has to run before the first step, which is handed these
    // arrays as the current state. The null pointer takes the place of the second design array,
    // which has no columns as q = 0.
    Theta = theta;
    int anyZero = 0;
    ll_cumlogitFS2(&loglik, &U, &I, etaX.data(), etaV.data(), eta.data(), prob.data(),
                   work.data(), &anyZero, offset.data(), Theta.data(), y.data(), X.data(),
                   nullptr, n, C, p, q, llSource::fromTheta, 0);
  }
  // Makes one Metropolis-Hastings update and returns its accept flag. The two likelihood functions
  // can be replaced, which the test of the acceptance decision uses to fix log A.
  int step(const Prior& pr, ll_cumlogit_fn llFS = ll_cumlogitFS2,
           ll_cumlogit_fn llNR = ll_cumlogitNR2) {
    // Starts at a value that is neither accept nor reject, so a flag left unwritten would show up
    // in the comparisons.
    int accept = -1;
    mcmc_common::update_reg_gamermanCL(
        &accept, &loglik, &U, &I, etaX.data(), etaXProp.data(), etaV.data(), etaVProp.data(),
        eta.data(), etaProp.data(), prob.data(), probProp.data(), work.data(), offset.data(),
        Theta.data(), ThetaProp.data(), y.data(), X.data(), nullptr, n, C, p, q, pr.m.data(), pr.Pm.data(), pr.P.data(), &pr.Lmat, pr.diag,
        &ThetaWork, llFS, llNR, "PredictorCL::update1");
    return accept;
  }
};

// Poisson data and the arrays of one model object.
struct PoissonBlock {
  int n, d;
  Vec X, offset, lyf;
  std::vector<int> y;
  Vec U, I, Iwork, eta, etaProp, mu, muProp, Theta, ThetaProp, ThetaWork;
  double loglik = 0;

  PoissonBlock(int nd, const Vec& X_, const std::vector<int>& y_, const Vec& off)
      : n(static_cast<int>(y_.size())), d(nd), X(X_), offset(off), y(y_), U(d),
        I(d * (d + 1) / 2), Iwork(d * (d + 1) / 2), eta(n), etaProp(n), mu(n), muProp(n),
        Theta(d), ThetaProp(d), ThetaWork(d) {
    // log(y!) for the likelihood, for example log 6 = 1.79 for a count of 3.
    for (int i = 0; i < n; i++) lyf.push_back(std::lgamma(y[i] + 1.0));
  }
  // Sets the coefficients only and leaves eta, mu and loglik alone. The first step therefore has
  // to work from Theta, and the comparison with R holds it to that.
  void start(const Vec& theta) { Theta = theta; }
  int step(const Prior& pr) {
    int accept = -1;
    mcmc_common::update_reg_gamermanPoiss(
        &accept, &loglik, U.data(), I.data(), eta.data(), etaProp.data(), mu.data(),
        muProp.data(), Iwork.data(), offset.data(), Theta.data(), ThetaProp.data(), y.data(),
        lyf.data(), X.data(), n, d, pr.m.data(), pr.Pm.data(), pr.P.data(),
        pr.L.data(), pr.diag, ThetaWork.data(), "PredictorPoiss::update1");
    return accept;
  }
};

// R's version of the step: the proposal N(Q^{-1} b, Q^{-1}) with Q = I + P,
// b = I theta + U + P m, the reverse proposal built at theta*, and the
// decision with an exponential only when -115 <= log A < 0. ll_cl1 and
// ll_pois give (ll, U, I) for the cumulative logit with C = 1 and for Poisson.
void defineRSteps() {
  // X has one column per observation. mh_chain returns K blocks of the accept flag followed by
  // theta, the same layout the C++ side collects. chol gives the upper factor R of Q, so
  // backsolve(R, z) has variance Q^{-1}. The normal constants are left out of ldq and lprior
  // because they cancel in log A. The order of draws matters: first the normals of the proposal,
  // then at most one exponential.
  testR::eval(R"(
    mh_prop <- function(llfun, th, m, P) {
      l <- llfun(th); Q <- l$I + P
      b <- drop(l$I %*% th) + l$U + drop(P %*% m)
      list(R = chol(Q), mean = solve(Q, b), ll = l$ll)
    }
    mh_chain <- function(llfun, theta, m, P, K) {
      ldq <- function(x, pr) sum(log(diag(pr$R))) - 0.5 * sum((pr$R %*% (x - pr$mean))^2)
      lprior <- function(th) -0.5 * sum((th - m) * (P %*% (th - m)))
      out <- numeric(0)
      for (k in seq_len(K)) {
        f <- mh_prop(llfun, theta, m, P)
        z <- rnorm(length(theta)); thp <- f$mean + backsolve(f$R, z)
        r <- mh_prop(llfun, thp, m, P)
        logA <- r$ll + lprior(thp) + ldq(theta, r) - f$ll - lprior(theta) - ldq(thp, f)
        acc <- if (logA < -115) FALSE else if (logA >= 0) TRUE else rexp(1) > -logA
        if (acc) theta <- thp
        out <- c(out, acc, theta)
      }
      out
    }
    ll_cl1 <- function(X, y, off) function(th) {
      F <- plogis(drop(crossprod(X, th)) + off)
      list(ll = sum(log(ifelse(y == 1, F, 1 - F))), U = drop(X %*% (y - F)),
           I = X %*% (F * (1 - F) * t(X)))
    }
    ll_pois <- function(X, y, off) function(th) {
      eta <- drop(crossprod(X, th)); mu <- exp(eta + off)
      list(ll = sum(eta * y - mu - lgamma(y + 1)), U = drop(X %*% (y - mu)),
           I = X %*% (mu * t(X)))
    }
  )");
}

// Two covariates (a constant and a trend) for six observations.
const Vec kX2 = {1, -1, 1, -0.5, 1, 0, 1, 0.5, 1, 1, 1, 1.5};
// A symmetric 2 x 2 precision matrix; the diagonal prior form uses only the 2 and the 1.
const Vec kPrior2 = {2, 0.5, 0.5, 1};
const Vec kMean2 = {0.2, -0.3};

}  // namespace

// ---------------------------------------------------------------------------
// Regression updates: exact random stream

TEST(UpdateRegGamerman, ChainReproducesRStepByStep) {
  defineRSteps();
  // 40 steps have to contain both an acceptance and a rejection, which is checked at the end of
  // the loop.
  const int K = 40;
  const std::vector<int> yCL = {0, 0, 1, 0, 1, 1}, yPois = {0, 1, 0, 2, 4, 3};
  const Vec offCL = {0.3, -0.2, 0.1, 0, -0.4, 0.2}, offPois = {0.1, 0.0, -0.2, 0.3, 0.0, 0.1};
  struct Case { bool poisson, diag; } cases[] = {
      {false, true}, {false, false}, {true, true}, {true, false}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.poisson ? "Poisson" : "cumlogit") +
                             (c.diag ? ", diagonal prior" : ", full prior");
    const Prior pr(kMean2, kPrior2, c.diag);
    const std::string rPrec = pr.rP();
    CumlogitBlock cl(1, 2, kX2, yCL, offCL);
    PoissonBlock po(2, kX2, yPois, offPois);
    cl.start({0, 0});
    po.start({0, 0});

    // R sets the seed and GetRNGstate brings that state to the C generator. Seeding comes after
    // the blocks are built and started, so nothing done there can shift the stream.
    testR::eval("set.seed(2024)");
    GetRNGstate();
    Vec got;
    for (int k = 0; k < K; k++) {
      const int acc = c.poisson ? po.step(pr) : cl.step(pr);
      const Vec& th = c.poisson ? po.Theta : cl.Theta;
      // Three numbers per step, the flag and two coefficients, hence 120 for the chain.
      got.push_back(acc);
      got.insert(got.end(), th.begin(), th.end());
    }
    // Has to be read before PutRNGstate gives the stream back to R. It shows where the chain left
    // the generator.
    const double u = unif_rand();
    PutRNGstate();

    const std::string llfun = std::string(c.poisson ? "ll_pois(" : "ll_cl1(") +
                              "matrix(" + rvec(kX2) + ", 2), " +
                              rvec(c.poisson ? yPois : yCL) + ", " +
                              rvec(c.poisson ? offPois : offCL) + ")";
    // R runs the whole chain again from the same seed and adds one more uniform, so ref has 121
    // values.
    const Vec ref = fromR("set.seed(2024); ref <- mh_chain(" + llfun + ", c(0, 0), " +
                          rvec(kMean2) + ", " + rPrec + ", " + std::to_string(K) +
                          "); c(ref, runif(1))");
    ASSERT_EQ(ref.size(), got.size() + 1) << name;
    expectClose(got, Vec(ref.begin(), ref.end() - 1), name);
    // Compared exactly: one draw too many or too few, even at the last decision, would give a
    // different uniform.
    EXPECT_EQ(u, ref.back()) << name << ": stream position after the chain";

    int accepted = 0;
    // The flag of step k sits at 3k, ahead of its two coefficients.
    for (int k = 0; k < K; k++) accepted += got[3 * k] == 1;
    EXPECT_GT(accepted, 0) << name;
    EXPECT_LT(accepted, K) << name << ": no rejection exercised";

    // The log-likelihood held on return belongs to the coefficients held.
    const Vec llRef = fromR("(" + llfun + ")(" + rvec(c.poisson ? po.Theta : cl.Theta) + ")$ll");
    // After a rejection this must still be the value at the old coefficients, not the one computed
    // for the proposal.
    EXPECT_NEAR(c.poisson ? po.loglik : cl.loglik, llRef[0], 1e-10) << name;
  }
}

// With a constant likelihood and the prior as proposal, the prior and proposal terms of log A
// cancel, so log A is 0 apart from rounding. A value a hair below zero costs an exponential draw
// but is still accepted with probability practically 1.
TEST(UpdateRegGamerman, FlatLikelihoodProposesFromPriorAndAlwaysAccepts) {
  // Zero covariates: U = 0 and I = 0, so the proposal is the prior itself.
  const Vec X0(12, 0.0);
  const std::vector<int> y = {0, 1, 1, 0, 1, 0};
  const Vec off(6, 0.1);
  for (bool poisson : {false, true}) {
    for (bool diag : {true, false}) {
      const Prior pr(kMean2, kPrior2, diag);
      CumlogitBlock cl(1, 2, X0, y, off);
      PoissonBlock po(2, X0, y, off);
      cl.start({1, -1});
      po.start({1, -1});
      testR::eval("set.seed(77)");
      GetRNGstate();
      Vec first;
      int accepted = 0;
      const int K = 300;
      for (int k = 0; k < K; k++) {
        accepted += poisson ? po.step(pr) : cl.step(pr);
        // Only the first proposal is compared with R, as it is made before any decision can draw
        // an exponential.
        if (k == 0) first = poisson ? po.Theta : cl.Theta;
      }
      PutRNGstate();
      EXPECT_EQ(accepted, K) << (poisson ? "Poisson" : "cumlogit") << " diag=" << diag;
      // theta* = m + L'^{-1} z with the first two normals of the stream.
      const Vec ref = fromR("set.seed(77); z <- rnorm(2); " + rvec(kMean2) +
                            " + backsolve(chol(" + pr.rP() + "), z)");
      expectClose(first, ref, "first proposal");
    }
  }
}

TEST(UpdateRegGamerman, ProposalWithInfiniteLogLikelihoodIsRejected) {
  // A tight prior far away sends the proposal to eta ~ 1000, where the
  // observed category (cumlogit) or the count (Poisson) has probability 0.
  const Prior pr({1000}, {1e6}, true);
  // The prior standard deviation is 0.001. The information at theta = 0, which is 0.25 for the
  // logit and 1 for Poisson, is negligible next to 1e6, so the proposal lands close to 1000.
  const Vec X1 = {1}, off = {0};
  const std::vector<int> y = {0};
  for (bool poisson : {false, true}) {
    CumlogitBlock cl(1, 1, X1, y, off);
    PoissonBlock po(1, X1, y, off);
    cl.start({0});
    po.start({0});
    if (poisson) {  // current eta and mu as a previous step left them
      po.eta = {0};
      po.mu = {1};
      // The log-likelihood at theta = 0 with y = 0: 0*0 - exp(0) - log 0! = -1.
      po.loglik = -1;
    }
    // A copy of the whole block, taken after start, to compare the state with after the rejected
    // step.
    const CumlogitBlock clBefore = cl;
    testR::eval("set.seed(5)");
    GetRNGstate();
    const int acc = poisson ? po.step(pr) : cl.step(pr);
    const double u = unif_rand();
    PutRNGstate();
    EXPECT_EQ(acc, 0);
    // Guards the premise of the test: a proposal near the current value would make the other
    // checks meaningless.
    EXPECT_GT(poisson ? po.ThetaProp[0] : cl.ThetaProp[0], 900) << "proposal not far away";
    if (poisson) {
      EXPECT_EQ(po.Theta, Vec{0});
      EXPECT_EQ(po.eta, Vec{0});
      EXPECT_EQ(po.mu, Vec{1});
      EXPECT_EQ(po.loglik, -1);
    } else {
      EXPECT_EQ(cl.Theta, clBefore.Theta);
      EXPECT_EQ(cl.etaX, clBefore.etaX);
      EXPECT_EQ(cl.etaV, clBefore.etaV);
      EXPECT_EQ(cl.eta, clBefore.eta);
      expectClose(cl.prob, clBefore.prob, "prob", 1e-15);
      // At theta = 0 both categories have probability 0.5.
      EXPECT_DOUBLE_EQ(cl.loglik, std::log(0.5));
    }
    // Only the normal was drawn: no exponential for the decision.
    EXPECT_EQ(u, nextUniformR("set.seed(5); rnorm(1)"));
  }
}

TEST(UpdateRegGamerman, InfiniteLogLikelihoodAtCurrentValueStopsTheRun) {
  const Prior pr({0}, {1}, true);
  const Vec X1 = {1}, off = {0};
  const std::vector<int> y = {0};
  struct Case { bool poisson; const char* message; } cases[] = {
      {false, "File PredictorCL::update1: Trap in update_reg_gamermanCL. Infinite "
              "log-likelihood encountered.\n\n"},
      {true, "File PredictorPoiss::update1: Trap in update_reg_gamermanPoiss. Infinite "
             "log-likelihood encountered.\n\n"}};
  for (const auto& c : cases) {
    CumlogitBlock cl(1, 1, X1, y, off);
    PoissonBlock po(1, X1, y, off);
    // Both starts stand outside the try block; only the step is expected to throw.
    cl.start({1000});  // P(Y = 0) = 0
    po.start({1000});  // expected count +Inf
    testR::eval("set.seed(9)");
    GetRNGstate();
    int flag = 0;
    try {
      c.poisson ? po.step(pr) : cl.step(pr);
    } catch (const returnR& e) {
      flag = e.errflag();
    }
    // Equal to the first uniform after seeding, so the step has to stop before it draws a
    // proposal.
    const double u = unif_rand();
    PutRNGstate();
    EXPECT_EQ(flag, 1);
    // The message carries the caller name that step passes as its last argument, so each block has
    // its own text.
    EXPECT_STREQ(LastError::message(), c.message);
    EXPECT_EQ(c.poisson ? po.Theta[0] : cl.Theta[0], 1000);
    EXPECT_EQ(u, nextUniformR("set.seed(9)"));
  }
}

namespace {
// Carries the arguments into the captureStdout callback and the error flag back out, since the
// callback receives only a void pointer.
struct PoissonCall {
  PoissonBlock* block;
  const Prior* prior;
  int flag = 0;
};
}  // namespace

TEST(UpdateRegGamerman, ProposalPrecisionBeyondRepairStopsTheRun) {
  // A negative prior precision that ten diagonal repairs of 0.01 cannot mend.
  const Prior pr({0}, {-5}, true);
  // The information at theta = 0.5 is about 0.24 for the logit and exp(0.5) = 1.65 for Poisson.
  // With ten times 0.01 added, the precision is still about -4.67 and -3.25.
  const Vec X1 = {1}, off = {0};
  const std::vector<int> y = {1};

  CumlogitBlock cl(1, 1, X1, y, off);
  cl.start({0.5});
  GetRNGstate();
  int flag = 0;
  try {
    cl.step(pr);
  } catch (const returnR& e) {
    flag = e.errflag();
  }
  PutRNGstate();
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(LastError::message(),
               "File PredictorCL::update1: Trap in update_reg_gamermanCL. Not possible to make "
               "the proposal variance matrix positive definite.\n\n");
  EXPECT_EQ(cl.Theta, Vec{0.5});

  // Poisson also prints the log-likelihood and the coefficients.
  PoissonBlock po(1, X1, y, off);
  po.start({0.5});
  PoissonCall call{&po, &pr};
  // The lambda captures nothing and gets its data through the pointer. The exception is caught
  // inside it, so that it does not pass through captureStdout.
  const std::string out = testR::captureStdout(
      [](void* data) {
        PoissonCall* c = static_cast<PoissonCall*>(data);
        try {
          c->block->step(*c->prior);
        } catch (const returnR& e) {
          c->flag = e.errflag();
        }
      },
      &call);
  EXPECT_EQ(call.flag, 1);
  EXPECT_STREQ(LastError::message(),
               "File PredictorPoiss::update1: Trap in update_reg_gamermanPoiss. Not possible to "
               "make the proposal variance matrix positive definite.\n\n");
  char expected[100];
  // With y = 1 and theta = 0.5 the log-likelihood is 0.5 - exp(0.5) - log 1!, about -1.149. The
  // formats must match the printed ones character for character.
  std::snprintf(expected, sizeof expected, "\nLog-likelihood = %g  \nTheta = %5.5g\n",
                0.5 - std::exp(0.5), 0.5);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(po.Theta, Vec{0.5});
}

// A log-likelihood with score -theta and information 1 at every point, and a
// chosen value at the proposal. With P = 0, m = 0 and theta = 0 both
// proposals are N(0, 1), the prior terms vanish and every other term of log A
// is exact, so log A = llProp + z^2/2 in floating point, where z = theta*.
namespace {
// The likelihood function type has no argument for extra data, so the target is passed through
// this variable. It has to be set before the step.
double gTargetLogA;
// Stands in for both likelihood functions of the step. It ignores the data and the predictor
// arrays, so a block needs only Theta set before it is used.
void llFixedLogA(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, double*, double*,
                 double*, double*, double*, int* anyZero, const double*, const double* Theta,
                 const int*, const double*, const double*, const int&, const int&,
                 const int&, const int&, const int& updateEta, const int&) {
  *anyZero = 0;
  U->aP()[0] = -Theta[0];
  I->aP()[0] = 1;
  if (updateEta == llSource::fromProb) {  // the current value theta = 0
    *ll = 0;
    return;
  }
  // v + h may miss the target by a rounding error. The loop moves v by one representable number at
  // a time, down if the sum is too large and up otherwise, for at most 8 moves. For a target of
  // -0.5 and z = 1, h = 0.5 and v = -1 fits at once.
  const double h = 0.5 * (Theta[0] * Theta[0]);
  double v = gTargetLogA - h;
  for (int k = 0; k < 8 && v + h != gTargetLogA; k++)
    v = std::nextafter(v, v + h > gTargetLogA ? R_NegInf : R_PosInf);
  *ll = v;
}
}  // namespace

// The cases lie on and around both limits: just below -115 rejects without a draw, -115 itself
// still draws, and 0 already accepts without one.
TEST(UpdateRegGamerman, AcceptanceDecisionAndItsDraw) {
  const Prior pr({0}, {0}, true);
  const Vec X1 = {1}, off = {0};
  const std::vector<int> y = {1};
  // draw: whether an exponential decides; the accept flag then is E > -log A.
  struct Case { double logA; bool draw; bool acceptWithoutDraw; } cases[] = {
      {-115.0001, false, false}, {-115.0, true, false}, {-0.5, true, false},
      {0.0, false, true}, {3.0, false, true}};
  for (const auto& c : cases) {
    gTargetLogA = c.logA;
    CumlogitBlock cl(1, 1, X1, y, off);
    // start is not called, because llFixedLogA reads none of the arrays it would fill.
    cl.Theta = {0};
    testR::eval("set.seed(31)");
    GetRNGstate();
    const int acc = cl.step(pr, llFixedLogA, llFixedLogA);
    const double u = unif_rand();
    PutRNGstate();
    // NA takes the place of the exponential when none is due, so the uniform stays at position 2
    // and R's stream moves on only by the draws expected.
    const Vec ref = fromR("set.seed(31); z <- rnorm(1); e <- " +
                          std::string(c.draw ? "rexp(1)" : "NA") + "; c(z, e, runif(1))");
    // Then h is below 12.5, and even for -115.0001 the value v stays above -128, where doubles are
    // spaced as they are at the target.
    ASSERT_LT(std::fabs(ref[0]), 5.0) << "the exact construction needs |z| < 5";
    // The proposal is N(0, 1), so theta* is the normal draw itself.
    EXPECT_DOUBLE_EQ(cl.ThetaProp[0], ref[0]) << "logA=" << c.logA;
    EXPECT_EQ(u, ref[2]) << "logA=" << c.logA << ": random numbers used";
    const bool expected = c.draw ? ref[1] > -c.logA : c.acceptWithoutDraw;
    EXPECT_EQ(acc, expected ? 1 : 0) << "logA=" << c.logA;
    // An accepted proposal is copied to Theta; a rejected one leaves the starting value 0.
    EXPECT_EQ(cl.Theta[0], expected ? cl.ThetaProp[0] : 0.0);
  }
}

// ---------------------------------------------------------------------------
// Regression updates as MCMC kernels: one coefficient against its exact
// posterior by numerical integration in R.

TEST(UpdateRegGamerman, LongChainHasExactPosteriorMoments) {
  const Vec x = {-1.5, -1, -0.5, 0, 0.5, 1, 1.5, 2};
  const std::vector<int> yCL = {0, 0, 1, 0, 2, 1, 2, 2}, yPois = {0, 1, 0, 2, 1, 3, 2, 5};
  const Vec offPois = {0.2, 0.2, 0.2, 0.2, -0.1, -0.1, -0.1, -0.1};
  // Cumulative logit with C = 2 and fixed intercepts (1, -1) as offsets; the
  // ninth observation sits in a floored cell (offset 200, category 2): it adds
  // nothing to the likelihood but makes every evaluation use the observed
  // information.
  Vec xCL = x, offCL;
  std::vector<int> yCL9 = yCL;
  // One pair (1, -1) per observation, 16 values in all, in the layout of C offsets per
  // observation.
  for (size_t i = 0; i < x.size(); i++) offCL.insert(offCL.end(), {1.0, -1.0});
  xCL.push_back(1);
  yCL9.push_back(2);
  Vec offCL9 = offCL;
  // With both predictors near 200 the probability of category 2 is 1 to machine precision, and its
  // logarithm is 0.
  offCL9.insert(offCL9.end(), {200.0, 200.0});

  const std::string rx = rvec(x);
  // P(Y >= 1) = F0 and P(Y >= 2) = F1, so the middle category has probability F0 - F1. Only the
  // eight ordinary observations enter, and the same density serves the case with the ninth one.
  const std::string lpostCL =
      "function(t) { F0 <- plogis(t * " + rx + " + 1); F1 <- plogis(t * " + rx +
      " - 1); y <- " + rvec(yCL) +
      "; sum(log(ifelse(y == 0, 1 - F0, ifelse(y == 1, F0 - F1, F1)))) + "
      "dnorm(t, 0.5, 2, log = TRUE) }";
  // Terms free of t, such as log y!, are left out; they cancel when the density is normalised.
  const std::string lpostPois = "function(t) { eta <- t * " + rx + "; y <- " + rvec(yPois) +
                                "; sum(eta * y - exp(eta + " + rvec(offPois) +
                                ")) + dnorm(t, 0.5, 2, log = TRUE) }";
  struct Case { const char* name; int model; bool diag; } cases[] = {
      {"cumlogit, diagonal prior", 0, true},
      {"cumlogit, full prior", 0, false},
      {"cumlogit, observed information", 1, true},
      {"Poisson, diagonal prior", 2, true},
      {"Poisson, full prior", 2, false}};
  // The 50000 kept draws form 50 batches of 1000.
  const int burn = 500, M = 50000, nBatch = 50;
  for (const auto& c : cases) {
    // Precision 0.25 is a standard deviation of 2, matching dnorm(t, 0.5, 2) in the R densities.
    // In one dimension the diagonal and the full form are the same prior, so both have to reach
    // the same moments through their own code path.
    const Prior pr({0.5}, {0.25}, c.diag);
    CumlogitBlock cl8(2, 1, x, yCL, offCL), cl9(2, 1, xCL, yCL9, offCL9);
    PoissonBlock po(1, x, yPois, offPois);
    // In the Poisson cases this refers to cl9, which is then started but not stepped.
    CumlogitBlock& cl = c.model == 0 ? cl8 : cl9;
    cl.start({0});
    po.start({0});
    testR::eval("set.seed(606)");
    GetRNGstate();
    Vec draws;
    int accepted = 0;
    for (int k = 0; k < burn + M; k++) {
      const int acc = c.model == 2 ? po.step(pr) : cl.step(pr);
      if (k >= burn) {
        accepted += acc;
        draws.push_back(c.model == 2 ? po.Theta[0] : cl.Theta[0]);
      }
    }
    PutRNGstate();
    const ChainMoments mc = batchMoments(draws, nBatch);
    // The maximum md is subtracted before exp to keep the integrand away from underflow, and it
    // cancels in the ratios. sapply is needed because integrate passes a vector of points while lp
    // sums over the data for a single t.
    const Vec exact = fromR(
        "local({ lp <- " + std::string(c.model == 2 ? lpostPois : lpostCL) +
        "; md <- optimize(lp, c(-5, 5), maximum = TRUE)$objective;"
        " f <- function(t) exp(sapply(t, lp) - md);"
        " Z <- integrate(f, -8, 8, rel.tol = 1e-12)$value;"
        " m1 <- integrate(function(t) t * f(t), -8, 8, rel.tol = 1e-12)$value / Z;"
        " m2 <- integrate(function(t) (t - m1)^2 * f(t), -8, 8, rel.tol = 1e-12)$value / Z;"
        " c(m1, m2) })");
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_GT(accepted, M / 2) << c.name;
    // The limit of four Monte Carlo standard errors is wide, and the fixed seed makes the outcome
    // repeatable.
    EXPECT_NEAR(mc.mean, exact[0], 4 * mc.seMean) << c.name << ": posterior mean";
    EXPECT_NEAR(mc.var, exact[1], 4 * mc.seVar) << c.name << ": posterior variance";
  }
}

// ---------------------------------------------------------------------------
// Gibbs steps for normal vectors

TEST(UpdateNormMean1, DrawMatchesCanonicalFormInR) {
  // D: precision of one vector (packed); P: prior precision (diagonal values
  // or packed). N = 0 must not read bMean (NaN here).
  struct Case { int dim, N; bool diag; Vec bMean, Dfull, Pfull, Pm; } cases[] = {
      {1, 4, true, {0.7}, {2.5}, {0.5}, {0.1}},
      {2, 5, true, {0.3, -1.2}, {2, 0.6, 0.6, 1}, {0.5, 0, 0, 2}, {0.2, -0.4}},
      {3, 7, false, {1, 0, -1}, {3, 1, 0.5, 1, 2, 0.3, 0.5, 0.3, 1.5},
       {1, 0.2, 0, 0.2, 1, 0.1, 0, 0.1, 0.5}, {0.3, 0, -0.2}},
      {2, 0, false, {NAN, NAN}, {2, 0.6, 0.6, 1}, {1.5, -0.5, -0.5, 1}, {1, 2}}};
  // The draw is Q^{-1} b + R^{-1} z with Q = P + N D, b = Pm + N D bMean and R'R = Q. In the first
  // case Q = 0.5 + 4*2.5 = 10.5 and b = 0.1 + 4*2.5*0.7 = 7.1, so the draw is 0.676 + z /
  // sqrt(10.5).
  for (const auto& c : cases) {
    const int d = c.dim;
    Vec P;
    if (c.diag) {
      for (int j = 0; j < d; j++) P.push_back(c.Pfull[j + j * d]);
    } else {
      P = packed(c.Pfull, d);
    }
    const Vec D = packed(c.Dfull, d);
    MatrixLT<double> Q(d);
    MatrixRect<double> z(d, 1), rhs(d, 1);
    // The filler would make an element that was not written fail the comparison.
    Vec mean(d, -99);
    testR::eval("set.seed(13)");
    GetRNGstate();
    mcmc_common::update_norm_mean1(mean.data(), &Q, &z, &rhs, c.bMean.data(), D.data(),
                                   c.Pm.data(), P.data(), c.diag, c.N, d, "test");
    PutRNGstate();
    const std::string sd = std::to_string(d);
    // For N = 0 the data term is left out of the R code altogether; multiplying by 0 would not do,
    // since 0 * NaN is NaN.
    const std::string dataPart =
        c.N > 0 ? "Q <- Q + " + std::to_string(c.N) + " * Dm; b <- b + " +
                      std::to_string(c.N) + " * drop(Dm %*% " + rvec(c.bMean) + ");"
                : "";
    const Vec ref = fromR("set.seed(13); Dm <- matrix(" + rvec(c.Dfull) + ", " + sd +
                          "); Q <- matrix(" + rvec(c.Pfull) + ", " + sd + "); b <- " +
                          rvec(c.Pm) + "; " + dataPart +
                          " z <- rnorm(" + sd + "); solve(Q, b) + backsolve(chol(Q), z)");
    expectClose(mean, ref, "dim=" + sd + " N=" + std::to_string(c.N));
  }
}

TEST(UpdateNormMean1, PrecisionNotPositiveDefiniteIsReportedAndMeanKept) {
  // N = 0 with a zero or an indefinite prior precision.
  struct Case { int dim; Vec P; } cases[] = {{1, {0}}, {2, {1, 2, 1}}};
  // With N = 0 the precision is P alone: 0 in the first case, and in the second the matrix with
  // rows (1, 2) and (2, 1), whose determinant is -3.
  for (const auto& c : cases) {
    const int d = c.dim;
    MatrixLT<double> Q(d);
    MatrixRect<double> z(d, 1), rhs(d, 1);
    const Vec D(d * (d + 1) / 2, 1.0), bMean(d, 0.0), Pm(d, 0.0);
    // A marker value: the routine has to detect the failure before it writes to mean.
    Vec mean(d, 4.25);
    int flag = 0;
    GetRNGstate();
    try {
      mcmc_common::update_norm_mean1(mean.data(), &Q, &z, &rhs, bMean.data(), D.data(),
                                     Pm.data(), c.P.data(), false, 0, d,
                                     "mcmc_Random::updateMeanRE1");
    } catch (const returnR& e) {
      flag = e.errflag();
    }
    PutRNGstate();
    EXPECT_EQ(flag, 1) << "dim=" << d;
    EXPECT_STREQ(LastError::message(),
                 "File mcmc_Random::updateMeanRE1: Trap in update_norm_mean1. Variance matrix "
                 "of the full conditional is not PD.\n\n");
    EXPECT_EQ(mean, Vec(d, 4.25));
  }
}

namespace {
// R's Bartlett draw of Wishart(nu, S^{-1}) in the library's order: per column
// the chi-square first, then the normals below the diagonal.
void defineRWishart() {
  // With S = LL', W = L^{-T} A A' L^{-1} is Wishart with scale S^{-1}. The gamma draw with shape
  // (nu - j + 1)/2 and scale 2 is a chi-square with nu - j + 1 degrees of freedom. The lower
  // triangle is read column by column, which is the packed order of D. In wish_post, b has one
  // column per vector, so that mu is recycled down each column.
  testR::eval(R"(
    rwish_inv <- function(nu, S) {
      p <- nrow(S); L <- t(chol(S)); A <- matrix(0, p, p)
      for (j in 1:p) {
        A[j, j] <- sqrt(rgamma(1, (nu - j + 1) / 2, scale = 2))
        if (j < p) for (i in (j + 1):p) A[i, j] <- rnorm(1)
      }
      Li <- solve(L); W <- t(Li) %*% A %*% t(A) %*% Li
      W[lower.tri(W, diag = TRUE)]
    }
    wish_post <- function(b, mu, df, Psi) {
      dev <- b - mu
      list(nu = ncol(b) + df, S = Psi + dev %*% t(dev))
    }
  )");
}
}  // namespace

// The degrees of freedom are N + df, so 6, 7, 10 and 8.5 for the four cases. A value kept from an
// earlier call would give wrong draws in the next.
TEST(UpdateNormInvvarWishart, DrawsMatchBartlettInRWithEachCallsDegreesOfFreedom) {
  defineRWishart();
  // Successive calls on one set of work arrays, with different N.
  struct Case { int dim, N; double df; Vec PsiFull; } cases[] = {
      {1, 4, 2.0, {0.8}},
      {2, 3, 4.0, {1.5, 0.3, 0.3, 1}},
      {2, 6, 4.0, {1.5, 0.3, 0.3, 1}},
      {3, 5, 3.5, {2, 0.5, 0, 0.5, 1, -0.2, 0, -0.2, 1.2}}};
  // Seeded once for all cases. The stream runs on from call to call, so the R code is collected in
  // rCalls and evaluated in one go at the end from the same seed.
  testR::eval("set.seed(404)");
  std::string rCalls = "set.seed(404); out <- c();";
  Vec got;
  const int maxN = 6, maxDim = 3;
  // Sized for the largest N and dimension and not cleared between cases, so results must not
  // depend on what an earlier call left there.
  Vec work1(maxN * maxDim), work2(2 * maxDim * maxDim);
  for (const auto& c : cases) {
    const int d = c.dim;
    Vec b(c.N * d), mu(d);
    for (int i = 0; i < c.N * d; i++) b[i] = std::sin(1.0 + i) + 0.1 * i;
    for (int k = 0; k < d; k++) mu[k] = 0.2 * k;
    const Vec Psi = packed(c.PsiFull, d);
    MatrixLT<double> S(d);
    Vec D(d * (d + 1) / 2, -1);
    // State is fetched and returned around each call, which carries the stream over to the next
    // case.
    GetRNGstate();
    mcmc_common::update_norm_invvar_wishart(D.data(), &S, work1.data(), work2.data(), b.data(),
                                            mu.data(), &c.df, Psi.data(), c.N, d, "test");
    PutRNGstate();
    got.insert(got.end(), D.begin(), D.end());
    const std::string sd = std::to_string(d);
    rCalls += " po <- wish_post(matrix(" + rvec(b) + ", " + sd + "), " + rvec(mu) + ", " +
              rvec(&c.df, 1) + ", matrix(" + rvec(c.PsiFull) + ", " + sd +
              ")); out <- c(out, rwish_inv(po$nu, po$S));";
  }
  expectClose(got, fromR(rCalls + " out"), "Wishart draws");
}

namespace {
// R's left-truncated gamma draw, branch for branch.
void defineRTruncGamma() {
  // F is the probability below the limit. F + u(1 - F) is uniform on (F, 1), so its quantile is a
  // draw above the limit. The branches use the stream differently: the first draws nothing, the
  // second calls rgamma, the third takes one uniform.
  testR::eval(R"(
    rltrunc <- function(shape, rate, limit) {
      F <- pgamma(limit, shape, rate)
      if (F >= 0.9999999999999999) limit
      else if (F <= 1e-16) rgamma(1, shape, rate)
      else qgamma(F + runif(1) * (1 - F), shape, rate)
    }
  )");
}
}  // namespace

TEST(UpdateNormInvvarSduniform, DiagonalFromTruncatedGammaOffDiagonalUntouched) {
  defineRTruncGamma();
  const int N = 6, dim = 2;
  const Vec b = {0.5, -1, 1.2, 0.3, -0.4, 0.8, 2, -0.6, 0.1, 0.1, -1.5, 1.1};
  const Vec mu = {0.2, 0.1};
  // Lower limits that hit each branch: no truncation, inversion, limit itself.
  struct Case { Vec lower; } cases[] = {{{0, 0}}, {{0.5, 1.2}}, {{1e4, 0.9}}};
  for (const auto& c : cases) {
    // Packed order is (0,0), (1,0), (1,1). The 0.25 marks the off-diagonal element, which has to
    // survive the call.
    Vec D = {-1, 0.25, -1}, SS(dim);
    testR::eval("set.seed(88)");
    GetRNGstate();
    mcmc_common::update_norm_invvar_sduniform(D.data(), SS.data(), b.data(), mu.data(),
                                              c.lower.data(), N, dim, "test");
    PutRNGstate();
    // The shape is (N - 1)/2 = 2.5 and the rate is half the sum of squared deviations: 7.59/2 =
    // 3.795 for the first coordinate and 3.23/2 = 1.615 for the second. With the limit 1e4 the
    // first coordinate uses no random number, so the second one starts the stream.
    const Vec ref = fromR("set.seed(88); B <- matrix(" + rvec(b) + ", 2); r <- rowSums((B - " +
                          rvec(mu) + ")^2) / 2; lw <- " + rvec(c.lower) +
                          "; c(rltrunc(2.5, r[1], lw[1]), rltrunc(2.5, r[2], lw[2]))");
    EXPECT_EQ(D[1], 0.25) << "off-diagonal element written";
    expectClose({D[0], D[2]}, ref, "lower=" + rvec(c.lower));
    // Holds in all three branches, with equality when the limit itself is returned.
    EXPECT_GE(D[0], c.lower[0]);
    EXPECT_GE(D[2], c.lower[1]);
  }
}
