/*
 * Compares the multivariate normal densities and generators and the Wishart generator with results
 * computed in R. A Fixture creates one random problem in R and copies its numbers to C++, so both
 * sides work on the same input. Densities are checked on the log and natural scale, including the
 * limits where a factor counts as singular or a result is cut to zero or infinity. Generators are
 * run from a fixed seed and must reproduce the values that plain R code gives from that seed.
 * Several routines overwrite their arguments, so the tests also check what is left in the work
 * arrays.
 */
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/entryFrame.h"
#include "dist/Mvtdist3.h"
#include "embeddedR.h"

namespace {

// The normalizing constant contributes minus this value per dimension to a log-density.
const double kLogSqrt2Pi = 0.9189385332046728;

// The buffer is large enough for .Random.seed as well, which has 626 entries under R's default
// generator.
std::vector<double> fromR(const std::string& code) {
  std::vector<double> v(4096);
  v.resize(testR::evalDoubles(code, v.data(), static_cast<int>(v.size())));
  return v;
}

// at(0) throws if R returned nothing, where plain indexing would read past the end.
double scalarR(const std::string& code) { return fromR(code).at(0); }

void expectRel(const std::vector<double>& got, const std::vector<double>& ref,
               const std::string& what) {
  // The size check must come first and must stop the function, since the loop indexes ref by the
  // length of got.
  ASSERT_EQ(got.size(), ref.size()) << what;
  // The tolerance is relative, so a reference of exactly 0 demands an exact 0.
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], ref[i], 1e-10 * std::fabs(ref[i])) << what << " [" << i << "]";
}

void expectRel(double got, double ref, const std::string& what) {
  expectRel(std::vector<double>{got}, std::vector<double>{ref}, what);
}

// Precision Q = L L' of order d with mean mu, point x and canonical mean b,
// kept in R as `fx`; the C++ side gets the same numbers.
struct Fixture {
  int d;
  std::vector<double> L, Q, mu, x, b;
  // The order doubles as the seed, so each dimension gives the same problem on every run. Adding
  // the identity to M'M keeps Q positive definite. chol returns the upper factor, hence the
  // transpose. The R variable fx is overwritten by the next Fixture, so expressions using fx must
  // be evaluated while the matching one is current.
  explicit Fixture(int dim) : d(dim) {
    testR::eval(
        "fx <- local({ set.seed(" + std::to_string(dim) + "); d <- " + std::to_string(dim) +
        "; M <- matrix(rnorm(d * d), d); Q <- crossprod(M) + diag(d);"
        " list(Q = Q, L = t(chol(Q)), mu = rnorm(d), x = rnorm(d), b = rnorm(d)) })");
    // lower.tri picks elements column by column, which is the packed order that MatrixLT and the
    // raw-pointer routines expect.
    L = fromR("fx$L[lower.tri(fx$L, diag = TRUE)]");
    Q = fromR("fx$Q[lower.tri(fx$Q, diag = TRUE)]");
    mu = fromR("fx$mu");
    x = fromR("fx$x");
    b = fromR("fx$b");
  }
  std::vector<double> deviation() const {
    std::vector<double> dev(d);
    for (int i = 0; i < d; i++) dev[i] = x[i] - mu[i];
    return dev;
  }
};

const int kDims[] = {1, 2, 4};

std::vector<double> rngState() { return fromR(".Random.seed"); }

}  // namespace

TEST(Mvtdist2, DensitiesAgreeWithMvtnorm) {
  for (int d : kDims) {
    Fixture f(d);
    const std::string tag = "d=" + std::to_string(d);
    const double ref = scalarR("mvtnorm::dmvnorm(fx$x, fx$mu, solve(fx$Q), log = TRUE)");
    // L'(x - mu) is what the density routines should leave in their work array; its squared length
    // is the quadratic form, because Q = L L'.
    const std::vector<double> y = fromR("drop(t(fx$L) %*% (fx$x - fx$mu))");
    MatrixLT<double> L(d, f.L.data(), 0);

    // Leaving out the constant raises the log-density by d * kLogSqrt2Pi, while the determinant
    // term stays in. On the natural scale the same values are exponentiated.
    struct Case { int logd, fullConst; double expected; } cases[] = {
        {1, 1, ref}, {1, 0, ref + d * kLogSqrt2Pi}, {0, 1, std::exp(ref)},
        {0, 0, std::exp(ref + d * kLogSqrt2Pi)}};
    for (const Case& c : cases) {
      // A new matrix is needed for each case because dmvtnorm2 replaces the deviation by L'(x -
      // mu).
      MatrixRect<double> dev(d, 1, f.deviation().data(), 0);
      const double v = Mvtdist2::dmvtnorm2(dev, L, c.logd, c.fullConst);
      expectRel(v, c.expected, tag + " dmvtnorm2 logd=" + std::to_string(c.logd));
      expectRel(std::vector<double>(dev.aP(), dev.aP() + d), y, tag + " L'd");
    }

    // dmvtnorm2a returns only the quadratic part, without determinant or constant, so mvtnorm's
    // value cannot serve as reference here. It takes x and mu separately and puts the transformed
    // deviation into work.
    const double kernel = scalarR("-0.5 * drop(t(fx$x - fx$mu) %*% fx$Q %*% (fx$x - fx$mu))");
    for (int logd : {1, 0}) {
      MatrixRect<double> work(d, 1);
      const double v = Mvtdist2::dmvtnorm2a(work, f.x.data(), f.mu.data(), &L, logd);
      expectRel(v, logd ? kernel : std::exp(kernel), tag + " dmvtnorm2a");
      expectRel(std::vector<double>(work.aP(), work.aP() + d), y, tag + " dmvtnorm2a work");
    }

    // dmvtnorm2b takes a vector of precisions, so only the diagonal of Q enters and the
    // off-diagonal elements play no part.
    const double diagKernel = scalarR("-0.5 * sum(diag(fx$Q) * (fx$x - fx$mu)^2)");
    const std::vector<double> prec = fromR("diag(fx$Q)");
    for (int logd : {1, 0})
      expectRel(Mvtdist2::dmvtnorm2b(f.x.data(), f.mu.data(), prec.data(), d, logd),
                logd ? diagKernel : std::exp(diagKernel), tag + " dmvtnorm2b");
  }
}

TEST(Mvtdist2, IdentityFactorAtZeroGivesTheNormalConstant) {
  for (int n : {1, 3, 5}) {
    MatrixLT<double> I(n);
    for (int j = 0; j < n; j++) I.a(j, j) = 1;
    for (int logd : {1, 0}) {
      MatrixRect<double> zero(n, 1);
      const double v = Mvtdist2::dmvtnorm2(zero, I, logd, 1);
      expectRel(v, logd ? -n * kLogSqrt2Pi : std::pow(2 * M_PI, -n / 2.0),
                "n=" + std::to_string(n));
    }
  }
}

// The limits belong to the routine, not to double arithmetic: exp(138.2) and exp(-200) are both
// representable, yet infinity and exactly 0 are expected.
TEST(Mvtdist2, NaturalScaleIsGuardedAt115) {
  // diag(1e30) of order 2: log-determinant 138.2 at d = 0; d = (20, 0) under
  // the identity: -200; (15.1, 0): -114.005, still exp'ed.
  struct Case { double diag, d0, expected; } cases[] = {
      {1e30, 0, R_PosInf}, {1, 20, 0.0}, {1, 15.1, std::exp(-0.5 * 15.1 * 15.1)}};
  for (const Case& c : cases) {
    MatrixLT<double> L(2);
    L.a(0, 0) = L.a(1, 1) = c.diag;
    const double d[] = {c.d0, 0};
    MatrixRect<double> dev(2, 1, d, 0);
    EXPECT_EQ(Mvtdist2::dmvtnorm2(dev, L, 0, 0), c.expected) << "diag " << c.diag << " d0 " << c.d0;
  }
  const double x[] = {20, 0}, mu[] = {0, 0}, prec[] = {1, 1};
  MatrixLT<double> I(2);
  I.a(0, 0) = I.a(1, 1) = 1;
  MatrixRect<double> work(2, 1);
  EXPECT_EQ(Mvtdist2::dmvtnorm2a(work, x, mu, &I, 0), 0.0);
  EXPECT_EQ(Mvtdist2::dmvtnorm2b(x, mu, prec, 2, 0), 0.0);
  // On the log scale the guard does not apply, and the full -0.5 * 20^2 = -200 is returned.
  EXPECT_DOUBLE_EQ(Mvtdist2::dmvtnorm2b(x, mu, prec, 2, 1), -200.0);
}

// The comparison is strict and signed: 1e-51, 0 and -1 count as singular, 1e-50 does not. A
// singular factor gives minus infinity as log-density and 0 on the natural scale.
TEST(Mvtdist, DiagonalBelow1e50GivesMinusInfinity) {
  // The tiny element sits last, first or in the middle; 1e-50 itself is kept.
  struct Case { int pos; double tiny; bool singular; } cases[] = {
      {2, 1e-51, true}, {0, 1e-51, true}, {1, 0.0, true}, {1, -1.0, true}, {1, 1e-50, false}};
  const int n = 3;
  for (const Case& c : cases) {
    MatrixLT<double> L(n);
    for (int j = 0; j < n; j++) L.a(j, j) = j == c.pos ? c.tiny : 1.5;
    // A nonzero element below the diagonal keeps the factor from being purely diagonal.
    L.a(2, 0) = 0.3;
    const double x[] = {0.2, -0.1, 0.4};
    double v;
    const std::string tag = "pos " + std::to_string(c.pos);
    for (int logd : {1, 0}) {
      MatrixRect<double> dev(n, 1, x, 0);
      v = Mvtdist2::dmvtnorm2(dev, L, logd, 1);
      if (c.singular)
        EXPECT_EQ(v, logd ? R_NegInf : 0.0) << tag;
      else
        EXPECT_TRUE(R_FINITE(v)) << tag;
    }
    Mvtdist3::ldmvnorm2006b(&v, x, L.aP(), &n);
    EXPECT_EQ(v == R_NegInf, c.singular) << tag << " ldmvnorm2006b";
    // ldmvnormC2006 overwrites this array, so it is set afresh for each case.
    double work[] = {0.1, 0.1, 0.1};
    Mvtdist3::ldmvnormC2006(&v, work, x, L.aP(), &n);
    EXPECT_EQ(v == R_NegInf, c.singular) << tag << " ldmvnormC2006";
  }
}

TEST(Mvtdist3, LogDensitiesAgreeWithMvtnorm) {
  for (int d : kDims) {
    Fixture f(d);
    const std::string tag = "d=" + std::to_string(d);
    const std::vector<double> y = fromR("drop(t(fx$L) %*% (fx$x - fx$mu))");
    double v;
    // This routine expects the already transformed vector L'(x - mu), not x itself, which is why
    // it has no argument for the mean.
    Mvtdist3::ldmvnorm2006b(&v, y.data(), f.L.data(), &d);
    expectRel(v, scalarR("mvtnorm::dmvnorm(fx$x, fx$mu, solve(fx$Q), log = TRUE)"),
              tag + " ldmvnorm2006b");

    // The array goes in as the canonical mean b and comes out as L'(x - solve(Q, b)); the copy
    // keeps f.b intact.
    std::vector<double> work = f.b;
    Mvtdist3::ldmvnormC2006(&v, work.data(), f.x.data(), f.L.data(), &d);
    expectRel(v, scalarR("mvtnorm::dmvnorm(fx$x, solve(fx$Q, fx$b), solve(fx$Q), log = TRUE)"),
              tag + " ldmvnormC2006");
    expectRel(work, fromR("drop(t(fx$L) %*% (fx$x - solve(fx$Q, fx$b)))"), tag + " C work");

    std::vector<double> w2(d);
    // Like dmvtnorm2a this gives the quadratic part only, so the reference has neither determinant
    // nor constant.
    Mvtdist3::ldmvnorm2007a(&v, w2.data(), f.x.data(), f.mu.data(), f.L.data(), &d);
    expectRel(v, scalarR("-0.5 * drop(t(fx$x - fx$mu) %*% fx$Q %*% (fx$x - fx$mu))"),
              tag + " ldmvnorm2007a");
    expectRel(w2, y, tag + " 2007a work");

    const std::vector<double> prec = fromR("diag(fx$Q)");
    Mvtdist3::ldmvnorm2007b(&v, f.x.data(), f.mu.data(), prec.data(), &d);
    expectRel(v, scalarR("-0.5 * sum(diag(fx$Q) * (fx$x - fx$mu)^2)"), tag + " ldmvnorm2007b");
  }
}

TEST(Mvtdist3, GeneratorsReproduceThePlainRStream) {
  // The lambdas capture nothing and so convert to plain function pointers. In the first two cases
  // L multiplies the normals, making L L' the covariance; in the two Q cases L' is solved against
  // them, making L L' the precision.
  struct Case {
    const char* name;
    void (*draw)(double* x, const Fixture& f);
    const char* ref;  // plain R, after set.seed(77)
  } cases[] = {
      {"rmvnorm2006", [](double* x, const Fixture& f) {
         Mvtdist3::rmvnorm2006(x, f.mu.data(), f.L.data(), &f.d); },
       "drop(fx$mu + fx$L %*% rnorm(length(fx$mu)))"},
      {"rmvnormZero2006", [](double* x, const Fixture& f) {
         Mvtdist3::rmvnormZero2006(x, f.L.data(), &f.d); },
       "drop(fx$L %*% rnorm(length(fx$mu)))"},
      {"rmvnormQ2006", [](double* x, const Fixture& f) {
         Mvtdist3::rmvnormQ2006(x, f.mu.data(), f.L.data(), &f.d); },
       "fx$mu + backsolve(t(fx$L), rnorm(length(fx$mu)))"},
      {"rmvnormQZero2006", [](double* x, const Fixture& f) {
         Mvtdist3::rmvnormQZero2006(x, f.L.data(), &f.d); },
       "backsolve(t(fx$L), rnorm(length(fx$mu)))"},
  };
  for (int d : kDims) {
    Fixture f(d);
    for (const Case& c : cases) {
      std::vector<double> x(d);
      testR::eval("set.seed(77)");
      // GetRNGstate has to follow set.seed to load the new seed, and PutRNGstate has to precede
      // rngState, or .Random.seed would not yet show the numbers drawn.
      GetRNGstate();
      c.draw(x.data(), f);
      PutRNGstate();
      // Saved before the reference expression reseeds. Equal states afterwards show that both
      // sides used up the same amount of the random stream, not just that the values agree.
      const std::vector<double> after = rngState();
      expectRel(x, fromR(std::string("set.seed(77); ") + c.ref),
                std::string(c.name) + " d=" + std::to_string(d));
      EXPECT_EQ(after, rngState()) << c.name;
    }

    // Canonical form: b becomes the mean, z keeps the raw normals.
    std::vector<double> x(d), z(d), b = f.b, b2 = f.b, x2(d);
    testR::eval("set.seed(78)");
    GetRNGstate();
    Mvtdist3::rmvnormC2006b(x.data(), z.data(), b.data(), f.L.data(), &d);
    PutRNGstate();
    // Reseeding gives the variant without z the same normals, so its draw and mean are required to
    // match exactly, not merely within the tolerance.
    testR::eval("set.seed(78)");
    GetRNGstate();
    Mvtdist3::rmvnormC2006(x2.data(), b2.data(), f.L.data(), &d);
    PutRNGstate();
    const std::string tag = "canonical d=" + std::to_string(d);
    expectRel(z, fromR("set.seed(78); rnorm(length(fx$b))"), tag + " z");
    expectRel(b, fromR("solve(fx$Q, fx$b)"), tag + " mean");
    expectRel(x, fromR("set.seed(78); solve(fx$Q, fx$b) + backsolve(t(fx$L), rnorm(length(fx$b)))"),
              tag + " x");
    EXPECT_EQ(x, x2) << tag;
    EXPECT_EQ(b, b2) << tag;
  }
}

TEST(Mvtdist3, Rwishart3WithInverseScaleEqualsDrawWithItsFactor) {
  for (int p : {1, 2, 4}) {
    Fixture f(p);
    const double nu = p + 1.5;
    // Number of packed elements per draw; for p = 2 it is 3, so three draws fill nine places and
    // draw i starts at 3 * i.
    const int lp = p * (p + 1) / 2;
    std::vector<double> W1(3 * lp), W0(3 * lp), work(2 * p * p), S = f.Q, L = f.L;
    testR::eval("set.seed(5)");
    EXPECT_EQ(EntryFrame::run(EntryFrame::drawsRandom, [&] {
                // Job 1 reads S as the inverse scale matrix and replaces it by its Cholesky
                // factor. Calling it again with job 1 would factor the factor.
                Mvtdist3::rwishart3(W1.data(), work.data(), &nu, S.data(), &p, 1);
                // S now holds the factor: later draws use job = 0.
                for (int i = 1; i < 3; i++)
                  Mvtdist3::rwishart3(W1.data() + i * lp, work.data(), &nu, S.data(), &p, 0);
              }), 0);
    // The same seed is set again so that three job 0 draws with the known factor see the same
    // random numbers as the mixed sequence above.
    testR::eval("set.seed(5)");
    EXPECT_EQ(EntryFrame::run(EntryFrame::drawsRandom, [&] {
                for (int i = 0; i < 3; i++)
                  Mvtdist3::rwishart3(W0.data() + i * lp, work.data(), &nu, L.data(), &p, 0);
              }), 0);
    const std::string tag = "p=" + std::to_string(p);
    expectRel(S, f.L, tag + " factor");
    expectRel(W1, W0, tag + " draws");
  }
}

TEST(Mvtdist3, Rwishart3RejectsAnInverseScaleThatIsNotPD) {
  // Zero is rejected along with negative values. The packed {1, 2, 1} is the matrix with rows (1,
  // 2) and (2, 1), whose determinant is -3; the last case is diag(1, 1, -1), which fails only at
  // its final pivot.
  struct Case { int p; std::vector<double> S; } cases[] = {
      {1, {-2.0}}, {1, {0.0}}, {2, {1, 2, 1}}, {3, {1, 0, 0, 1, 0, -1}}};
  for (const Case& c : cases) {
    const int lp = c.p * (c.p + 1) / 2;
    // W is filled with a marker so that a partial write before the error would show.
    std::vector<double> W(lp, 7.0), work(2 * c.p * c.p), S = c.S;
    const double nu = 5;
    testR::eval("set.seed(6)");
    const std::vector<double> before = rngState();
    const int flag = EntryFrame::run(EntryFrame::drawsRandom, [&] {
      Mvtdist3::rwishart3(W.data(), work.data(), &nu, S.data(), &c.p, 1);
    });
    EXPECT_EQ(flag, 1) << "p=" << c.p;
    EXPECT_STREQ(LastError::message(), "Mvtdist3: rwishart3(...) error. Scale matrix is not PD.\n\n");
    EXPECT_EQ(W, std::vector<double>(lp, 7.0)) << "W changed, p=" << c.p;
    // The factorization must fail before the first draw, so a rejected call leaves R's random
    // stream where it was.
    EXPECT_EQ(before, rngState()) << "random numbers drawn, p=" << c.p;
  }
}
