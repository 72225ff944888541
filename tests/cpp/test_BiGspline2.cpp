// The bivariate G-spline object: construction and its checks, penalties and
// conditional moments against their Kronecker forms written in R, moments,
// the sweep order, the smoothing draws, the allocation draws and the rows.
#include <R.h>
#include <Rmath.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "core/entryFrame.h"
#include "core/returnR.h"
#include "core/summary_BiGsplineA.h"
#include "embeddedR.h"
#include "gspline/BiGspline2.h"
#include "gspline/Random2.h"
#include "gspline/util_BiGspline2.h"

namespace {

// Constructor arguments, filled for a valid object that each test changes.
struct Args {
  std::vector<int> dimPar, typePar, identPar;
  std::vector<double> sigmaKnots, lambdaPriorPar, lambdaA, REInvVar;

  // K1, K2; update type; shared lambda; prior; order; neighbour system.
  Args(int K1 = 2, int K2 = 3, int order = 1, int system = 0, int equal = 0, int prior = 1)
      : dimPar{2, K1, K2},
        typePar{0, equal, prior, order, order, system},
        identPar{1, 0},
        lambdaPriorPar{1, 2, 0.5, 0.25},
        REInvVar{1, 0, 1} {
    // The array starts with the two standard deviations, then holds the knots of margin 1 and
    // those of margin 2, 0.5 apart and centred at 0. With the default K = (2, 3) that makes 2 + 5
    // + 7 = 14 values.
    sigmaKnots = {0.3, 0.4};
    for (int m = 0; m < 2; m++)
      for (int j = -dimPar[1 + m]; j <= dimPar[1 + m]; j++) sigmaKnots.push_back(0.5 * j);
    // The two smoothing parameters come first in lambdaA and must be in place before the
    // log-weights are added, because setLogWeights resizes the array and keeps its first two
    // entries.
    lambdaA = {2, 3};
    setLogWeights([](int i1, int i2) { return -0.1 * i1 * i1 - 0.05 * i2 * i2 + 0.02 * i1 * i2; });
  }
  int L(int m) const { return 2 * dimPar[1 + m] + 1; }
  // Fills the grid with f(i1, i2) for signed knot indices, i1 running fastest, so component c =
  // (i1 + K1) + L1 (i2 + K2) sits at lambdaA[2 + c]. The grid size is read from the current
  // dimPar: a test that changes K has to call this again afterwards, or the array keeps its former
  // length.
  void setLogWeights(const std::function<double(int, int)>& f) {
    lambdaA.resize(2 + L(0) * L(1));
    for (int i2 = -dimPar[2], c = 0; i2 <= dimPar[2]; i2++)
      for (int i1 = -dimPar[1]; i1 <= dimPar[1]; i1++, c++) lambdaA[2 + c] = f(i1, i2);
  }
  // Passes bare pointers without lengths, so the arrays must be as long as dimPar implies for
  // whatever the constructor reads before it refuses the arguments.
  BiGspline2 build() const {
    return BiGspline2(dimPar.data(), typePar.data(), sigmaKnots.data(), identPar.data(),
                      lambdaPriorPar.data(), lambdaA.data(), REInvVar.data());
  }
};

// What one construction attempt left behind. The message is copied into a string, so a later
// failure that replaces the stored error does not change an Outcome already returned.
struct Outcome {
  int flag;
  std::string message, printed;
};

// Adapts any callable to the plain function pointer and void* of testR::captureStderr: the address
// of fn travels as the data and a captureless lambda casts it back. The reference must be stripped
// from Fn because an lvalue argument deduces a reference type, and a pointer to a reference is not
// allowed.
template <class Fn>
std::string captureStderr(Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return testR::captureStderr([](void* f) { (*static_cast<F*>(f))(); }, &fn);
}

// The same adapter for the console output; fn is called before this returns, so passing the
// address of a temporary lambda is enough.
template <class Fn>
std::string captureStdout(Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return testR::captureStdout([](void* f) { (*static_cast<F*>(f))(); }, &fn);
}

// Builds the object as an entry would and reports flag, message and detail lines.
Outcome construct(const Args& args) {
  int flag = 0;
  // The capture encloses the entry frame, so the detail lines printed before the error is raised
  // are collected and the flag is already set when the capture ends. The object lives inside the
  // inner lambda and is gone by then.
  const std::string printed = captureStderr(
      [&] { flag = EntryFrame::run(EntryFrame::noRandom, [&] { BiGspline2 g = args.build(); }); });
  return {flag, LastError::message(), printed};
}

// "c(...)" of the log-weights, for R code.
std::string rA(const BiGspline2& g) { return testR::rvec(g.a(), g.total_length()); }

// R code of the prior precision matrix of the log-weights (a column-major
// L1 x L2 grid stacked by vec()).
std::string rPrecision(const BiGspline2& g) {
  // DD(L, k) is D'D for the k-th difference matrix D with L - k rows; for L = 3 and k = 1 its
  // diagonal is 1, 2, 1. Since i1 runs fastest in vec(), the factor for margin 1 is the right-hand
  // one of each Kronecker product.
  const std::string L1 = std::to_string(g.length(0)), L2 = std::to_string(g.length(1));
  char lam[80];
  std::snprintf(lam, sizeof lam, "%.17g, %.17g", g.lambda()[0], g.lambda()[1]);
  std::string code = "local({ L1 <- " + L1 + "; L2 <- " + L2 + "; lam <- c(" + lam + "); k <- " +
                     std::to_string(g.order()) +
                     "; DD <- function(L, k) crossprod(diff(diag(L), differences = k)); ";
  // The separate system adds one penalty along each margin, each with its own lambda. The
  // interaction system penalises products of first differences in both directions and uses the
  // first lambda alone.
  if (g.neighbor_system() == 0)
    code += "lam[1] * kronecker(diag(L2), DD(L1, k)) + lam[2] * kronecker(DD(L2, k), diag(L1))";
  else
    code += "lam[1] * kronecker(DD(L2, 1), DD(L1, 1))";
  return code + " })";
}

// Starts from NaN so that an R result of length 0 fails the comparison that follows instead of
// passing with a leftover number.
double rScalar(const std::string& code) {
  double v = NAN;
  testR::evalDoubles(code, &v, 1);
  return v;
}

// Also reports a result of the wrong length, together with the R code that gave it. Entries R did
// not supply stay NaN and fail in expectNear.
std::vector<double> rVector(const std::string& code, int n) {
  std::vector<double> v(n, NAN);
  EXPECT_EQ(testR::evalDoubles(code, v.data(), n), n) << code;
  return v;
}

// The tolerance is absolute near 0 and relative for large references: with tol = 1e-13 and ref =
// 99 the allowed gap is 1e-11. A NaN on either side makes the comparison false, so it counts as a
// failure.
void expectNear(double x, double ref, double tol, const std::string& what) {
  EXPECT_LE(std::fabs(x - ref), tol * (1 + std::fabs(ref))) << what << ": " << x << " vs " << ref;
}

// Penalty settings covered by the closed-form tests.
struct Setting {
  int system, order, equal;
};
// The interaction row carries order 2 and a shared lambda because the object takes these values
// for that system whatever it is given, and the tests branch on the same fields.
const Setting kSettings[] = {{0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 1, 1},
                             {0, 2, 1}, {0, 3, 1}, {1, 2, 1}};

// Standard normal log-weights on a 7 x 9 grid. K = (3, 4) is large enough for order 3, which needs
// K >= 3 in each margin.
Args randomArgs(const Setting& s) {
  Args args(3, 4, s.order, s.system, s.equal);
  // norm_rand() works on the generator state held in C. Loading it first makes the caller's
  // set.seed() count, and storing it afterwards lets the next setting continue the stream with new
  // numbers.
  GetRNGstate();
  args.setLogWeights([](int, int) { return norm_rand(); });
  PutRNGstate();
  return args;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TEST(BiGspline2Construct, EveryCheckInOrderWithItsMessageAndDetail) {
  const std::string E = "Error in BiGspline2: BiGspline2::BiGspline2(...)";
  const std::string C = "Error in BiGspline2: BiGspline2::BiGspline2() constructor";
  // One defect, or two, applied to otherwise valid arguments. The detail is the exact text
  // expected on the error stream and the message is the stored error without its closing blank
  // line.
  struct Case {
    const char* name;
    std::function<void(Args&)> change;
    std::string detail, message;
  };
  // An entry with two defects fixes the order of the checks: only the detail and message of the
  // check that comes first may appear. Moving a check in the constructor therefore fails these
  // entries even when each check still works by itself.
  const std::vector<Case> cases = {
      {"dimension", [](Args& a) { a.dimPar[0] = 1; },
       "dimPar[0]=1. Dimension should be equal to 2\n", C},
      // the dimension is checked before everything else
      {"dimension first",
       [](Args& a) {
         a.dimPar[0] = 3;
         a.typePar[2] = 7;
       },
       "dimPar[0]=3. Dimension should be equal to 2\n", C},
      {"K1", [](Args& a) { a.dimPar[1] = -1; }, "_K[0]=-1 leads to non-positive _length[0]=-1\n",
       C},
      {"K2", [](Args& a) { a.dimPar[2] = -4; }, "_K[1]=-4 leads to non-positive _length[1]=-7\n",
       C},
      {"sigma1", [](Args& a) { a.sigmaKnots[0] = 0; }, "_sigma[0]=0 is not positive\n", C},
      {"sigma2 NaN", [](Args& a) { a.sigmaKnots[1] = NAN; }, "_sigma[1]=nan is not positive\n", C},
      {"precision", [](Args& a) { a.REInvVar[2] = -1; }, "REInvVar[1,1]=-1\n",
       E + ". The inverse variance of the random effects must have a positive, finite diagonal"},
      {"system", [](Args& a) { a.typePar[5] = 3; }, "_neighbor_system=3\n",
       E + ", incorrect _neighbor_system argument"},
      {"twelve neighbours", [](Args& a) { a.typePar[5] = 2; },
       "_neighbor_system=2 (twelve_neighbors)\n",
       E + ". _neighbor_system = twelve_neighbors not implemented"},
      {"system before type",
       [](Args& a) {
         // An invalid neighbour system together with an invalid update type: the system has to be
         // the one reported.
         a.typePar[5] = -1;
         a.typePar[0] = 9;
       },
       "_neighbor_system=-1\n", E + ", incorrect _neighbor_system argument"},
      {"block update", [](Args& a) { a.typePar[0] = 3; },
       "Block update of a coefficients not implemented for multivariate G-splines\n"
       "_type_update_a=3\n",
       E + ", incorrect _type_update_a argument"},
      {"type", [](Args& a) { a.typePar[0] = -1; }, "_type_update_a=-1\n",
       E + ", incorrect _type_update_a argument"},
      {"prior", [](Args& a) { a.typePar[2] = 3; }, "_prior_for_lambda=3\n",
       E + ", unknown _prior_for_lambda"},
      {"prior before order",
       [](Args& a) {
         a.typePar[2] = 3;
         a.typePar[3] = -1;
       },
       "_prior_for_lambda=3\n", E + ", unknown _prior_for_lambda"},
      {"order 1 negative",
       [](Args& a) {
         a.typePar[3] = -1;
         a.typePar[4] = -2;
       },
       "_order[0]=-1\n", E + ", order may not be negative"},
      {"order 2 negative", [](Args& a) { a.typePar[4] = -2; }, "_order[1]=-2\n",
       E + ", order may not be negative"},
      {"orders differ", [](Args& a) { a.typePar[4] = 2; }, "_order[0]=1,  _order[1]=2\n",
       E + ". Both _order values must be the same"},
      {"order 0", [](Args& a) { a.typePar[3] = a.typePar[4] = 0; }, "_order=0\n",
       E + ". Only difference orders 1, 2 and 3 are implemented"},
      {"order 4", [](Args& a) { a.typePar[3] = a.typePar[4] = 4; }, "_order=4\n",
       E + ". Only difference orders 1, 2 and 3 are implemented"},
      {"too few knots", [](Args& a) { a.typePar[3] = a.typePar[4] = 3; }, "_K[0]=2,  _order=3\n",
       E + ". Each margin needs K >= 3 (at least 7 knots) for this penalty"},
      {"too few knots, interaction",
       [](Args& a) {
         // K2 = 0 leaves a single knot in margin 2, so the log-weights are laid out again for a 5
         // x 1 grid. The expected detail says order 2 although typePar holds 1, because the
         // interaction system sets the order itself before the knots are counted.
         a.dimPar[2] = 0;
         a.typePar[5] = 1;
         a.setLogWeights([](int, int) { return 0.0; });
       },
       "_K[1]=0,  _order=2\n",
       E + ". Each margin needs K >= 1 (at least 3 knots) for this penalty"},
      {"order before identifiability",
       [](Args& a) {
         a.typePar[4] = 2;
         a.identPar[0] = 0;
       },
       "_order[0]=1,  _order[1]=2\n", E + ". Both _order values must be the same"},
      {"Mean", [](Args& a) { a.identPar[0] = 0; }, "", E + ". _aIdent = _Mean_ not implemented"},
      {"General", [](Args& a) { a.identPar[0] = 2; }, "",
       E + ". _aIdent = _General_ not implemented"},
      {"aIdent", [](Args& a) { a.identPar[0] = 5; }, "_aIdent = 5\n",
       E + ". Incorrect _aIdent argument"},
      {"reference margin 2",
       [](Args& a) {
         // With K = (3, 1) the reference index 2 lies inside margin 1 (up to 3) but outside margin
         // 2 (up to 1), so the complaint must name margin 2. The knot array is cut to 2 + 7 + 3
         // values to match the new grid.
         a.dimPar = {2, 3, 1};
         a.identPar[1] = 2;
         a.sigmaKnots.resize(2 + 7 + 3);
         a.setLogWeights([](int, int) { return 0.0; });
       },
       "_K[1]=1,  _aReference[1]=2\n", E + ". Incorrect _aReference argument"},
      {"reference margin 1", [](Args& a) { a.identPar[1] = -3; }, "_K[0]=2,  _aReference[0]=-3\n",
       E + ". Incorrect _aReference argument"},
      {"identifiability before prior",
       [](Args& a) {
         a.identPar[0] = 0;
         a.lambdaPriorPar[0] = -1;
       },
       "", E + ". _aIdent = _Mean_ not implemented"},
      {"gamma shared",
       [](Args& a) {
         a.typePar[1] = 1;
         a.lambdaPriorPar[2] = 0;
       },
       "_lambdaPriorShape=1,  _lambdaPriorInvScale=0\n",
       E + ". Incorrect parameters for the lambda prior"},
      {"gamma margin 2", [](Args& a) { a.lambdaPriorPar[1] = 0; },
       "_lambdaPriorShape[1]=0,  _lambdaPriorInvScale[1]=0.25\n",
       E + ". Incorrect parameters for the lambda prior"},
      {"SDUnif shared",
       [](Args& a) {
         // Under this prior the first two entries of lambdaPriorPar are upper limits for a
         // standard deviation, and a shared lambda has just one limit, so the detail carries no
         // margin number.
         a.typePar[1] = 1;
         a.typePar[2] = 2;
         a.lambdaPriorPar[0] = 0;
       },
       "Upper limit for _SDUnif_ lambda prior=0\n",
       E + ". Incorrect parameters for the lambda prior"},
      {"SDUnif margin 2",
       [](Args& a) {
         a.typePar[2] = 2;
         a.lambdaPriorPar[1] = -1;
       },
       "1-th upper limit for _SDUnif_ lambda prior=-1\n",
       E + ". Incorrect parameters for the lambda prior"},
      {"prior before lambda",
       [](Args& a) {
         a.lambdaPriorPar[0] = 0;
         a.lambdaA[0] = 0;
       },
       "_lambdaPriorShape[0]=0,  _lambdaPriorInvScale[0]=0.5\n",
       E + ". Incorrect parameters for the lambda prior"},
      {"lambda shared",
       [](Args& a) {
         a.typePar[1] = 1;
         a.lambdaA[0] = 0;
       },
       "_lambda=0\n", E + ". Incorrect initial value of _lambda"},
      {"lambda margin 2", [](Args& a) { a.lambdaA[1] = -2; }, "_lambda[1]=-2\n",
       E + ". Incorrect initial value of _lambda"},
      {"lambda before log-weights",
       [](Args& a) {
         a.lambdaA[1] = -2;
         a.lambdaA[3] = 200;
       },
       "_lambda[1]=-2\n", E + ". Incorrect initial value of _lambda"},
      {"log-weights too high",
       [](Args& a) {
         // Component 1 is the pair (-1, -3), and component 14 = 4 + 5 * 2 is (2, -1). Both exceed
         // 115 and both must be listed, in component order, before the single line about the sum.
         a.lambdaA[2 + 1] = 200;
         a.lambdaA[2 + 5 * 2 + 4] = 116;
       },
       "a[-1,-3]=200\na[2,-1]=116\n_sumexpa = Infinity\n",
       E + ". Too high values of 'a' coefficients"},
      {"log-weight NaN", [](Args& a) { a.lambdaA[2 + 6] = NAN; }, "a[-1,-2]=nan\n",
       E + ". Log-weights must be finite"},
      {"log-weights all below -115",
       [](Args& a) { a.setLogWeights([](int i1, int) { return -118.0 - i1; }); }, "max(a)=-116\n",
       E + ". All log-weights are below -115, so that every weight is 0"},
      {"log-weight -Inf", [](Args& a) { a.lambdaA[2] = R_NegInf; }, "a[-2,-3]=-inf\n",
       E + ". Log-weights must be finite"},
  };
  // Each case starts from new default arguments, so a change cannot leak into the next one.
  for (const Case& c : cases) {
    Args args;
    c.change(args);
    const Outcome o = construct(args);
    EXPECT_EQ(o.flag, 1) << c.name;
    // The stored message ends with two newlines that the table leaves out.
    EXPECT_EQ(o.message, c.message + "\n\n") << c.name;
    EXPECT_EQ(o.printed, c.detail) << c.name;
  }
}

TEST(BiGspline2Construct, AcceptedSettingsAreStoredAsGiven) {
  {  // interaction system: shared lambda and order 2 whatever typePar says
    // Orders 0 and 7 would be refused in the separate system, and the flag asks for one lambda per
    // margin. The interaction system must override both and copy the first lambda, 2, over the
    // second, 3.
    Args args(2, 2, 1, 1, 0);
    args.typePar[3] = 0;
    args.typePar[4] = 7;
    const BiGspline2 g = args.build();
    EXPECT_TRUE(g.equal_lambda());
    EXPECT_EQ(g.order(), 2);
    EXPECT_EQ(g.lambda()[0], 2);
    EXPECT_EQ(g.lambda()[1], 2);
  }
  {  // gamma, one lambda per margin, and shared
    Args args;
    BiGspline2 g = args.build();
    EXPECT_EQ(g.lambdaPriorShape()[0], 1);
    EXPECT_EQ(g.lambdaPriorShape()[1], 2);
    EXPECT_EQ(g.lambdaPriorInvScale()[0], 0.5);
    EXPECT_EQ(g.lambdaPriorInvScale()[1], 0.25);
    // With a shared lambda the second margin repeats the first one's prior and value: shape 1
    // instead of 2, inverse scale 0.5 instead of 0.25, lambda 2 instead of 3.
    args.typePar[1] = 1;
    g = args.build();
    EXPECT_EQ(g.lambdaPriorShape()[1], 1);
    EXPECT_EQ(g.lambdaPriorInvScale()[1], 0.5);
    EXPECT_EQ(g.lambda()[1], 2);
  }
  {  // SDUnif with S = 2
    Args args;
    args.typePar[2] = 2;
    // For this prior the object keeps the lower limits 1/S^2 of lambda in the shape slots: S = 2
    // gives 0.25 and S = 4 gives 1/16. The inverse scales are stored as 0, and the -1 values given
    // for them raise no error.
    args.lambdaPriorPar = {2, 4, -1, -1};
    const BiGspline2 g = args.build();
    EXPECT_EQ(g.lambdaPriorShape()[0], 0.25);
    EXPECT_EQ(g.lambdaPriorShape()[1], 1.0 / 16);
    EXPECT_EQ(g.lambdaPriorInvScale()[0], 0);
  }
  {  // 3 x 3 grid, with a log-weight far below the others
    Args args(1, 1);
    // The pair (1, 0) is component 2 + 3 * 1 = 5. Its log-weight -200 is below -115, so its stored
    // exponential must be exactly 0 and not merely tiny; the largest log-weight is 0.1, at i1 = 1
    // in the other two columns.
    args.setLogWeights([](int i1, int i2) { return i1 == 1 && i2 == 0 ? -200.0 : 0.1 * i1; });
    args.REInvVar = {4, 0.3, 0.25};
    const BiGspline2 g = args.build();
    // The cut-off for negligible weights falls by the log of the number of components: -13.8155 -
    // log 9 = -13.8155 - 2.1972 = -16.0127.
    EXPECT_NEAR(g.log_null_w(), -13.815509557963773 - std::log(9.0), 1e-15);
    EXPECT_NEAR(g.log_null_w(), -16.0127, 1e-4);
    // The construction counts each component as effective, the one with weight 0 included;
    // dropping those is left to markEffective.
    EXPECT_EQ(g.k_effect(), 9);
    for (int c = 0; c < 9; c++) EXPECT_EQ(g.effect()[c], 1);
    EXPECT_EQ(g.expa()[5], 0);
    EXPECT_EQ(g.maxa(), 0.1);
    double s = 0, s1[3] = {0, 0, 0}, s2[3] = {0, 0, 0};
    // The sums over the grid are rebuilt by hand: c % 3 is the index in margin 1 and c / 3 the
    // index in margin 2.
    for (int c = 0; c < 9; c++) {
      s += g.expa()[c];
      s1[c % 3] += g.expa()[c];
      s2[c / 3] += g.expa()[c];
      EXPECT_EQ(g.expa()[c], c == 5 ? 0 : std::exp(g.a()[c]));
    }
    EXPECT_DOUBLE_EQ(g.sumexpa(), s);
    for (int j = 0; j < 3; j++) {
      EXPECT_DOUBLE_EQ(g.sumexpa_margin(0)[j], s1[j]);
      EXPECT_DOUBLE_EQ(g.sumexpa_margin(1)[j], s2[j]);
    }
    // scaled by the random-effect precisions 4 and 0.25
    EXPECT_DOUBLE_EQ(g.sigmaScaled()[0], 0.15);
    // Scaling divides by the square root of the precision: 0.3 / 2 = 0.15 in margin 1 and 0.4 /
    // 0.5 = 0.8 in margin 2. The knots follow, 0.5 / 2 = 0.25 and -0.5 / 0.5 = -1, while knots2
    // keeps the square of the unscaled knot, 0.25.
    EXPECT_DOUBLE_EQ(g.sigmaScaled()[1], 0.8);
    EXPECT_DOUBLE_EQ(g.invsigma2Scaled()[1], 1 / 0.64);
    EXPECT_DOUBLE_EQ(g.knotsScaled(0)[2], 0.25);
    EXPECT_DOUBLE_EQ(g.knotsScaled(1)[0], -1.0);
    EXPECT_DOUBLE_EQ(g.knots2(1)[0], 0.25);
  }
}

TEST(BiGspline2Construct, CopiesAndAssignmentsAreDeep) {
  const Args args;
  const BiGspline2 g = args.build();
  BiGspline2 copy(g);
  // A default object must be empty yet usable as the target of an assignment.
  BiGspline2 h;
  EXPECT_EQ(h.total_length(), 0);
  EXPECT_TRUE(h.equal_lambda());
  h = g;
  // Assigning an object to itself must keep its contents; an assignment that released its storage
  // before copying would lose them here.
  h = h;
  for (const BiGspline2* c : {&copy, &h}) {
    // The printed text compares the state as a whole, and the pointers compared below must differ,
    // since shared storage would let one object change the other.
    EXPECT_EQ(captureStdout([&] { c->print(); }), captureStdout([&] { g.print(); }));
    for (int j = 0; j < g.total_length(); j++) EXPECT_EQ(c->a()[j], g.a()[j]);
    EXPECT_NE(c->a(), g.a());
    EXPECT_NE(c->knotsScaled(0), g.knotsScaled(0));
  }
  // A copy moves on its own: rescaling it leaves the original.
  copy.rescale(0, 4.0);
  // The new precision 4 divides the unscaled knots by 2. In the original the precision is 1, so
  // there the scaled and unscaled knots coincide.
  EXPECT_EQ(copy.knotsScaled(0)[0], g.knots(0)[0] / 2);
  EXPECT_EQ(g.knotsScaled(0)[0], g.knots(0)[0]);
}

// ---------------------------------------------------------------------------
// Penalties and conditional moments against the Kronecker forms
// ---------------------------------------------------------------------------

TEST(BiGspline2Penalty, EqualsKroneckerClosedForms) {
  testR::eval("set.seed(101)");
  // The penalties are compared without lambda, as -a'Qa/2 for the Kronecker matrix Q of each
  // setting.
  for (const Setting& s : kSettings) {
    const BiGspline2 g = randomArgs(s).build();
    const std::string a = rA(g);
    const std::string what = "system " + std::to_string(s.system) + " order " +
                             std::to_string(s.order) + " equal " + std::to_string(s.equal);
    const std::string L1 = std::to_string(g.length(0)), L2 = std::to_string(g.length(1));
    const std::string head =
        "local({ a <- " + a + "; DD <- function(L, k) crossprod(diff(diag(L), differences = k)); ";
    if (s.system == 0) {
      const std::string k = std::to_string(g.order());
      const std::vector<double> ref =
          rVector(head + "c(-0.5 * sum(a * (kronecker(diag(" + L2 + "), DD(" + L1 + ", " + k +
                      ")) %*% a)), " + "-0.5 * sum(a * (kronecker(DD(" + L2 + ", " + k +
                      "), diag(" + L1 + ")) %*% a))) })",
                  2);
      // Entry 1 is the margin 2 part in either case. With a shared lambda entry 0 holds the sum of
      // both parts, which is the value the update of the one lambda needs.
      expectNear(g.penaltyValues()[1], ref[1], 1e-13, what + " [1]");
      expectNear(g.penaltyValues()[0], s.equal ? ref[0] + ref[1] : ref[0], 1e-13, what + " [0]");
    } else {
      expectNear(g.penaltyValues()[0],
                 rScalar(head + "-0.5 * sum(a * (kronecker(DD(" + L2 + ", 1), DD(" + L1 +
                         ", 1)) %*% a)) })"),
                 1e-13, what);
      EXPECT_EQ(g.penaltyValues()[1], 0);
    }
  }
}

TEST(BiGspline2Penalty, ClosedFormsOfSmallExamples) {
  {  // separate, k = 1, shared, a(i1, i2) = i1: columns give 1, 1; rows 0, 0
    // Along i1 each of the 3 columns has two differences equal to 1, so the penalty is -0.5 * 6 =
    // -3. Along i2 the differences are 0 and -0.5 * 0 gives a negative zero, which the sign test
    // below pins down.
    Args args(1, 1, 1, 0, 1);
    args.setLogWeights([](int i1, int) { return double(i1); });
    const BiGspline2 g = args.build();
    EXPECT_EQ(g.penaltyValues()[0], -3);
    EXPECT_EQ(g.penaltyValues()[1], 0);
    EXPECT_TRUE(std::signbit(g.penaltyValues()[1]));
  }
  {  // interaction, bilinear a: every block gives delta
    // The constant and the terms linear in i1 or i2 cancel in a product of differences, so each of
    // the 4 * 6 blocks of neighbouring knots contributes d^2: -0.5 * 0.49 * 24 = -5.88.
    const double d = 0.7;
    Args args(2, 3, 2, 1);
    args.setLogWeights([d](int i1, int i2) { return 0.3 + 0.2 * i1 - 0.4 * i2 + d * i1 * i2; });
    const BiGspline2 g = args.build();
    EXPECT_NEAR(g.penaltyValues()[0], -0.5 * d * d * 4 * 6, 1e-12);
  }
}

TEST(BiGspline2FullConditional, MomentsOfTheGaussianPriorEverywhere) {
  testR::eval("set.seed(202)");
  for (const Setting& s : kSettings) {
    const BiGspline2 g = randomArgs(s).build();
    const int T = g.total_length();
    // For a Gaussian with precision matrix Q, component c given the others has precision Q_cc and
    // mean -(sum over d != c of Q_cd a_d) / Q_cc. Subtracting diag(Q) * a in the R code removes
    // the component's own term.
    const std::string Q = rPrecision(g);
    const std::vector<double> prec = rVector("diag(" + Q + ")", T);
    const std::vector<double> mean = rVector(
        "local({ Q <- " + Q + "; a <- " + rA(g) + "; -(Q %*% a - diag(Q) * a) / diag(Q) })", T);
    for (int c = 0; c < T; c++) {
      // Turns the component number back into signed indices: with lengths 7 and 9, c = 10 gives (3
      // - 3, 1 - 4) = (0, -3).
      const int ia[2] = {c % g.length(0) - g.K(0), c / g.length(0) - g.K(1)};
      double mu, tau;
      // The last argument points into the object's full grid, because the neighbours are read
      // relative to it; a pointer to a lone copy of a_c would not do.
      g.full_a_parsBi(&mu, &tau, ia, g.a() + c);
      const std::string what = "system " + std::to_string(s.system) + " order " +
                               std::to_string(s.order) + " c=" + std::to_string(c);
      expectNear(tau, prec[c], 1e-14, what + " precision");
      expectNear(mu, mean[c], 1e-14, what + " mean");
    }
  }
}

TEST(BiGspline2FullConditional, ExamplesAndRangeCheck) {
  {  // interaction: interior with equal neighbours; a corner
    // The centre of the 5 x 5 grid is component 2 + 5 * 2 = 12. It holds 9 while its neighbours
    // hold 1.5, so a mean of 1.5 shows that the component's own value is left out.
    Args args(2, 2, 2, 1, 1);
    args.setLogWeights([](int i1, int i2) { return i1 == 0 && i2 == 0 ? 9.0 : 1.5; });
    const BiGspline2 g = args.build();
    double mu, tau;
    const int mid[2] = {0, 0}, corner[2] = {-2, -2};
    g.full_a_parsBi(&mu, &tau, mid, g.a() + 12);
    EXPECT_EQ(mu, 1.5);
    // Lambda is 2 and an interior knot enters two first differences in each margin, hence 2 * 2 *
    // 2 = 8. The corner enters one per margin, which leaves 2.
    EXPECT_EQ(tau, 4 * 2);
    g.full_a_parsBi(&mu, &tau, corner, g.a());
    EXPECT_EQ(tau, 2);
  }
  {  // separate, order 2, K = (2, 2), corner (-2, -2)
    Args args(2, 2, 2, 0, 0);
    const BiGspline2 g = args.build();
    const double* a = g.a();
    const int corner[2] = {-2, -2};
    double mu, tau;
    g.full_a_parsBi(&mu, &tau, corner, a);
    // A corner enters just one second difference per margin, a_0 - 2 a_1 + a_2, which gives the
    // mean 2 a_1 - a_2 with precision 1. Along margin 2 the neighbours are 5 and 10 places away.
    // The lambdas 2 and 3 then weight the two means, with total precision 5.
    const double mu1 = 2 * a[1] - a[2], mu2 = 2 * a[5] - a[10];
    EXPECT_EQ(tau, 2 + 3);
    EXPECT_NEAR(mu, (2 * mu1 + 3 * mu2) / 5, 1e-15);
    // The index 3 is beyond K1 = 2. The error has to be raised inside an entry frame, which turns
    // it into a flag and a stored message.
    const int out[2] = {3, 0};
    int flag = 0;
    const std::string printed = captureStderr([&] {
      flag = EntryFrame::run(EntryFrame::noRandom, [&] { g.full_a_parsBi(&mu, &tau, out, a); });
    });
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(printed, "K=(2, 2),  ia=(3, 0)\n");
    EXPECT_STREQ(LastError::message(),
                 "Error in BiGspline2_updateWeights: BiGspline2::full_a_parsBi(). Argument ia "
                 "out of the range\n\n");
  }
}

// Each component stores three starting points for adaptive rejection: its conditional prior mean
// and the points three prior standard deviations to either side, at places 3c, 3c + 1 and 3c + 2.
TEST(BiGspline2FullConditional, StartingAbscissaeAroundThePriorMean) {
  const BiGspline2 g = Args(2, 3, 2, 0, 0).build();
  for (int c = 0; c < g.total_length(); c++) {
    const int ia[2] = {c % 5 - 2, c / 5 - 3};
    double mu, tau;
    g.full_a_parsBi(&mu, &tau, ia, g.a() + c);
    EXPECT_EQ(g.abscis()[3 * c + 1], mu);
    EXPECT_NEAR(g.abscis()[3 * c] - mu, -3 / std::sqrt(tau), 1e-15);
    EXPECT_NEAR(g.abscis()[3 * c + 2] - mu, 3 / std::sqrt(tau), 1e-15);
  }
}

// ---------------------------------------------------------------------------
// Moments, sweep order, smoothing draws
// ---------------------------------------------------------------------------

TEST(BiGspline2Moments, MixtureMeansAndCovarianceAsInR) {
  testR::eval("set.seed(303)");
  const BiGspline2 g = randomArgs({0, 1, 0}).build();
  // The mixture's variance is the component variance plus the variance of the knots under the
  // weights. The covariance has no component term because the components are uncorrelated within
  // themselves. The repetitions by times and by each put margin 1 fastest, as in the log-weights.
  const std::string code =
      "local({ w <- exp(" + rA(g) + "); w <- w / sum(w); k1 <- " +
      testR::rvec(g.knots(0), g.length(0)) + "; k2 <- " + testR::rvec(g.knots(1), g.length(1)) +
      "; m1 <- rep(k1, times = length(k2)); m2 <- rep(k2, each = length(k1));"
      " e1 <- sum(w * m1); e2 <- sum(w * m2);"
      " c(e1, e2, 0.3^2 + sum(w * (m1 - e1)^2), sum(w * (m1 - e1) * (m2 - e2)),"
      "   0.4^2 + sum(w * (m2 - e2)^2)) })";
  const std::vector<double> ref = rVector(code, 5);
  for (int m = 0; m < 2; m++) expectNear(g.gMean()[m], ref[m], 1e-13, "mean");
  // The covariance matrix is packed as variance 1, covariance, variance 2.
  for (int j = 0; j < 3; j++) expectNear(g.gVar()[j], ref[2 + j], 1e-13, "covariance");
}

TEST(BiGspline2Sweep, ColourClassOrder) {
  struct Case {
    int K1, K2, order, system;
    std::vector<int> expected;
  };
  // The sweep groups components by (j1 mod (order + 1), j2 mod (order + 1)). For order 1 the class
  // (0, 0) is 0, 2, 6, 8, then (0, 1) is 3, 5, then (1, 0) is 1, 7, and last comes 4. Members of
  // one class are too far apart for one to appear in another's conditional prior.
  const Case cases[] = {
      {1, 1, 1, 0, {0, 2, 6, 8, 3, 5, 1, 7, 4}},
      // interaction: order 2, classes 3 apart
      {1, 1, 2, 1, {0, 3, 6, 1, 4, 7, 2, 5, 8}},
  };
  for (const Case& cs : cases) {
    const BiGspline2 g = Args(cs.K1, cs.K2, cs.order, cs.system).build();
    std::vector<int> seen;
    g.forEachInSweepOrder([&](int c, int j1, int j2) {
      EXPECT_EQ(c, j1 + g.length(0) * j2);
      seen.push_back(c);
    });
    EXPECT_EQ(seen, cs.expected);
  }
  {  // 5 x 7, order 2: every component once, classes in order
    const BiGspline2 g = Args(2, 3, 2, 0).build();
    std::vector<int> count(g.total_length(), 0), cls;
    g.forEachInSweepOrder([&](int c, int j1, int j2) {
      count[c]++;
      // Numbers the nine classes of order 2 in the order the sweep must take them. The sequence
      // may repeat a class but never step back.
      cls.push_back((j1 % 3) * 3 + j2 % 3);
    });
    for (int n : count) EXPECT_EQ(n, 1);
    for (size_t i = 1; i < cls.size(); i++) EXPECT_LE(cls[i - 1], cls[i]);
  }
}

TEST(BiGspline2Lambda, GammaAndTruncatedGammaDrawsAsInR) {
  struct Case {
    int equal, prior, order, system;
    const char* what;
  };
  const Case cases[] = {{0, 1, 1, 0, "gamma per margin"},
                        {1, 1, 2, 0, "gamma shared"},
                        {1, 1, 2, 1, "gamma interaction"},
                        {0, 2, 1, 0, "SDUnif per margin"},
                        {1, 2, 3, 0, "SDUnif shared"}};
  // Each case writes the expected draw as R code from the documented shape and rate, then seeds R
  // identically before the object's update and before the reference. Equal results also require
  // the same number and order of random numbers.
  for (const Case& cs : cases) {
    Args args(3, 3, cs.order, cs.system, cs.equal, cs.prior);
    args.setLogWeights([](int i1, int i2) { return 0.3 * std::sin(1.7 * i1 + 0.9 * i2); });
    args.lambdaPriorPar =
        cs.prior == 1 ? std::vector<double>{1, 2, 0.5, 0.25} : std::vector<double>{0.5, 0.8, 0, 0};
    BiGspline2 g = args.build();
    const double T = g.total_length(), k = g.order();
    const int n = cs.equal ? 1 : 2;
    // With one lambda per margin each of them gets half of the T components in its shape. For T =
    // 49, order 1 and prior shape 1 this gives (24.5 - 1 + 1) / 2 + 1 = 13.25.
    const double nPer = cs.equal ? T : T / 2;
    std::string ref = "c(";
    for (int m = 0; m < n; m++) {
      char buf[300];
      // The penalty is zero or negative, so subtracting it raises the rate. Under the uniform
      // prior on the standard deviation there is no prior rate, and the rate is -P alone.
      const double P = g.penaltyValues()[m];
      if (cs.prior == 1)
        std::snprintf(buf, sizeof buf, "%srgamma(1, %.17g, rate = %.17g)", m ? ", " : "",
                      (nPer - k + 1) / 2 + g.lambdaPriorShape()[m], g.lambdaPriorInvScale()[m] - P);
      else  // above the limit 1/S^2: by inversion unless (almost) no mass lies below
        std::snprintf(buf, sizeof buf,
                      "%slocal({ s <- %.17g; r <- %.17g; F <- pgamma(%.17g, s, rate = r);"
                      " if (F <= 1e-16) rgamma(1, s, rate = r) else"
                      " qgamma(F + runif(1) * (1 - F), s, rate = r) })",
                      m ? ", " : "", (nPer - k) / 2, -P, g.lambdaPriorShape()[m]);
      ref += buf;
    }
    ref += ")";
    testR::eval("set.seed(404)");
    GetRNGstate();
    g.updateLambda();
    PutRNGstate();
    testR::eval("set.seed(404)");
    const std::vector<double> expected = rVector(ref, n);
    for (int m = 0; m < n; m++) expectNear(g.lambda()[m], expected[m], 1e-14, cs.what);
    if (cs.equal) {
      EXPECT_EQ(g.lambda()[1], g.lambda()[0]) << cs.what;
    }
  }
}

TEST(BiGspline2Lambda, ShapesOfTheExamples) {
  // T = 9, k = 1, per margin, prior shape 1: shape 3.25; shared, k = 2: 5
  Args args(1, 1, 1, 0, 0);
  args.lambdaPriorPar = {1, 1, 1e300, 1e300};  // the rate is then the prior's alone
  BiGspline2 g = args.build();
  testR::eval("set.seed(5)");
  GetRNGstate();
  g.updateLambda();
  PutRNGstate();
  testR::eval("set.seed(5)");
  // The shape is (9 / 2 - 1 + 1) / 2 + 1 = 3.25. Both margins share shape and rate, so one call
  // for two draws replays them in the order margin 1, margin 2.
  std::vector<double> ref = rVector("rgamma(2, 3.25, rate = 1e300)", 2);
  expectNear(g.lambda()[0], ref[0], 1e-14, "per margin");
  expectNear(g.lambda()[1], ref[1], 1e-14, "per margin");

  Args shared(1, 1, 2, 1, 1);
  shared.lambdaPriorPar = {1, 1, 1e300, 1e300};
  g = shared.build();
  testR::eval("set.seed(5)");
  GetRNGstate();
  g.updateLambda();
  PutRNGstate();
  testR::eval("set.seed(5)");
  // A shared lambda counts all 9 components, and the interaction system has order 2: (9 - 2 + 1) /
  // 2 + 1 = 5.
  expectNear(g.lambda()[0], rScalar("rgamma(1, 5, rate = 1e300)"), 1e-14, "shared");
}

TEST(BiGspline2Lambda, NonPositiveRateIsATrap) {
  Args args(1, 1, 1, 0, 1, 2);
  args.lambdaPriorPar = {1, 1, 0, 0};
  // Equal log-weights have no differences, and this prior adds nothing to the rate, so the rate is
  // 0 and the gamma draw is undefined; the update must stop with an error.
  args.setLogWeights([](int, int) { return 0.5; });  // flat: penalty -0
  BiGspline2 g = args.build();
  const int flag = EntryFrame::run(EntryFrame::drawsRandom, [&] { g.updateLambda(); });
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(LastError::message(),
               "Trap in BiGspline2_updateLambda: BiGspline2::updateLambda(). Non-positive rate "
               "parameter\n\n");
}

// ---------------------------------------------------------------------------
// Allocations
// ---------------------------------------------------------------------------

TEST(BiGspline2Alloc, DrawsReproduceAPlainRStream) {
  Args args(1, 2);
  args.sigmaKnots[0] = 0.08;  // narrow components: points at a knot have one candidate
  args.sigmaKnots[1] = 0.06;
  // Precisions 0.25 and 4 scale the margins by 2 and by 0.5, so the scaled knots are -1, 0, 1 and
  // -0.5, -0.25, 0, 0.25, 0.5.
  args.REInvVar = {0.25, 0, 4};
  BiGspline2 g = args.build();
  // clusters at a pair of knots (scaled knots: 2 x 0.5 j1, 0.5 x 0.5 j2), and between knots
  const std::vector<double> b = {1.0 + 0.3, -0.5 - 0.2, 0.5 + 0.3,   0.125 - 0.2, -1.0 + 0.3,
                                 0.5 - 0.2, 0.0 + 0.3,  -0.25 - 0.2, 0.4 + 0.3,   0.2 - 0.2};
  const double mean[2] = {0.3, -0.2};
  const int N = 5, T = g.total_length();
  // The starting values are markers: counts that began at 7 can match the tally below only if the
  // update resets them before counting.
  std::vector<int> alloc(N, -1), counts(T, 7);
  testR::eval("set.seed(606)");
  GetRNGstate();
  util_BiGspline2::updateAllocBi(alloc.data(), counts.data(), &g, b.data(), mean, N);
  // One more uniform after the update shows how far the stream has moved. It matches the reference
  // only if a cluster with a single candidate used no random number.
  const double next = unif_rand();
  PutRNGstate();

  // The reference keeps the components whose log density lies within the cut-off of the largest
  // one, accumulates their weights relative to that maximum, and takes the first cumulative weight
  // that reaches a uniform on (0, total). It returns the five allocations, the next uniform and
  // the number of draws made.
  const std::string code =
      "local({ set.seed(606); b <- " + testR::rvec(b.data(), 2 * N) + "; a <- " + rA(g) +
      "; k1 <- " + testR::rvec(g.knotsScaled(0), 3) + "; k2 <- " +
      testR::rvec(g.knotsScaled(1), 5) + "; is <- " + testR::rvec(g.invsigma2Scaled(), 2) +
      "; lnull <- -13.815509557963773 - log(15); out <- integer(0); ndraw <- 0;"
      " for (i in 1:5) { y1 <- b[2 * i - 1] - 0.3; y2 <- b[2 * i] + 0.2;"
      "  l <- a - 0.5 * ((y1 - rep(k1, 5))^2 * is[1] + (y2 - rep(k2, each = 3))^2 * is[2]);"
      "  cand <- which(l - max(l) > lnull); cw <- cumsum(exp(l[cand] - max(l)));"
      "  j <- if (length(cand) < 2) 1 else { ndraw <- ndraw + 1;"
      "    u <- runif(1, 0, cw[length(cw)]); which(u <= cw)[1] };"
      "  out <- c(out, cand[j] - 1) }; c(out, runif(1), ndraw) })";
  const std::vector<double> ref = rVector(code, N + 2);
  for (int i = 0; i < N; i++) EXPECT_EQ(alloc[i], int(ref[i])) << "cluster " << i;
  EXPECT_EQ(next, ref[N]) << "the stream after the draws";
  EXPECT_EQ(ref[N + 1], 2) << "clusters with more than one candidate in the fixture";
  std::vector<int> expectedCounts(T, 0);
  for (int i = 0; i < N; i++) expectedCounts[alloc[i]]++;
  EXPECT_EQ(counts, expectedCounts);
}

// The draw over the whole grid, as it was before the draw left out the knots
// that cannot be candidates: the same allocations and the same random numbers.
static void allocOverWholeGrid(int* alloc, const BiGspline2& g, const double* b, const double* mean,
                        int N) {
  const int T = g.total_length(), L1 = g.length(0), L2 = g.length(1);
  const double* a = g.a();
  const double *mu1 = g.knotsScaled(0), *mu2 = g.knotsScaled(1);
  const double is1 = g.invsigma2Scaled()[0], is2 = g.invsigma2Scaled()[1];
  std::vector<double> ell(T);
  std::vector<int> cand(T);
  static const int one = 1;
  for (int i = 0; i < N; i++) {
    const double y1 = b[2 * i] - mean[0], y2 = b[2 * i + 1] - mean[1];
    double M = R_NegInf;
    for (int i2 = 0, c = 0; i2 < L2; i2++) {
      // The margin 2 part of the quadratic form is the same for a whole row of the grid and is
      // computed once for it.
      const double d2 = y2 - mu2[i2], q2 = d2 * d2 * is2;
      for (int i1 = 0; i1 < L1; i1++, c++) {
        const double d1 = y1 - mu1[i1];
        ell[c] = a[c] - 0.5 * (d1 * d1 * is1 + q2);
        if (ell[c] > M) M = ell[c];
      }
    }
    int n = 0;
    double cum = 0;
    for (int c = 0; c < T; c++)
      if (ell[c] - M > g.log_null_w()) {
        // The array changes from log densities to cumulative candidate weights in place. This
        // works because n never exceeds c and ell[c] is read before ell[n] is written.
        cum += std::exp(ell[c] - M);
        ell[n] = cum;
        cand[n++] = c;
      }
    int j = 0;
    // The sampler returns a position among the n candidates, which cand translates back to a
    // component number.
    Random::discreteSampler2(&j, ell.data(), &n, &one, &one);
    alloc[i] = cand[j];
  }
}

TEST(BiGspline2Alloc, SkippingKnotsThatCannotBeCandidatesChangesNoDraw) {
  // a 21 x 17 grid, rough log-weights (some far below the others), narrow and
  // wide components; clusters inside, at the edge and far outside the grid
  for (double sd : {0.05, 0.4}) {
    // The object is the same for both methods, and a change in either the allocations or the use
    // of the random stream shows up in the comparisons at the end of the loop.
    Args args(10, 8);
    args.sigmaKnots[0] = sd;
    args.sigmaKnots[1] = 1.5 * sd;
    // The extra 30 puts some components well past the cut-off of about 13.8 + log(357) = 19.7, so
    // candidates are missing in the middle of the grid and not just far from the cluster.
    args.setLogWeights([](int i1, int i2) {
      return -0.02 * i1 * i1 - 0.03 * i2 * i2 + std::sin(1.7 * i1 + 0.9 * i2) -
             ((i1 + 2 * i2) % 7 == 0 ? 30.0 : 0.0);
    });
    BiGspline2 g = args.build();
    const int N = 300;
    std::vector<double> b(2 * N);
    testR::eval("set.seed(77)");
    GetRNGstate();
    for (int i = 0; i < N; i++) {
      // Every tenth cluster is spread over -30 to 30, while the knots end at 5 and 4; the others
      // stay within 3 of the origin. Clusters far outside are the hard case, as their largest
      // density is itself very small.
      const double spread = i % 10 == 0 ? 60.0 : 6.0;
      b[2 * i] = spread * (unif_rand() - 0.5);
      b[2 * i + 1] = spread * (unif_rand() - 0.5);
    }
    PutRNGstate();
    const double mean[2] = {0.3, -0.2};
    std::vector<int> got(N), want(N), counts(g.total_length());
    double nextGot, nextWant;
    testR::eval("set.seed(78)");
    GetRNGstate();
    util_BiGspline2::updateAllocBi(got.data(), counts.data(), &g, b.data(), mean, N);
    nextGot = unif_rand();
    PutRNGstate();
    testR::eval("set.seed(78)");
    GetRNGstate();
    allocOverWholeGrid(want.data(), g, b.data(), mean, N);
    nextWant = unif_rand();
    PutRNGstate();
    EXPECT_EQ(got, want) << "sd " << sd;
    EXPECT_EQ(nextGot, nextWant) << "sd " << sd;
  }
}

TEST(BiGspline2Alloc, PairsAndComponentNumbers) {
  const int K[2] = {1, 2};
  // With K = (1, 2) the first margin has 3 knots, so the pair (-1, 1) is component 0 + 3 * 3 = 9
  // and (0, 0) is 1 + 3 * 2 = 7.
  const std::vector<int> pairs = {-1, -2, 1, -2, 0, 0, 1, 2, -1, 1};
  MatrixRect<int> alloc;
  util_BiGspline2::array2allocBi(&alloc, pairs.data(), K, 5);
  const std::vector<int> expected = {0, 2, 7, 14, 9};
  ASSERT_EQ(alloc.nrow(), 1);
  ASSERT_EQ(alloc.ncol(), 5);
  EXPECT_EQ(std::vector<int>(alloc.aP(), alloc.aP() + 5), expected);
  std::vector<int> back(10, 99);
  util_BiGspline2::alloc2arrayBi(back.data(), &alloc, K, 5);
  EXPECT_EQ(back, pairs);
  std::vector<int> counts(15, 0);
  // A count already present shows that the tally is added to what is there: component 2 goes from
  // 1 to 2, and the five counts sum to 5 + 1 = 6.
  counts[2] = 1;
  util_BiGspline2::alloc2mixtureNBi(counts.data(), alloc.aP(), 0, 5);
  EXPECT_EQ(counts[0] + counts[2] + counts[7] + counts[14] + counts[9], 6);
  EXPECT_EQ(counts[2], 2);

  // Without clusters the 1 x 3 matrix must become an empty one, and the conversion back must leave
  // its output untouched.
  MatrixRect<int> empty(1, 3);
  util_BiGspline2::array2allocBi(&empty, pairs.data(), K, 0);
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.nrow(), 0);
  util_BiGspline2::alloc2arrayBi(back.data(), &empty, K, 0);
  EXPECT_EQ(back, pairs);

  // out of range: refused, and the previous allocations stay
  const std::vector<int> bad = {0, 0, 2, 0};
  int flag = 0;
  const std::string printed = captureStderr([&] {
    flag = EntryFrame::run(EntryFrame::noRandom,
                           [&] { util_BiGspline2::array2allocBi(&alloc, bad.data(), K, 2); });
  });
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(printed, "K=(1, 2),  alloc[1]=(2, 0)\n");
  EXPECT_STREQ(LastError::message(),
               "Error in util_BiGspline2: array2allocBi. Allocation out of the range.\n\n");
  EXPECT_EQ(std::vector<int>(alloc.aP(), alloc.aP() + alloc.length()), expected);
}

// ---------------------------------------------------------------------------
// Sample rows
// ---------------------------------------------------------------------------

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Names for three output files that share a unique prefix, removed again when the object goes out
// of scope, also when an assertion ends the test early.
struct TempFiles {
  std::string logw, w, ind;
  TempFiles() {
    // mkstemp replaces the X characters in this array, so it has to be writable. It creates a file
    // to reserve the name, and that file is closed and removed because the names in use only
    // extend it.
    char base[] = "/tmp/morvex_bigspline_XXXXXX";
    const int fd = mkstemp(base);
    if (fd >= 0) close(fd);
    std::remove(base);
    logw = std::string(base) + "_logweight.sim";
    w = std::string(base) + "_weight.sim";
    ind = std::string(base) + "_knotInd.sim";
  }
  ~TempFiles() {
    std::remove(logw.c_str());
    std::remove(w.c_str());
    std::remove(ind.c_str());
  }
};

}  // namespace

TEST(BiGspline2Rows, RowsReadBackThroughTheRowReader) {
  Args args(1, 1);
  args.setLogWeights(
      [](int i1, int i2) { return i1 == i2 ? 0.25 * i1 - 1.5 * (i1 == 1) : -200.0; });
  BiGspline2 g = args.build();
  EXPECT_EQ(g.k_effect(), 9);  // every component after construction
  const TempFiles files;
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) g.markEffective();  // components 0, 4, 8 are left
    // The streams append and are closed at the end of each pass, so the second row follows the
    // first and both are on disk before the files are read.
    std::ofstream lf(files.logw, std::ios::app), wf(files.w, std::ios::app),
        xf(files.ind, std::ios::app);
    const int writeLogw = pass == 0;
    g.write_logweights2file(lf, wf, xf, &writeLogw, 3, 1);
  }
  EXPECT_EQ(g.k_effect(), 3);
  // one log-weight row only (the second call had writeLogw = 0), two blanks each
  EXPECT_EQ(slurp(files.logw),
            "-2.500e-01  -200.000  -200.000  -200.000  0.000  -200.000  -200.000  -200.000  "
            "-1.250  \n");
  EXPECT_EQ(slurp(files.ind), "9  0  1  2  3  4  5  6  7  8  \n3  0  4  8  \n");

  std::ifstream xf(files.ind), wf(files.w);
  const int total = 9;
  const double W = g.sumexpa();
  // Row 0 lists nine components and row 1 just three, so the reader has to use the count at the
  // start of each index row to find where the weights of the next row begin.
  for (int row = 0; row < 2; row++) {
    int n = 0, nonzero[9];
    double w[9];
    summary_BiGsplineA::readWeightsFromFilesBi(&n, nonzero, w, 0, row, &total, xf, files.ind, wf,
                                               files.w);
    EXPECT_EQ(n, row == 0 ? 9 : 3);
    for (int c = 0; c < 9; c++) {
      // The components 0, 4 and 8 are the diagonal pairs that keep a weight above 0. Three
      // decimals of a mantissa of at least 1 bound the relative rounding error by 5e-4, and a
      // component whose weight is 0 gets tolerance 0.
      const bool on = row == 0 || c % 4 == 0;
      EXPECT_EQ(nonzero[c], on ? 1 : 0) << row << " " << c;
      // written with 3 digits in scientific notation
      EXPECT_NEAR(w[c], on ? g.expa()[c] / W : 0, 5e-4 * g.expa()[c] / W) << row << " " << c;
    }
  }
}

TEST(BiGspline2Rows, PrintShowsTheObject) {
  const BiGspline2 g = Args(1, 1, 1, 1).build();
  const std::string out = captureStdout([&] { g.print(); });
  // rfind with start position 0 can match only at the beginning, so the result 0 means that the
  // text starts with this heading.
  EXPECT_EQ(out.rfind("\nObject of class BiGspline2:\n=============================\n"
                      "dim=2,  total_n_knots=9,  max_n_knots (over margins)=3\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("equal_lambda=true\n"), std::string::npos);
  EXPECT_NE(out.find("\nMargin 1 (K=1, n_knots=3, sigma=0.4, invsigma2=6.25):\n"
                     "          knots:  -0.5      0    0.5  \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n    k_effect=9\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The complete update leaves the posterior of the log-weights invariant
// ---------------------------------------------------------------------------

namespace {

// Log posterior of the log-weights given fixed counts, written out
// independently of the object: sum n_c a_c - N log sum exp(a) - a'Qa/2 with
// Q built from explicit difference matrices.
struct Posterior {
  // T components and N clusters in total; n holds the counts per component and Q the T x T prior
  // precision with the lambdas already multiplied in, so it describes the object at the moment of
  // construction.
  int L1, L2, T, N;
  std::vector<int> n;
  std::vector<double> Q;

  // Builds D'D for the k-th differences of a vector of length L. Row r of D holds the signed
  // binomial coefficients from column r on: -1, 1 for k = 1 and 1, -2, 1 for k = 2.
  static std::vector<double> DtD(int L, int k) {
    // rows of D: k-th differences
    std::vector<double> D((L - k) * L, 0.0), coef(k + 1);
    for (int j = 0; j <= k; j++)  // (-1)^(k-j) choose(k, j)
      coef[j] = ((k - j) % 2 ? -1 : 1) * Rf_choose(k, j);
    for (int r = 0; r < L - k; r++)
      for (int j = 0; j <= k; j++) D[r * L + r + j] = coef[j];
    std::vector<double> M(L * L, 0.0);
    for (int i = 0; i < L; i++)
      for (int j = 0; j < L; j++)
        for (int r = 0; r < L - k; r++) M[i * L + j] += D[r * L + i] * D[r * L + j];
    return M;
  }
  // Members are initialised in the order of their declaration, so T can use L1 and L2, and Q can
  // use T. Reordering the fields would break this.
  Posterior(const BiGspline2& g, const std::vector<int>& counts)
      : L1(g.length(0)), L2(g.length(1)), T(L1 * L2), N(0), n(counts), Q(T * T, 0.0) {
    for (int c : counts) N += c;
    const double l1 = g.lambda()[0], l2 = g.lambda()[1];
    if (g.neighbor_system() == 0) {
      const std::vector<double> A = DtD(L1, g.order()), B = DtD(L2, g.order());
      for (int c = 0; c < T; c++)
        for (int d = 0; d < T; d++) {
          const int i1 = c % L1, i2 = c / L1, j1 = d % L1, j2 = d / L1;
          // A Kronecker product with an identity matrix links only components in the same column
          // or the same row, so each term counts only when the other index agrees.
          Q[c * T + d] =
              (i2 == j2 ? l1 * A[i1 * L1 + j1] : 0) + (i1 == j1 ? l2 * B[i2 * L2 + j2] : 0);
        }
    } else {
      const std::vector<double> A = DtD(L1, 1), B = DtD(L2, 1);
      for (int c = 0; c < T; c++)
        for (int d = 0; d < T; d++)
          Q[c * T + d] = l1 * A[(c % L1) * L1 + d % L1] * B[(c / L1) * L2 + d / L1];
    }
  }
  // Taking out the largest log-weight before exponentiating keeps the sum finite. The value does
  // not change when a constant is added to all log-weights, so their level is not determined and
  // only centred values or weights can be compared.
  double operator()(const std::vector<double>& a) const {
    double lin = 0, s = 0, q = 0, mx = a[0];
    for (int c = 0; c < T; c++) mx = std::max(mx, a[c]);
    for (int c = 0; c < T; c++) {
      lin += n[c] * a[c];
      s += std::exp(a[c] - mx);
      double r = 0;
      for (int d = 0; d < T; d++) r += Q[c * T + d] * a[d];
      q += a[c] * r;
    }
    return lin - N * (mx + std::log(s)) - 0.5 * q;
  }
};

// Means and batch-means standard errors of the centred log-weights and the
// weights (2T quantities) of a chain of `draws` states.
struct Summary {
  std::vector<double> mean, se;
};

// The first T quantities are the centred log-weights and the next T the weights; each row of batch
// holds one batch mean of these 2T values. Draws beyond the last full batch are not used.
Summary summarise(const std::vector<std::vector<double>>& draws, int T, int nBatch = 50) {
  const int n = static_cast<int>(draws.size()), B = n / nBatch;
  Summary s{std::vector<double>(2 * T, 0.0), std::vector<double>(2 * T, 0.0)};
  std::vector<double> batch(2 * T * nBatch, 0.0);
  for (int i = 0; i < B * nBatch; i++) {
    const std::vector<double>& a = draws[i];
    double m = 0, mx = a[0], w = 0;
    for (int c = 0; c < T; c++) {
      m += a[c] / T;
      mx = std::max(mx, a[c]);
    }
    for (int c = 0; c < T; c++) w += std::exp(a[c] - mx);
    for (int c = 0; c < T; c++) {
      batch[(i / B) * 2 * T + c] += (a[c] - m) / B;
      batch[(i / B) * 2 * T + T + c] += std::exp(a[c] - mx) / w / B;
    }
  }
  for (int q = 0; q < 2 * T; q++) {
    double m = 0, v = 0;
    for (int b = 0; b < nBatch; b++) m += batch[b * 2 * T + q] / nBatch;
    for (int b = 0; b < nBatch; b++) v += (batch[b * 2 * T + q] - m) * (batch[b * 2 * T + q] - m);
    s.mean[q] = m;
    // The spread of the batch means gives a standard error that allows for the correlation between
    // successive draws, provided that a batch is long compared with it.
    s.se[q] = std::sqrt(v / (nBatch - 1) / nBatch);
  }
  return s;
}

// Independent reference: one-coordinate random-walk Metropolis sweeps.
Summary metropolis(const Posterior& post, const BiGspline2& g, int sweeps) {
  // Starts from the object's current log-weights, which in checkInvariance are the last state of
  // the chain under test.
  std::vector<double> a(g.a(), g.a() + post.T);
  std::vector<std::vector<double>> draws;
  double cur = post(a);
  GetRNGstate();
  for (int it = 0; it < sweeps; it++) {
    for (int c = 0; c < post.T; c++) {
      // The step shrinks with the prior precision and the count of the component, which are what
      // narrow its conditional distribution; the 1 keeps it bounded when both are small.
      const double step = 2.4 / std::sqrt(post.Q[c * post.T + c] + post.n[c] + 1.0);
      const double old = a[c];
      a[c] = old + step * norm_rand();
      const double prop = post(a);
      // cur stays the log posterior of a as it stands: an accepted proposal updates it, and a
      // rejected one restores the old coordinate.
      if (std::log(unif_rand()) < prop - cur)
        cur = prop;
      else
        a[c] = old;
    }
    draws.push_back(a);
  }
  PutRNGstate();
  return summarise(draws, post.T);
}

// Checks that the cached exponentials, their total and the margin sums agree with the log-weights,
// and that the largest log-weight lies between -5 and 10. A failed ASSERT leaves this function
// only, so the caller carries on.
void expectInvariants(const BiGspline2& g) {
  const int T = g.total_length(), L1 = g.length(0);
  double s = 0;
  std::vector<double> s1(L1, 0.0), s2(g.length(1), 0.0);
  for (int c = 0; c < T; c++) {
    ASSERT_EQ(g.expa()[c], std::exp(g.a()[c]));
    s += g.expa()[c];
    s1[c % L1] += g.expa()[c];
    s2[c / L1] += g.expa()[c];
  }
  ASSERT_NEAR(g.sumexpa(), s, 1e-14 * s);
  for (int j = 0; j < L1; j++) ASSERT_NEAR(g.sumexpa_margin(0)[j], s1[j], 1e-14 * s);
  for (int j = 0; j < g.length(1); j++) ASSERT_NEAR(g.sumexpa_margin(1)[j], s2[j], 1e-14 * s);
  double mx = g.a()[0];
  for (int c = 0; c < T; c++) mx = std::max(mx, g.a()[c]);
  ASSERT_LE(mx, 10);
  ASSERT_GE(mx, -5);
}

struct InvCase {
  int K1, K2, order, system, equal, type;
  std::vector<int> counts;
  const char* what;
};

void checkInvariance(const InvCase& cs, int sweeps) {
  // Posterior takes its precision matrix from the lambdas once, so the comparison needs them to
  // keep the values 0.8 and 1.6 set here; the tests of the lambda draws use priors 1 and 2.
  Args args(cs.K1, cs.K2, cs.order, cs.system, cs.equal, 0);
  args.typePar[0] = cs.type;
  args.lambdaA[0] = 0.8;
  args.lambdaA[1] = 1.6;
  args.setLogWeights([](int, int) { return 0.0; });
  BiGspline2 g = args.build();
  const Posterior post(g, cs.counts);
  int ipars[2] = {post.N, 0};
  const int overrelax = 0;
  std::vector<std::vector<double>> draws;
  testR::eval("set.seed(777)");
  GetRNGstate();
  for (int it = 0; it < sweeps; it++) {
    g.update_alla_lambdaBi(ipars, cs.counts.data(), &overrelax);
    if (it % 97 == 0) expectInvariants(g);
    draws.push_back(std::vector<double>(g.a(), g.a() + post.T));
  }
  PutRNGstate();
  const Summary mine = summarise(draws, post.T);
  // A different seed keeps the reference chain independent of the first one, which lets the
  // squared standard errors be added in the tolerance of four combined errors.
  testR::eval("set.seed(778)");
  const Summary ref = metropolis(post, g, sweeps);
  for (int q = 0; q < 2 * post.T; q++) {
    const double tol = 4 * std::sqrt(mine.se[q] * mine.se[q] + ref.se[q] * ref.se[q]);
    EXPECT_LE(std::fabs(mine.mean[q] - ref.mean[q]), tol)
        << cs.what << (q < post.T ? " centred a" : " weight") << " of component " << q % post.T
        << ": " << mine.mean[q] << " vs " << ref.mean[q];
  }
  // the penalty follows the log-weights
  BiGspline2 h;
  // Recomputing the penalty on a copy must reproduce the stored value exactly, which shows that
  // the last sweep refreshed it after changing the log-weights.
  h = g;
  h.penalty();
  EXPECT_EQ(h.penaltyValues()[0], g.penaltyValues()[0]);
}

void runInvariance(const InvCase& cs, int sweeps) {
  // An error raised in the sampler comes back as a flag with its message, so a failing case is
  // reported and the next one still runs.
  const int flag = EntryFrame::run(EntryFrame::noRandom, [&] { checkInvariance(cs, sweeps); });
  EXPECT_EQ(flag, 0) << cs.what << ": " << LastError::message();
}

}  // namespace

TEST(BiGspline2Update, LeavesThePosteriorInvariant3x3) {
  // Several counts are 0: those components are held by the prior and the normalising sum alone, so
  // both kinds of conditional are tested.
  const std::vector<int> counts = {5, 3, 0, 2, 8, 1, 0, 0, 1};
  const InvCase cases[] = {
      {1, 1, 1, 0, 0, 0, counts, "3x3 slice, one lambda per margin"},
      {1, 1, 1, 0, 1, 1, counts, "3x3 ARS from quantiles, shared lambda"},
      {1, 1, 1, 0, 0, 2, counts, "3x3 ARS around the mode"},
      {1, 1, 2, 1, 1, 0, counts, "3x3 interaction"},
  };
  for (const InvCase& cs : cases) runInvariance(cs, 20000);
}

TEST(BiGspline2Update, LeavesThePosteriorInvariant5x5) {
  std::vector<int> counts(25, 0);
  const int filled[][2] = {{6, 4},  {7, 9},  {8, 3}, {12, 12}, {13, 5},
                           {17, 2}, {18, 7}, {0, 1}, {4, 1},   {24, 2}};
  // every row and column holds a count: the interaction penalty leaves
  // additive directions to the likelihood alone
  for (const auto& f : filled) counts[f[0]] = f[1];
  const InvCase cases[] = {
      {2, 2, 2, 0, 0, 0, counts, "5x5 order 2 slice"},
      {2, 2, 2, 1, 1, 2, counts, "5x5 interaction, ARS around the mode"},
  };
  for (const InvCase& cs : cases) runInvariance(cs, 10000);
}

TEST(BiGspline2Update, DrawAbove64OverflowsAndTheSweepRecentres) {
  // All clusters in component 0, a prior with almost no pull: the first draw
  // of the sweep (component 0) lands near 68.
  Args args(1, 1, 1, 0, 1, 0);
  // The conditional mode of component 0 solves 1e6 * 8 exp(-a) = 2e-25 a, which holds near a =
  // 68.5: above the limit of 64 but still below the 115 where the exponential is guarded.
  args.lambdaA[0] = 1e-25;
  args.setLogWeights([](int, int) { return 0.0; });
  std::vector<int> counts(9, 0);
  counts[0] = 1000000;
  {  // the single update: overflow, and the sums are left to the caller. The
     // update works in place on the object's own storage (its neighbours are
     // read through the pointer), which the readers expose as const.
    BiGspline2 g = args.build();
    const double sum = g.sumexpa(), s1 = g.sumexpa_margin(0)[0], s2 = g.sumexpa_margin(1)[0];
    double* a = const_cast<double*>(g.a());
    double* expa = const_cast<double*>(g.expa());
    double* sum1 = const_cast<double*>(g.sumexpa_margin(0));
    double* sum2 = const_cast<double*>(g.sumexpa_margin(1));
    double* abscis = const_cast<double*>(g.abscis());
    const int ia[2] = {-1, -1}, ipars[2] = {counts[0], counts[0]}, overrelax = 0;
    // The marker -1 differs from both outcomes, so the 1 expected below must have been written by
    // the update.
    int overflow = -1;
    testR::eval("set.seed(808)");
    GetRNGstate();
    g.update_aBi(a, &overflow, expa, sum1, sum2, abscis, ia, ipars, &overrelax);
    PutRNGstate();
    EXPECT_GE(a[0], 64);
    EXPECT_EQ(overflow, 1);
    // After an overflow the stored exponential is still exp(0) = 1 and the three sums are
    // unchanged, although the new log-weight is already in place.
    EXPECT_EQ(expa[0], 1);
    EXPECT_EQ(sum1[0], s1);
    EXPECT_EQ(sum2[0], s2);
    EXPECT_EQ(g.sumexpa(), sum);
  }
  BiGspline2 g = args.build();
  int ipars[2] = {counts[0], 0};
  const int overrelax = 0;
  testR::eval("set.seed(808)");
  GetRNGstate();
  const int flag = EntryFrame::run(
      EntryFrame::noRandom, [&] { g.update_alla_lambdaBi(ipars, counts.data(), &overrelax); });
  PutRNGstate();
  ASSERT_EQ(flag, 0) << LastError::message();
  // The shift happens before the other components are drawn, so they are updated relative to a
  // component 0 that is exactly 0. They hold no clusters and the prior hardly pulls them back, so
  // they end far below it.
  EXPECT_EQ(g.a()[0], 0);  // shifted by its own draw in mid-sweep
  EXPECT_EQ(g.maxa(), 0);
  for (int c = 1; c < 9; c++) EXPECT_LT(g.a()[c], -50) << c;
  EXPECT_EQ(g.k_effect(), 1);
  EXPECT_EQ(g.effect()[0], 1);
  expectInvariants(g);
}

// Simulation-based calibration of the shared smoothing parameter, system 0,
// order 1, counts drawn from the weights. The full conditional's shape
// (T - k + 1)/2 + a is exact for the gamma prior of shape a + 1/2 (the penalty
// has rank T - 1): that prior generates lambda here.
TEST(BiGspline2Update, SmoothingParameterPassesSBC) {
  const int reps = 600, nDraw = 19, thin = 15, N = 40;
  const double priorShape = 2, priorRate = 2;
  // Q has rank 8 of 9, so the log-weights are simulated from the eigenvectors with non-zero
  // eigenvalue and shifted to a maximum of 0, which leaves the weights unchanged. The result is
  // lambda, 9 log-weights and 9 counts, 19 values in all.
  testR::eval(
      "morvexSbc <- local({ L <- 3; DD <- crossprod(diff(diag(L)));"
      " Q <- kronecker(diag(L), DD) + kronecker(DD, diag(L)); e <- eigen(Q, symmetric = TRUE);"
      " keep <- e$values > 1e-9;"
      " function(shape, rate, N) { lam <- rgamma(1, shape, rate);"
      "  a <- drop(e$vectors[, keep] %*% (rnorm(sum(keep)) / sqrt(lam * e$values[keep])));"
      "  a <- a - max(a); n <- rmultinom(1, N, exp(a)); c(lam, a, n) } })");
  testR::eval("set.seed(909)");
  std::vector<int> hist(nDraw + 1, 0);
  char call[120];
  std::snprintf(call, sizeof call, "morvexSbc(%.17g, %.17g, %d)", priorShape + 0.5, priorRate, N);
  for (int r = 0; r < reps; r++) {
    const std::vector<double> sim = rVector(call, 19);
    Args args(1, 1, 1, 0, 1, 1);
    args.lambdaPriorPar = {priorShape, priorShape, priorRate, priorRate};
    // The chain starts at the very values that generated the counts, which are a draw from the
    // posterior, so it needs no burn-in.
    args.lambdaA[0] = sim[0];
    args.setLogWeights([&](int i1, int i2) { return sim[1 + (i1 + 1) + 3 * (i2 + 1)]; });
    BiGspline2 g = args.build();
    std::vector<int> counts(9);
    for (int c = 0; c < 9; c++) counts[c] = int(sim[10 + c]);
    int ipars[2] = {N, 0};
    const int overrelax = 0;
    int below = 0;
    GetRNGstate();
    for (int d = 0; d < nDraw; d++) {
      for (int t = 0; t < thin; t++) g.update_alla_lambdaBi(ipars, counts.data(), &overrelax);
      // The rank of the generating lambda among 19 draws, each 15 updates after the last, runs
      // from 0 to 19. If the update is right, each rank is equally likely.
      below += g.lambda()[0] < sim[0];
    }
    // The state must go back to R here, because the next replication simulates in R and would
    // otherwise reuse the numbers drawn in C.
    PutRNGstate();
    hist[below]++;
  }
  // 600 replications over 20 ranks give 30 per cell, and the chi-squared statistic has 20 - 1 = 19
  // degrees of freedom.
  const double expected = double(reps) / (nDraw + 1);
  double chi2 = 0;
  for (int h : hist) chi2 += (h - expected) * (h - expected) / expected;
  // The last two arguments ask for the upper tail, not on the log scale. The seed is fixed, so the
  // outcome is repeatable.
  const double p = Rf_pchisq(chi2, nDraw, 0, 0);
  std::string shown;
  for (int h : hist) shown += std::to_string(h) + " ";
  EXPECT_GT(p, 0.001) << "rank histogram " << shown << " chi2=" << chi2;
  testR::eval("rm(morvexSbc)");
}

TEST(BiGspline2Update, RecentringAfterTheSweepMovesLogWeightsAndAbscissae) {
  // Log-weights near 11: the sweep leaves its largest one above 10, and every
  // log-weight and stored abscissa is shifted by it. Near 7 nothing moves.
  for (const double level : {11.0, 7.0}) {
    Args args(1, 1, 1, 0, 1, 0);
    args.typePar[0] = 1;  // adaptive rejection from the stored abscissae
    args.setLogWeights([level](int i1, int i2) { return level + 0.1 * i1 - 0.05 * i2; });
    BiGspline2 g = args.build();
    const std::vector<int> counts = {3, 2, 4, 1, 5, 2, 3, 2, 3};
    int ipars[2] = {25, 0};
    const int overrelax = 0;
    testR::eval("set.seed(1212)");
    GetRNGstate();
    g.update_alla_lambdaBi(ipars, counts.data(), &overrelax);
    PutRNGstate();
    double mx = -1e300;
    for (int c = 0; c < 9; c++) mx = std::max(mx, g.a()[c]);
    // The stored maximum has to equal the true one in both cases, whether or not a shift took
    // place.
    EXPECT_EQ(g.maxa(), mx) << level;
    if (level > 10) {
      EXPECT_EQ(mx, 0);
    } else {
      EXPECT_GT(mx, 5);
      EXPECT_LE(mx, 10);
    }
    for (int c = 0; c < 9; c++) {
      const double* x = g.abscis() + 3 * c;
      EXPECT_LT(x[0], x[1]);
      EXPECT_LT(x[1], x[2]);
      // the quantiles of the last envelope of a_c, moved with it
      EXPECT_LT(x[0], g.a()[c] + 1) << level << " " << c;
      // These loose bounds would fail if the log-weights were shifted by about 11 and the
      // abscissae stayed behind; the next sweep starts its envelopes from them.
      EXPECT_GT(x[2], g.a()[c] - 1) << level << " " << c;
      EXPECT_LT(std::fabs(x[1] - g.a()[c]), 3) << level << " " << c;
    }
    expectInvariants(g);
  }
}
