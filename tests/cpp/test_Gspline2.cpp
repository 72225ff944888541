// The univariate G-spline object: construction and its checks, copies,
// moments, penalty, printing and log-weight rows.
#include <gtest/gtest.h>

#include <R.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/summary_Gspline1A.h"
#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "test_Gspline2_fixture.h"

using gsTest::Args;

namespace {

// Error texts are stored with two newlines appended, so the tables below can hold the bare message
// and still compare the whole string exactly.
std::string err(const char* msg) { return std::string(msg) + "\n\n"; }

// The bound is absolute near zero and relative for large references: ref = 0 allows tol, ref = 99
// allows 100 * tol. A NaN in x fails, since the comparison is then false.
void expectNear(double x, double ref, double tol, const std::string& what) {
  EXPECT_LE(std::fabs(x - ref), tol * (1.0 + std::fabs(ref))) << what << ": " << x << " vs " << ref;
}

}  // namespace

TEST(Gspline2Build, ChecksComeInTheirOrder) {
  // every later argument bad as well: each fix uncovers the next check
  Args g(2, 2);
  // Slots are update type, lambda-move code, prior code and penalty order. Here the update type 7
  // and the prior code 3 are the bad ones.
  g.typePar = {7, 1, 3, 2};
  // Constraint code 5 is unknown, and reference 3 lies outside -2..2 for K = 2.
  g.identPar = {5, 3};
  EXPECT_EQ(g.buildError(), err("Error in Gspline2: Gspline2::Gspline2(...), unknown _prior_for_lambda"));
  g.typePar[2] = 1;
  EXPECT_EQ(g.buildError(), err("Error in Gspline2: Gspline2::Gspline2(...), incorrect _aIdent argument"));
  g.identPar[0] = 1;
  EXPECT_EQ(g.buildError(), err("Error in Gspline2: Gspline2::Gspline2(...), _aReference out of range"));
  g.identPar[1] = 2;  // = K is accepted
  EXPECT_EQ(g.buildError(), err("Error in Gspline2: Gspline2::Gspline2(...), incorrect _type_update_a argument"));
  g.typePar[0] = 3;
  EXPECT_EQ(g.buildError(), "");
}

TEST(Gspline2Build, EachBadArgumentGetsItsMessage) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // changes the Args it is handed.
    void (*spoil)(Args&);
    const char* message;
  } cases[] = {
      {"negative dim", [](Args& g) { g.dimPar[0] = -1; },
       "Error in Gspline2: Gspline2::Gspline2(...), _dim < 0"},
      {"negative K", [](Args& g) { g.dimPar[1] = -1; },
       "Error in Gspline2: Gspline2::Gspline2(...), K must be a non-negative integer of "
       "ordinary size"},
      {"reference below -K", [](Args& g) { g.identPar = {1, -3}; },
       "Error in Gspline2: Gspline2::Gspline2(...), _aReference out of range"},
      {"reference checked under _Mean_ too", [](Args& g) { g.identPar = {0, 3}; },
       "Error in Gspline2: Gspline2::Gspline2(...), _aReference out of range"},
      {"negative update type", [](Args& g) { g.typePar[0] = -1; },
       "Error in Gspline2: Gspline2::Gspline2(...), incorrect _type_update_a argument"},
      {"order 0 under _Mean_", [](Args& g) { g.typePar[3] = 0; },
       "Error in Gspline2: Gspline2::Gspline2(...), _order = 0 needs the reference constraint "
       "(_aIdent = _Reference_)"},
      {"order 0 with the block update",
       [](Args& g) {
         g.typePar[3] = 0;
         // The reference constraint satisfies the other condition on order 0, which leaves the
         // block update (type 3) as the sole reason for refusal.
         g.ident(1).type(3);
       },
       "Error in Gspline2: Gspline2::Gspline2(...), _order = 0 is not available with the block "
       "update of the log-weights"},
      {"negative order", [](Args& g) { g.typePar[3] = -1; g.ident(1); },
       "Error in GMRF: diff, order must be >= 0 & <= na-1"},
      {"order 4", [](Args& g) { g.typePar[3] = 4; },
       "Error in Gspline2_updateWeights: Gspline2::full_a_pars1(). Unimplemented _order."},
      {"K below order 3",
       [](Args& g) {
         // The whole argument set is replaced, so knots and log-weights still fit K = 2. Five
         // knots allow differences up to order 4, so differencing alone would accept order 3; the
         // refusal comes from K = 2 < 3.
         g = Args(2, 3);
       },
       "Error in Gspline2: Gspline2::Gspline2(...), K must not be below the order of the "
       "difference penalty"},
      {"K below order 2",
       [](Args& g) {
         g = Args(1, 2);
       },
       "Error in Gspline2: Gspline2::Gspline2(...), K must not be below the order of the "
       "difference penalty"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh valid arguments, so what one case spoils cannot cause the error
    // of the next.
    Args g(2, 2);
    c.spoil(g);
    EXPECT_EQ(g.buildError(), err(c.message)) << c.what;
  }
  // an order beyond the grid is refused by the penalty's differencing
  Args g(2, 2);
  // Five knots allow at most order na - 1 = 4. Order 4 in the table therefore gets past the
  // differencing and is refused as unimplemented, while order 5 already stops at the differencing.
  g.typePar[3] = 5;
  EXPECT_NE(g.buildError().find("diff"), std::string::npos) << g.buildError();
}

TEST(Gspline2Build, TwoMarginsAreRefusedAfterTheEarlierChecks) {
  Args g(2, 2);
  // Two margins with K = 2 and K = 1, so the arrays below describe grids of 5 and 3 knots.
  g.dimPar = {2, 2, 1};
  g.typePar = {0, 1, 1, 2, 1, 0};
  g.identPar = {0, 0, 0};
  // Two sigmas come first, then the 5 knots of margin 0 and the 3 knots of margin 1. The next
  // array is laid out the same way: two lambdas, then 5 + 3 log-weights.
  g.sigmaKnots = {0.3, 0.3, -1, -0.5, 0, 0.5, 1, -1, 0, 1};
  g.lambdaA = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  g.lambdaPriorPar = {1, 1, 0.005, 0.005};
  g.REInvVar = {1, 0, 1};
  EXPECT_EQ(g.buildError(), err("Error in Gspline2: Gspline2::Gspline2(...). Starting abscissae "
                                "for ARS not implemented for _dim != 1"));
  // Reference 2 would fit margin 0 but not -1..1 of margin 1, so each reference has to be held
  // against the K of its own margin. The message also shows that this check precedes the refusal
  // of two margins.
  g.identPar = {0, 0, 2};  // margin 1 has K = 1
  EXPECT_EQ(g.buildError(), err("Error in Gspline2: Gspline2::Gspline2(...), _aReference out of range"));
}

TEST(Gspline2Build, FieldsOfASmallGrid) {
  Args g(2, 2, {0.1, -200, 0.3, 0.2, -0.5}, 3.0);
  // An inverse variance of 4 means a standard deviation of 1/2, which multiplies the scaled
  // fields: sigma 0.3 becomes 0.15, the last knot 1 becomes 0.5, and the scaled inverse variance
  // is 1 / 0.15^2 = 1 / 0.0225.
  g.REInvVar = {4.0};
  Gspline2 G = g.build();
  EXPECT_EQ(G.dim(), 1);
  EXPECT_EQ(G.K()[0], 2);
  EXPECT_EQ(G.length()[0], 5);
  EXPECT_EQ(G.total_length(), 5);
  EXPECT_EQ(G.max_length(), 5);
  EXPECT_NEAR(G.log_null_w()[0], -15.424947470398, 1e-11);
  // The constant is lowered by the log of the number of knots: -13.8155 - 1.6094 = -15.4249.
  EXPECT_DOUBLE_EQ(G.log_null_w()[0], -13.815509557963773 - std::log(5.0));
  EXPECT_EQ(G.expa(0)[1], 0.0);  // -200 is below the guard
  EXPECT_TRUE(R_FINITE(G.sumexpa()[0]));
  // Four terms for five knots: the log-weight -200 contributes exactly 0, although a plain
  // exp(-200) would still be a positive double.
  EXPECT_DOUBLE_EQ(G.sumexpa()[0], std::exp(0.1) + std::exp(0.3) + std::exp(0.2) + std::exp(-0.5));
  EXPECT_DOUBLE_EQ(G.invsigma2()[0], 1 / 0.09);
  EXPECT_DOUBLE_EQ(G.sigmaScaled()[0], 0.15);
  EXPECT_DOUBLE_EQ(G.knotsScaled(0)[4], 0.5);
  EXPECT_DOUBLE_EQ(G.invsigma2Scaled()[0], 1 / 0.0225);
  // Squared knots: the first knot is -2 * 0.5 = -1.
  EXPECT_DOUBLE_EQ(G.knots2(0)[0], 1.0);
  EXPECT_EQ(G.lambda()[0], 3.0);
  EXPECT_EQ(G.lambdaPriorShape()[0], 1.0);
  EXPECT_EQ(G.lambdaPriorInvScale()[0], 0.005);
  EXPECT_EQ(G.lambdaPriorPar()[0], 1.0);
  EXPECT_EQ(G.lambdaPriorPar()[1], 0.005);
  // starting abscissae: mean of the neighbours -/+ 3 / sqrt(precision)
  double mu, tau;
  const int ia = 0;
  // ia runs from -K to K while the array starts at 0, so ia = 0 goes with element K = 2. Both must
  // name the same log-weight.
  G.full_a_pars1(&mu, &tau, &ia, G.a(0) + 2);
  // Each log-weight owns three consecutive abscissae, so those of element 2 start at 3 * 2 = 6.
  EXPECT_DOUBLE_EQ(G.abscis(0)[6], mu - 3 / std::sqrt(tau));
  EXPECT_DOUBLE_EQ(G.abscis(0)[7], mu);
  EXPECT_DOUBLE_EQ(G.abscis(0)[8], mu + 3 / std::sqrt(tau));

  Args u(2, 2);
  u.prior(2);
  u.lambdaPriorPar = {2.0};
  Gspline2 U = u.build();
  // The single parameter 2 is turned into 0.25 = 1 / 2^2 and kept in the shape slot.
  // lambdaPriorPar then reports the pair the other way round from the gamma prior above: inverse
  // scale 0 first, 0.25 second.
  EXPECT_EQ(U.lambdaPriorShape()[0], 0.25);
  EXPECT_EQ(U.lambdaPriorInvScale()[0], 0.0);
  EXPECT_EQ(U.lambdaPriorPar()[0], 0.0);
  EXPECT_EQ(U.lambdaPriorPar()[1], 0.25);

  Args f(2, 2);
  // With prior code 0 the parameters (1, 0.005) still present in the arguments are not reported;
  // both come back as 0.
  f.prior(0);
  Gspline2 F = f.build();
  EXPECT_EQ(F.lambdaPriorPar()[0], 0.0);
  EXPECT_EQ(F.lambdaPriorPar()[1], 0.0);
}

TEST(Gspline2Build, EmptyObjectPrintsTheHeaderOnly) {
  Args g(2, 2);
  g.dimPar = {0};
  Gspline2 G = g.build();
  EXPECT_EQ(G.dim(), 0);
  EXPECT_EQ(G.total_length(), 0);
  // The capture helper takes a function pointer and a void pointer, so the object travels as the
  // second argument and is cast back inside.
  const std::string out = testR::captureStdout(
      [](void* p) { static_cast<Gspline2*>(p)->print(); }, &G);
  EXPECT_EQ(out, "\nObject of class Gspline2:\n===========================\n"
                 "dim=0,  sum_n_knots=0,  max_n_knots=0\n");
  Gspline2 E;
  EXPECT_EQ(E.dim(), 0);
  EXPECT_EQ(E.aIdent(), 0);
  EXPECT_TRUE(E.equal_lambda());
}

TEST(Gspline2Build, PrintShowsEveryMargin) {
  Gspline2 G = Args(1, 1, {0.5, 0, -0.5}).build();
  const std::string out = testR::captureStdout(
      [](void* p) { static_cast<Gspline2*>(p)->print(); }, &G);
  // snprintf cuts off text that does not fit, and a cut-off expectation would fail the comparison;
  // enlarge the buffer when the printout grows. The moments and sums are taken from G itself, so
  // the test pins the layout, not those values.
  char expected[600];
  std::snprintf(expected, sizeof expected,
                "\nObject of class Gspline2:\n===========================\n"
                "dim=1,  sum_n_knots=3,  max_n_knots=3\n"
                "\nMargin 0 (K=1, n_knots=3, sigma=0.3, invsigma2=%g):\n"
                "          knots:  -0.5      0    0.5  \n"
                "    log-weights:   0.5      0   -0.5  \n"
                "\n    g-Mean=%g,  g-Var=%g\n    sum(exp(a))=%g,  log(null_w)=%g\n",
                1 / 0.09, G.gMean()[0], G.gVar()[0], G.sumexpa()[0], G.log_null_w()[0]);
  EXPECT_EQ(out, expected);
}

TEST(Gspline2Build, CopiesAreDeepAndAssignmentReplacesEverything) {
  Gspline2 A = Args(2, 2, {0.1, 0.2, 0.3, 0.4, 0.5}).build();
  Gspline2 B(A);
  B.a(0)[0] = 9.0;
  B.abscis(0)[0] = 9.0;
  EXPECT_EQ(A.a(0)[0], 0.1);
  EXPECT_NE(A.abscis(0)[0], 9.0);
  // The target differs in size (7 log-weights against 5), order and update type, so any field the
  // assignment forgot would keep a visible old value.
  Gspline2 C = Args(3, 1).type(3).build();
  C = A;
  EXPECT_EQ(C.total_length(), 5);
  EXPECT_EQ(C.a(0)[4], 0.5);
  EXPECT_EQ(C.type_update_a(), 0);
  C.a(0)[4] = -1.0;
  EXPECT_EQ(A.a(0)[4], 0.5);
  // Self-assignment: an operator that released its storage before copying would lose the
  // log-weights checked next.
  Gspline2& self = C;
  C = self;
  EXPECT_EQ(C.a(0)[4], -1.0);
  EXPECT_EQ(C.length()[0], 5);
  Gspline2 E;
  // Assigning an empty object must shrink the target as well.
  C = E;
  EXPECT_EQ(C.dim(), 0);
}

TEST(Gspline2Moments, MixtureMeanAndVarianceAsInR) {
  const std::vector<double> a = {-1.2, 0.3, 2.0, 0.7, -0.4, 0.1, -3.0};
  // The moments are read without calling gMoments, so construction itself has to fill them. The
  // variance is that of a normal mixture: sigma^2 = 0.09 plus the weighted spread of the knots
  // around the mean.
  Gspline2 G = Args(3, 2, a).build();
  double ref[2];
  testR::evalDoubles("a <- " + testR::rvec(a.data(), 7) +
                         "; mu <- 0.5 * (-3:3); w <- exp(a) / sum(exp(a)); m <- sum(w * mu); "
                         "c(m, 0.3^2 + sum(w * (mu - m)^2))",
                     ref, 2);
  expectNear(G.gMean()[0], ref[0], 1e-14, "mean");
  expectNear(G.gVar()[0], ref[1], 1e-14, "variance");
}

TEST(Gspline2Penalty, QuadraticFormOfTheDifferencesAsInR) {
  const std::vector<double> a = {-1.2, 0.3, 2.0, 0.7, -0.4, 0.1, -3.0};
  Gspline2 G = Args(3, 2, a).build();
  for (int order = 0; order <= 3; order++) {
    double ref, p;
    const int n = 7;
    const std::string x = testR::rvec(a.data(), 7);
    // Order 0 needs its own expression because R's diff rejects differences = 0. For order 1 the
    // differences are 1.5, 1.7, -1.3, -1.1, 0.5 and -3.1, their squares sum to 17.9, and the
    // penalty is -8.95.
    testR::evalDoubles(order ? "-0.5 * sum(diff(" + x + ", differences = " +
                                   std::to_string(order) + ")^2)"
                             : "-0.5 * sum(" + x + "^2)",
                       &ref, 1);
    G.penalty(&p, a.data(), &order, &n);
    expectNear(p, ref, 1e-14, "order " + std::to_string(order));
  }
  // the stored penalty is that of the initial log-weights and order 2
  double p2;
  const int two = 2, n = 7;
  G.penalty(&p2, a.data(), &two, &n);
  EXPECT_EQ(G.penalty()[0], p2);
}

TEST(Gspline2Prior, ConditionalMomentsOfEveryPositionAsInR) {
  // order 1-3; K = order (smallest grid) and K = order + 3 (every kind of position)
  for (int order = 1; order <= 3; order++)
    for (int K : {order, order + 3}) {
      const int L = 2 * K + 1;
      std::vector<double> a(L);
      testR::evalDoubles("set.seed(" + std::to_string(10 * order + K) + "); rnorm(" +
                             std::to_string(L) + ")",
                         a.data(), L);
      const double lambda = 2.5;
      Gspline2 G = Args(K, order, a, lambda).build();
      std::vector<double> ref(2 * L);
      // The prior precision matrix is Q = lambda * D'D, which gives element i the conditional mean
      // -sum(Q[i, -i] * a[-i]) / Q[i, i] and precision Q[i, i]. The 2.5 in the R text must equal
      // lambda above. The result holds L means followed by L precisions.
      testR::evalDoubles("a <- " + testR::rvec(a.data(), L) + "; L <- " + std::to_string(L) +
                             "; Q <- 2.5 * crossprod(diff(diag(L), differences = " +
                             std::to_string(order) +
                             ")); c(sapply(1:L, function(i) -sum(Q[i, -i] * a[-i]) / Q[i, i]), "
                             "diag(Q))",
                         ref.data(), 2 * L);
      // Edge knots have fewer neighbours and need their own formulas: for order 1 the precision is
      // lambda = 2.5 at either end but 2 * lambda = 5 inside.
      for (int ia = -K; ia <= K; ia++) {
        double mu, tau;
        G.full_a_pars1(&mu, &tau, &ia, G.a(0) + ia + K);
        const std::string at = "order " + std::to_string(order) + " K " + std::to_string(K) +
                               " ia " + std::to_string(ia);
        expectNear(mu, ref[ia + K], 1e-14, "mean, " + at);
        expectNear(tau, ref[L + ia + K], 1e-14, "precision, " + at);
      }
    }
}

TEST(Gspline2Prior, IndexOutsideTheGridIsRefused) {
  Gspline2 G = Args(2, 2).build();
  double mu = 7, tau = 7;
  const int ia = 3;
  // The pointer stays on the last valid element, so the index 3 > K = 2 is the sole fault. The 7
  // in mu shows that the range is checked before the output is written.
  EXPECT_THROW(G.full_a_pars1(&mu, &tau, &ia, G.a(0) + 4), returnR);
  EXPECT_STREQ(LastError::message(), "Error in Gspline2_updateWeights: Gspline2::full_a_pars1(). "
                                     "Argument ia out of the range\n\n");
  EXPECT_EQ(mu, 7);
}

TEST(Gspline2Rows, LogWeightRowFormatAndReadBack) {
  Gspline2 G = Args(1, 1, {-1.5, 0, 0.25}).build();
  // mkstemp overwrites the X characters in place, so the path must be a writable array.
  char path[] = "/tmp/morvex_gs2row_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner block closes the stream, and so flushes both rows, before the file is read.
    std::ofstream out(path);
    G.write_logweights2file(out, 3, 1);
    G.write_logweights2file(out, 6, 12);
  }
  std::ifstream in(path);
  std::string first;
  std::getline(in, first, '\n');
  EXPECT_EQ(first, "-1.500   0.000   2.500e-01   ");
  in.close();

  std::ifstream back(path);
  double x[3];
  const int n = 3;
  summary_Gspline1A::readWeightsFromFiles1(x, 1, 0, &n, back, path);
  // Both rows hold the same log-weights, and these three values survive printing with few digits
  // exactly, so exact equality is right.
  EXPECT_EQ(x[0], -1.5);
  EXPECT_EQ(x[1], 0.0);
  EXPECT_EQ(x[2], 0.25);
  back.close();
  std::remove(path);
}
