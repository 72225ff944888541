// Hyperparameter updates of G-spline random effects: the full conditional of
// a margin's scale against R, slice-sampling draws against that full
// conditional normalised with integrate(), and the mean draw against its
// conjugate normal drawn in R from the same seed.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/returnR.h"
#include "embeddedR.h"
#include "model/mcmc_RandomGspline.h"

namespace {

using Vec = std::vector<double>;
using testR::rvec;

// n is the capacity offered to R; the returned count then sets the length, so a shorter answer
// gives a shorter vector.
Vec fromR(const std::string& code, int n = 100) {
  Vec v(n);
  v.resize(testR::evalDoubles(code, v.data(), n));
  return v;
}

// tol is scaled by 1 + |ref|, so callers can ask for 1e-13 on closed forms and 1e-6 where
// numerical derivatives are the reference.
void expectClose(const Vec& got, const Vec& ref, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], ref[i], tol * (1 + std::fabs(ref[i]))) << what << " [" << i << "]";
}

// Full conditional of tau in R: log density, the mode of s = sqrt(tau) without
// cancellation, and the distribution function by integrate() on both sides of
// the mode (the density is peaked).
void defineRFullConditional() {
  // With p = (A, B, C), gsF is A log t - B^2 t + 2 C sqrt(t). Setting its derivative to 0 gives
  // B^2 s^2 - C s - A = 0 for s = sqrt(t), and gsMode picks the form of the positive root that
  // adds terms of equal sign. A = 2, B = 0, C = -1.5 gives r = 1.5, s = 4 / 3 and a mode of 1.78.
  // gsCdf subtracts the log density at the mode before exponentiating, so the integrand does not
  // exceed 1, and returns a vectorised function, as ks.test needs.
  testR::eval(R"(
    gsF <- function(t, p) p[1] * log(t) - p[2]^2 * t + 2 * p[3] * sqrt(t)
    gsMode <- function(p) {
      r <- sqrt(4 * p[1] * p[2]^2 + p[3]^2)
      s <- if (p[3] > 0) (r + p[3]) / (2 * p[2]^2) else 2 * p[1] / (r - p[3])
      s^2
    }
    gsCdf <- function(p, lower) {
      m <- gsMode(p); fm <- gsF(m, p)
      d <- function(t) exp(gsF(t, p) - fm)
      from <- max(lower, 0)
      I <- function(a, b) integrate(d, a, b, rel.tol = 1e-11, subdivisions = 1000L)$value
      if (m > from) { left <- I(from, m); total <- left + I(m, Inf) }
      else { left <- 0; total <- I(from, Inf) }
      function(q) vapply(q, function(x) {
        if (x <= from) 0
        else if (m > from && x <= m) I(from, x) / total
        else if (m > from) (left + I(m, x)) / total
        else I(from, x) / total
      }, 0)
    }
  )");
}

// One full conditional to test: the coefficients of gsF, the lower limit, and whether the sampler
// applies that limit. Targets without truncation carry lower = 0, so gsCdf can use the field in
// both cases.
struct Target {
  const char* name;
  double A, B, C, lower;
  int truncation;
};

// Gamma prior (no truncation), uniform prior with a binding limit, small
// exponent (N = 4 under the uniform prior), the whole unrestricted slice
// below the limit for most levels, a negative cross term, and B = 0.
const Target targets[] = {
    {"gamma prior", 4.5, 1.2, 0.8, 0.0, 0},
    {"uniform prior, binding limit", 3.5, 0.9, 1.5, 8.0, 1},
    {"uniform prior, N = 4", 0.5, 0.8, 0.3, 0.05, 1},
    {"uniform prior, mode below the limit", 2.0, 1.0, 0.5, 6.0, 1},
    {"negative cross term", 2.0, 1.0, -0.7, 0.0, 0},
    {"B = 0", 2.0, 0.0, -1.5, 0.0, 0},
};

// The order A, B, C, limit is the layout the sampler reads from its parameter array.
Vec parsOf(const Target& t) { return {t.A, t.B, t.C, t.lower}; }

// Passes three values because gsF and gsMode use just A, B and C; the limit goes to gsCdf as a
// separate argument.
std::string rPars(const Target& t) {
  const Vec p = parsOf(t);
  return rvec(p.data(), 3);
}

// p starts at -1, which fails the callers' check against 0.001 should R deliver no value.
double ksPvalue(const Vec& draws, const Target& t) {
  double p = -1;
  testR::evalDoubles("ks.test(" + rvec(draws.data(), static_cast<int>(draws.size())) +
                         ", gsCdf(" + rPars(t) + ", " + std::to_string(t.lower) + "))$p.value",
                     &p, 1);
  return p;
}

struct Sampled {
  Vec draws;
  int flag = 0;
};

// A chain of n kept draws, thinned by thin, and the overrelaxed move of each
// kept draw.
void runChain(const Target& t, double tau0, int n, int thin, Sampled* chain, Sampled* moved) {
  // The chain continues from tau, not from the overrelaxed value, so moved is a side branch. If
  // tau follows the target, one further valid move must follow it too, which lets both samples be
  // tested against the same distribution. The two kinds of move share one random stream.
  const Vec p = parsOf(t);
  GetRNGstate();
  try {
    double tau = tau0;
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < thin; j++)
        tau = mcmc_Random::sample_Gspline_InvVar(tau, p.data(), t.truncation, 0, 0,
                                                 "updateInvVarRE2");
      // Reached after thin updates: 2000 kept draws with thin = 5 take 10000 plain slice updates.
      chain->draws.push_back(tau);
      moved->draws.push_back(mcmc_Random::sample_Gspline_InvVar(tau, p.data(), t.truncation, 1,
                                                                0, "updateInvVarRE2"));
    }
  } catch (const returnR& e) {
    // An error in either kind of move is recorded on chain; moved.flag stays 0. Draws pushed
    // before the error remain, so callers must look at chain.flag first.
    chain->flag = e.errflag();
  }
  PutRNGstate();
}

}  // namespace

TEST(GsplineInvVar, LogDensityAndDerivativesAgainstR) {
  defineRFullConditional();
  for (const Target& t : targets) {
    const Vec p = parsOf(t);
    for (double tau : {0.3, 2.0, 11.0}) {
      // At or below the limit the log density is -Inf and has no derivatives to compare; with the
      // limit 8, tau = 11 alone is left.
      if (t.truncation && tau <= t.lower) continue;
      double f = 0, df = 0, ddf = 0, f0 = 0;
      // what = 0 fills the value and both derivatives, and the value must equal that of logdens0
      // to the last bit.
      mcmc_Random::full_Gspline_InvVar_logdens3(&tau, &f, &df, &ddf, p.data(), &t.truncation, 0);
      mcmc_Random::full_Gspline_InvVar_logdens0(&tau, &f0, p.data(), &t.truncation);
      EXPECT_EQ(f, f0) << t.name;
      const std::string at = "t <- " + std::to_string(tau) + "; p <- " + rPars(t) + "; ";
      // f differs from A log t - B^2 t + 2 C sqrt t by the constant -C^2/B^2.
      const double shift = t.B > 0 ? -t.C * t.C / (t.B * t.B) : 0;
      expectClose({f - shift}, fromR(at + "gsF(t, p)"), 1e-13, t.name);
      // ddf is minus the second derivative, hence the sign before the Hessian. The looser
      // tolerance allows for the error of numerical differentiation.
      expectClose({df, ddf},
                  fromR(at + "c(numDeriv::grad(gsF, t, p = p), -numDeriv::hessian(gsF, t, p = p))"),
                  1e-6, t.name);
      // Each what fills exactly its outputs.
      const struct {
        // The rows say that 1 fills f, 2 fills df and ddf, and 3 fills f and df. An output that is
        // not requested must keep the -7 set below.
        int what;
        bool f, df, ddf;
      } outputs[] = {{1, true, false, false}, {2, false, true, true}, {3, true, true, false}};
      for (const auto& o : outputs) {
        double g = -7, dg = -7, ddg = -7;
        mcmc_Random::full_Gspline_InvVar_logdens3(&tau, &g, &dg, &ddg, p.data(), &t.truncation,
                                                  o.what);
        EXPECT_EQ(g, o.f ? f : -7) << t.name << " what " << o.what;
        EXPECT_EQ(dg, o.df ? df : -7) << t.name << " what " << o.what;
        EXPECT_EQ(ddg, o.ddf ? ddf : -7) << t.name << " what " << o.what;
      }
    }
  }
}

TEST(GsplineInvVar, MinusInfinityAtTheLimits) {
  const double p[] = {2.0, 1.0, 0.5, 0.4};
  // In the first three cases truncation is off, so the limit 0.4 plays no part and tau fails by
  // being zero, negative or too close to zero. The last two show that the limit itself is already
  // outside the support.
  const struct {
    double tau;
    int truncation;
  } cases[] = {{0.0, 0}, {1.1379798735078682e-50, 0}, {-1.0, 0}, {0.4, 1}, {0.39, 1}};
  for (const auto& c : cases) {
    double f = 0, df = 0, ddf = 0;
    mcmc_Random::full_Gspline_InvVar_logdens3(&c.tau, &f, &df, &ddf, p, &c.truncation, 0);
    EXPECT_EQ(f, R_NegInf) << c.tau;
    EXPECT_EQ(df, R_NegInf) << c.tau;
    EXPECT_EQ(ddf, R_NegInf) << c.tau;
  }
  // Just above the limit the value must be finite, so the cut does not reach into the support.
  const double tau = 0.41;
  const int on = 1;
  double f = 0;
  mcmc_Random::full_Gspline_InvVar_logdens0(&tau, &f, p, &on);
  EXPECT_TRUE(std::isfinite(f));
}

TEST(GsplineInvVar, IncorrectWhatIsAnError) {
  const double p[] = {2.0, 1.0, 0.5, 0.4}, tau = 1;
  const int off = 0;
  // The nearest integers on either side of the valid range 0 to 3.
  for (int what : {-1, 4}) {
    double f = 0, df = 0, ddf = 0;
    EXPECT_THROW(
        mcmc_Random::full_Gspline_InvVar_logdens3(&tau, &f, &df, &ddf, p, &off, what), returnR);
    EXPECT_STREQ(LastError::message(),
                 "Error in mcmc_Random: full_Gspline_InvVar_logdens3(). Incorrect what "
                 "argument\n\n");
  }
}

// J = sqrt(4AB^2 + C^2) - C loses every digit once C^2 dwarfs 4AB^2: the mode
// came out 0 (a trap) or far off.
TEST(GsplineInvVar, ModeWithoutCancellation) {
  defineRFullConditional();
  // For A = 3, B = 1e-4, C = 1e6 the term 4AB^2 is 1.2e-7 against C^2 = 1e12. That is below double
  // precision, so the root equals C and subtracting C would leave 0. The mixed signs of C exercise
  // both forms of the root.
  const Vec cases[] = {{2.5, 1.3, 0.7}, {2.5, 1.3, -0.7}, {3.0, 1e-4, 1e4},
                       {3.0, 1e-4, 1e6}, {0.5, 2e-5, 3e3}, {2.0, 0.0, -1.5}};
  for (const Vec& p : cases) {
    const double mode = mcmc_Random::full_Gspline_InvVar_mode(p.data());
    expectClose({mode}, fromR("gsMode(" + rvec(p.data(), 3) + ")"), 1e-13,
                "mode at " + rvec(p.data(), 3));
  }
  // With B = 0 and C >= 0 the log density A log t + 2 C sqrt(t) keeps rising, so there is no mode.
  // The routine reports this as 0, which no real mode can equal because tau is positive.
  const double none[] = {2.0, 0.0, 0.0}, nonePositive[] = {2.0, 0.0, 1.0};
  EXPECT_EQ(mcmc_Random::full_Gspline_InvVar_mode(none), 0);
  EXPECT_EQ(mcmc_Random::full_Gspline_InvVar_mode(nonePositive), 0);
}

TEST(GsplineInvVar, DrawsFollowTheFullConditional) {
  defineRFullConditional();
  int seed = 610;
  for (const Target& t : targets) {
    // The seed is raised before use, so the six targets run with 611 to 616, and a given build
    // sees the same p-values on each run.
    testR::eval("set.seed(" + std::to_string(++seed) + ")");
    const double mode = fromR("gsMode(" + rPars(t) + ")")[0];
    Sampled chain, moved;
    // The start must lie strictly above the limit. For A = 2, B = 1, C = 0.5 the mode is about
    // 2.84 but the limit is 6, so the chain starts at 6 * 1.01 + 0.001 = 6.061. Keeping every
    // fifth draw weakens the dependence between draws, which the Kolmogorov-Smirnov test assumes
    // to be absent.
    runChain(t, std::max(mode, t.lower * 1.01 + 1e-3), 2000, 5, &chain, &moved);
    // Stops the test here, since after an error the samples may be incomplete or empty.
    ASSERT_EQ(chain.flag, 0) << t.name << ": " << LastError::message();
    for (const Vec* d : {&chain.draws, &moved.draws})
      for (double v : *d) ASSERT_TRUE(v > t.lower && v > 0) << t.name;
    EXPECT_GT(ksPvalue(chain.draws, t), 0.001) << t.name << ", slice sampling";
    EXPECT_GT(ksPvalue(moved.draws, t), 0.001) << t.name << ", overrelaxed move";
    int stayed = 0;
    // Counts the moves that returned exactly their starting value; fewer than a tenth of the 2000
    // may do so. A move that stayed put would pass the distribution test, as it would just repeat
    // the chain's draws.
    for (size_t i = 0; i < moved.draws.size(); i++) stayed += moved.draws[i] == chain.draws[i];
    EXPECT_LT(stayed, 200) << t.name << ": the overrelaxed move hardly moves";
  }
}

// The draw at a huge C near the mode 1e28: with the cancelling form the mode
// was 0 and the update stopped.
TEST(GsplineInvVar, LargeCrossTermUpdates) {
  const double p[] = {3.0, 1e-4, 1e6, 0.0};
  const double mode = 1e28;  // ((C + sqrt(C^2 + 4AB^2)) / (2B^2))^2 to 16 digits
  testR::eval("set.seed(5)");
  GetRNGstate();
  double tau = mode;
  int flag = 0;
  try {
    // Even steps are plain slice updates and odd steps overrelaxed ones, so both have to cope with
    // these magnitudes.
    for (int i = 0; i < 50; i++)
      tau = mcmc_Random::sample_Gspline_InvVar(tau, p, 0, i % 2, 0, "updateInvVarRE2");
  } catch (const returnR& e) {
    flag = e.errflag();
  }
  PutRNGstate();
  ASSERT_EQ(flag, 0) << LastError::message();
  // sqrt(tau) is about normal with mean C/B^2 = 1e14 and sd 1/(sqrt(2) B).
  EXPECT_LT(std::fabs(std::sqrt(tau) - 1e14), 6 * 7071.1);
}

TEST(GsplineInvVar, OverrelaxedMoveDrawsOneExponentialOnly) {
  const double p[] = {4.5, 1.2, 0.8, 0.0};
  testR::eval("set.seed(8)");
  GetRNGstate();
  const double tau1 = mcmc_Random::sample_Gspline_InvVar(3.0, p, 0, 1, 0, "updateInvVarRE2");
  // Taken before PutRNGstate, straight after the move. It equals the uniform that follows a single
  // rexp in R only if the move used that one exponential and nothing else.
  const double u = unif_rand();
  PutRNGstate();
  EXPECT_EQ(u, fromR("set.seed(8); rexp(1); runif(1)")[0]);
  EXPECT_NE(tau1, 3.0);
}

TEST(GsplineInvVar, TrapsNameTheirRoutine) {
  // A must be positive, which the first two cases break with 0 and -1; the third has B = C = 0 and
  // hence no mode. The routine name passed in must reappear in the message, so a failure can be
  // traced to the calling update.
  const struct {
    Vec pars;
    const char* routine;
    const char* message;
  } cases[] = {
      {{0.0, 1.0, 0.5, 0.0},
       "updateInvVarRE2",
       "Trap in mcmc_Random: updateInvVarRE2(). Zeta parameter for scale update <= 1. Is your "
       "sample size > 2?\n\n"},
      {{-1.0, 1.0, 0.5, 0.0}, "updateInvVarRE2Bi",
       "Trap in mcmc_Random: updateInvVarRE2Bi(). Zeta parameter for scale update <= 1. Is your "
       "sample size > 2?\n\n"},
      {{2.0, 0.0, 0.0, 0.0}, "updateInvVarRE2",
       "Trap in mcmc_Random: updateInvVarRE2(). Cannot allocate mode of the full "
       "conditional.\n\n"},
  };
  for (const auto& c : cases) {
    // The generator state is read and written back outside EXPECT_THROW, so it is restored even
    // though the sampler throws.
    GetRNGstate();
    EXPECT_THROW(mcmc_Random::sample_Gspline_InvVar(1.0, c.pars.data(), 0, 0, 0, c.routine),
                 returnR);
    PutRNGstate();
    EXPECT_STREQ(LastError::message(), c.message);
  }
}

namespace {

// Two margins of 2K+1 = 5 and 3 knots, N = 6 clusters; the bivariate
// allocations are combined indices j0 + 5 j1, the univariate ones use margin 0
// with knot indices in -2..2.
struct GsplineFields {
  static constexpr int N = 6;
  // A margin has 2K + 1 knots, so K must stay in step with the five and three knots set in the
  // constructor.
  int K[2] = {2, 1};
  MatrixRect<double> knotM[2], knotsScaledM[2];
  // These point into knotM and knotsScaledM of this same object. A copied GsplineFields would
  // still point at the original's knots, so the tests use it in place.
  const double* knots[2];
  const double* knotsScaled[2];
  double invsigma2[2] = {4.0, 2.5}, invsigma2Scaled[2] = {9.0, 3.0};
  MatrixRect<int> allocUni, allocBi;
  MatrixRect<double> ThetaUni, ThetaBi;
  double mu[2] = {0.3, -0.4};

  GsplineFields() {
    const double k0[] = {-2, -1, 0, 1, 2}, k1[] = {-1.5, 0, 1.5};
    knotM[0] = MatrixRect<double>(1, 5, k0, 0);
    knotM[1] = MatrixRect<double>(1, 3, k1, 0);
    const double s0[] = {-1.2, -0.6, 0, 0.6, 1.2}, s1[] = {-0.9, 0, 0.9};
    knotsScaledM[0] = MatrixRect<double>(1, 5, s0, 0);
    knotsScaledM[1] = MatrixRect<double>(1, 3, s1, 0);
    // The pointers are taken after the matrices have received their values, because assigning a
    // matrix may replace its storage.
    for (int m = 0; m < 2; m++) {
      knots[m] = knotM[m].aP();
      knotsScaled[m] = knotsScaledM[m].aP();
    }
    // A combined index splits as j0 = r % 5 and j1 = r / 5: 7 gives (2, 1), 14 gives (4, 2) and 5
    // gives (0, 1).
    const int rUni[N] = {-2, 0, 1, 2, -1, 0}, rBi[N] = {0, 7, 14, 3, 9, 5};
    allocUni = MatrixRect<int>(1, N, rUni, 0);
    allocBi = MatrixRect<int>(1, N, rBi, 0);
    Vec bUni, bBi;
    // Margin 0 of the bivariate effects repeats the univariate ones; ThetaBi stores the two
    // margins of a cluster next to each other.
    for (int k = 0; k < N; k++) {
      bUni.push_back(0.5 * k - 1.1);
      bBi.insert(bBi.end(), {0.5 * k - 1.1, std::sin(2.0 + k)});
    }
    ThetaUni = MatrixRect<double>(1, N, bUni.data(), 0);
    ThetaBi = MatrixRect<double>(2, N, bBi.data(), 0);
  }
  // R code of the knot of each cluster in margin m.
  std::string rKnots(int bivariate, int m, bool scaled) const {
    const MatrixRect<double>& kn = scaled ? knotsScaledM[m] : knotM[m];
    const MatrixRect<int>& r = bivariate ? allocBi : allocUni;
    // Converts an allocation to R's 1-based position: the univariate -2 becomes 1, and the
    // combined 14 becomes 5 in margin 0 and 3 in margin 1. The double percent sign is R's modulo
    // operator, as this string does not go through printf.
    const std::string pos = !bivariate ? "r + 3" : m == 0 ? "r %% 5 + 1" : "r %/% 5 + 1";
    return "{ r <- " + rvec(r.aP(), N) + "; " + rvec(kn.aP(), kn.length()) + "[" + pos + "] }";
  }
  // Margin m is row m + 1 of the R matrix, whose columns are clusters.
  std::string rB(int bivariate, int m) const {
    return bivariate ? "matrix(" + rvec(ThetaBi.aP(), 2 * N) + ", 2)[" + std::to_string(m + 1) +
                           ", ]"
                     : rvec(ThetaUni.aP(), N);
  }
};

}  // namespace

TEST(GsplineInvVarPars, BothPriorsBothDimensionsAgainstR) {
  GsplineFields g;
  const double shapes[] = {1.5, 2.5}, rates[] = {0.7, 0.2}, limits[] = {0.01, 0.04};
  for (int bivariate : {0, 1}) {
    const int nTheta = bivariate ? 2 : 1;
    const MatrixRect<int>* alloc = bivariate ? &g.allocBi : &g.allocUni;
    const MatrixRect<double>* Theta = bivariate ? &g.ThetaBi : &g.ThetaUni;
    for (int prior : {2, 3}) {
      // Four slots per margin, (A, B, C, limit), prefilled with -99 to reveal what is not written.
      Vec pars(8, -99);
      mcmc_Random::full_Gspline_InvVar_pars(pars.data(), bivariate, alloc, g.knots, g.K,
                                            g.invsigma2, Theta, nTheta, g.N, g.mu, prior, shapes,
                                            prior == 2 ? limits : rates);
      // With h half the inverse knot variance, the squared deviations give B^2 and their product
      // with the unscaled knots gives C. A negative mean turns into "- -0.400000", which R still
      // parses as intended.
      for (int m = 0; m < nTheta; m++) {
        const std::string ms = std::to_string(m);
        const std::string dev = "(" + g.rB(bivariate, m) + " - " + std::to_string(g.mu[m]) + ")";
        const std::string S = "sum(" + dev + "^2)", X = "sum(" + dev + " * " +
                                                        g.rKnots(bivariate, m, false) + ")";
        const std::string h = "0.5 * " + std::to_string(g.invsigma2[m]);
        // A uniform prior on the standard deviation contributes tau^(-3/2), so A = 6/2 - 1.5 =
        // 1.5. A gamma prior contributes shape - 1 to A, here 3 + 1.5 - 1 = 3.5 in margin 0, and
        // its rate to B^2. The fourth slot is the limit under prior 2 and is left alone under
        // prior 3.
        const std::string ref =
            prior == 2 ? "c(6/2 - 1.5, sqrt(" + h + " * " + S + "), " + h + " * " + X + ", " +
                             std::to_string(limits[m]) + ")"
                       : "c(6/2 + " + std::to_string(shapes[m]) + " - 1, sqrt(" + h + " * " + S +
                             " + " + std::to_string(rates[m]) + "), " + h + " * " + X + ", -99)";
        expectClose(Vec(pars.begin() + 4 * m, pars.begin() + 4 * m + 4), fromR(ref), 1e-13,
                    "prior " + std::to_string(prior) + ", bivariate " +
                        std::to_string(bivariate) + ", margin " + ms);
      }
      // In the univariate case the last four slots belong to no margin and must keep -99.
      for (int i = 4 * nTheta; i < 8; i++) EXPECT_EQ(pars[i], -99) << "beyond the margins";
    }
  }
}

TEST(GsplineInvVarPars, UnsupportedPriorsAndDimensions) {
  GsplineFields g;
  const double shapes[] = {1, 1}, rates[] = {1, 1};
  // Two kinds of refusal: a prior code other than 2 or 3, with a separate message for 1, and a
  // flag that disagrees with nTheta. The flag 0 needs nTheta = 1 and the flag 1 needs nTheta = 2.
  const struct {
    int prior, bivariate, nTheta;
    const char* message;
  } cases[] = {
      {1, 0, 1,
       "Error in mcmc_Random: full_Gspline_InvVar_pars. Not implemented for _Wishart prior.\n\n"},
      {0, 0, 1, "Error in mcmc_Random: full_Gspline_InvVar_pars. Unimplemented prior.\n\n"},
      {4, 1, 2, "Error in mcmc_Random: full_Gspline_InvVar_pars. Unimplemented prior.\n\n"},
      {2, 0, 2,
       "Error in mcmc_Random: full_Gspline_InvVar_pars. Only implemented for uni- and bivariate "
       "G-splines.\n\n"},
      {3, 1, 1,
       "Error in mcmc_Random: full_Gspline_InvVar_pars. Only implemented for uni- and bivariate "
       "G-splines.\n\n"},
  };
  for (const auto& c : cases) {
    Vec pars(8, 0);
    EXPECT_THROW(mcmc_Random::full_Gspline_InvVar_pars(pars.data(), c.bivariate, &g.allocBi,
                                                       g.knots, g.K, g.invsigma2, &g.ThetaBi,
                                                       c.nTheta, g.N, g.mu, c.prior, shapes,
                                                       rates),
                 returnR);
    EXPECT_STREQ(LastError::message(), c.message);
  }
}

TEST(GsplineMean, ResidualMeansUseTheScaledKnotOfEachCluster) {
  GsplineFields g;
  for (int bivariate : {0, 1}) {
    const int nTheta = bivariate ? 2 : 1;
    // The mean mu is not an argument here: the result is the average of effect minus scaled knot,
    // from which a new mean is then drawn.
    double rbar[2] = {-99, -99};
    mcmc_Random::gspline_residual_means(rbar, bivariate, bivariate ? &g.allocBi : &g.allocUni,
                                        g.knotsScaled, g.K, bivariate ? &g.ThetaBi : &g.ThetaUni,
                                        nTheta, g.N);
    for (int m = 0; m < nTheta; m++)
      expectClose({rbar[m]},
                  fromR("mean(" + g.rB(bivariate, m) + " - " + g.rKnots(bivariate, m, true) + ")"),
                  1e-14, "bivariate " + std::to_string(bivariate));
    if (!bivariate) {
      // One margin was requested, so the second slot must stay as it was.
      EXPECT_EQ(rbar[1], -99);
    }
  }
}

// Conjugate normal: precision N s + w, mean (N s rbar + w m) / precision, per
// margin (one normal each, in margin order) or for the pair at once.
TEST(GsplineMean, DrawsTheConjugateNormal) {
  // wm holds prior weight times prior mean. Margin 0 has precision 6 * 9 + 0.5 = 54.5 and mean (54
  // * 0.25 + 0.1) / 54.5, about 0.2495.
  const double rbar[] = {0.25, -0.6}, wm[] = {0.1, -0.05}, w[] = {0.5, 0.2};
  const double s[] = {9.0, 3.0};
  const int N = 6;
  for (int bivariate : {0, 1}) {
    const int nTheta = bivariate ? 2 : 1;
    // Work space sized by nTheta and owned by the caller; the tested routine receives pointers to
    // it.
    MatrixRect<double> rhs(1, nTheta), z(1, nTheta);
    MatrixLT<double> Q(nTheta);
    double mean[2] = {7, 7};
    testR::eval("set.seed(44)");
    GetRNGstate();
    mcmc_Random::gspline_mean_draw(mean, &rhs, &z, &Q, bivariate, rbar, s, wm, w, nTheta, N);
    PutRNGstate();
    // The precision is diagonal, so its Cholesky factor is sqrt(q), and drawing the pair at once
    // must give the same numbers as two separate normals. One reference formula therefore serves
    // both cases.
    const std::string ref =
        "set.seed(44); rbar <- c(0.25, -0.6)[1:" + std::to_string(nTheta) +
        "]; s <- c(9, 3)[1:" + std::to_string(nTheta) + "]; wm <- c(0.1, -0.05)[1:" +
        std::to_string(nTheta) + "]; w <- c(0.5, 0.2)[1:" + std::to_string(nTheta) +
        "]; q <- 6 * s + w; (6 * s * rbar + wm) / q + rnorm(length(q)) / sqrt(q)";
    expectClose(Vec(mean, mean + nTheta), fromR(ref), 1e-12,
                "bivariate " + std::to_string(bivariate));
  }
}

TEST(GsplineMean, PriorCodes) {
  // Code 0 returns false and code 1 returns true; code 2 throws, with the caller's routine name
  // placed in the message.
  EXPECT_FALSE(mcmc_Random::gspline_mean_prior(0, "updateMeanRE2"));
  EXPECT_TRUE(mcmc_Random::gspline_mean_prior(1, "updateMeanRE2"));
  for (const char* routine : {"updateMeanRE2", "updateMeanRE2Bi"}) {
    EXPECT_THROW(mcmc_Random::gspline_mean_prior(2, routine), returnR);
    EXPECT_EQ(std::string(LastError::message()),
              std::string("Error in mcmc_Random: ") + routine +
                  "(). Update is not implemented for required prior_for_REMean\n\n");
  }
}
