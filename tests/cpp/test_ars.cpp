// Adaptive rejection sampling: draws from normal, gamma, logistic and bounded
// targets pass Kolmogorov tests, every ifault code is produced where it is
// raised, and the envelope's quantiles agree with an independent integration
// in R.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/returnR.h"
#include "dist/ars.h"
#include "embeddedR.h"

namespace {

using Vec = std::vector<double>;

// Log densities up to a constant, with derivatives; parameters in pars.
void hNormal(const double* x, double* h, double* hp, const double* pars, const int*) {
  const double d = (*x - pars[0]) / pars[1];
  *h = -0.5 * d * d;
  *hp = -d / pars[1];
}
// The same far below zero, as log full conditionals are: there the
// envelope's values are rounded coarsely in absolute terms.
void hNormalDeep(const double* x, double* h, double* hp, const double* pars, const int* ip) {
  hNormal(x, h, hp, pars, ip);
  *h += pars[2];
}
void hGamma(const double* x, double* h, double* hp, const double* pars, const int*) {
  *h = (pars[0] - 1) * std::log(*x) - *x;
  *hp = (pars[0] - 1) / *x - 1;
}
void hLogistic(const double* x, double* h, double* hp, const double*, const int*) {
  const double a = std::fabs(*x);
  *h = -a - 2 * std::log1p(std::exp(-a));
  *hp = -std::tanh(0.5 * *x);
}
void hBeta(const double* x, double* h, double* hp, const double* pars, const int*) {
  *h = (pars[0] - 1) * std::log(*x) + (pars[1] - 1) * std::log1p(-*x);
  *hp = (pars[0] - 1) / *x - (pars[1] - 1) / (1 - *x);
}
void hConvex(const double* x, double* h, double* hp, const double*, const int*) {
  *h = 0.5 * *x * *x;
  *hp = *x;
}
void hNaN(const double*, double* h, double* hp, const double*, const int*) {
  *h = NAN;
  *hp = NAN;
}

// One envelope with its work arrays.
struct Envelope {
  int ns, m, lb, ub, ifault = -1;
  double emax = 64, xlb, xub;
  std::vector<int> iwv;
  Vec rwv, x, hx, hpx;
  ars_logdens_fn h;
  Vec pars;

  Envelope(ars_logdens_fn fn, Vec p, Vec abscissae, int lowerB = 0, double lower = 0,
           int upperB = 0, double upper = 0, int nsMax = 10)
      : ns(nsMax), m(static_cast<int>(abscissae.size())), lb(lowerB), ub(upperB), xlb(lower),
        xub(upper), iwv(ns + 7, -7), rwv(6 * (ns + 1) + 9, -7), x(abscissae), hx(m), hpx(m),
        h(fn), pars(p) {
    for (int i = 0; i < m; i++) h(&x[i], &hx[i], &hpx[i], pars.data(), nullptr);
  }
  int init() {
    initial_(&ns, &m, &emax, x.data(), hx.data(), hpx.data(), &lb, &xlb, &ub, &xub, &ifault,
             iwv.data(), rwv.data());
    return ifault;
  }
  double draw(int* fault) {
    double beta = NAN;
    sample_(iwv.data(), rwv.data(), h, pars.data(), nullptr, &beta, fault);
    return beta;
  }
  int stored() const { return iwv[3]; }
};

struct Target {
  const char* name;
  ars_logdens_fn h;
  Vec pars, abscissae;
  int lb;
  double xlb;
  int ub;
  double xub;
  const char* cdf;  // R distribution function at q
};

const Target targets[] = {
    {"normal", hNormal, {1.5, 2.0}, {-1, 1.5, 4}, 0, 0, 0, 0, "pnorm(q, 1.5, 2)"},
    {"normal, coarse start", hNormal, {0.0, 1.0}, {-4, 0.5, 3}, 0, 0, 0, 0, "pnorm(q)"},
    {"gamma(3)", hGamma, {3.0}, {0.5, 2, 5}, 1, 0, 0, 0, "pgamma(q, 3)"},
    {"gamma(1.4)", hGamma, {1.4}, {0.1, 0.5, 2}, 1, 0, 0, 0, "pgamma(q, 1.4)"},
    {"logistic", hLogistic, {}, {-2, 0.3, 2}, 0, 0, 0, 0, "plogis(q)"},
    {"beta(2.5, 4)", hBeta, {2.5, 4.0}, {0.2, 0.4, 0.6}, 1, 0, 1, 1, "pbeta(q, 2.5, 4)"},
    {"truncated normal", hNormal, {0.0, 1.0}, {-0.3, 0.2, 0.8}, 1, -0.5, 1, 1,
     "(pnorm(q) - pnorm(-0.5)) / (pnorm(1) - pnorm(-0.5))"},
    // a tangent of slope -1e-14 at the mode: its segment's rise is below the
    // rounding of the log density there
    {"deep normal, abscissa at the mode", hNormalDeep, {1.5, 1.0, -150.0}, {-0.5, 1.5 + 1e-14, 3.5},
     0, 0, 0, 0, "pnorm(q, 1.5)"},
};

double ksPvalue(const Vec& draws, const std::string& cdf) {
  double p = -1;
  testR::evalDoubles("ks.test(" + testR::rvec(draws.data(), static_cast<int>(draws.size())) +
                         ", function(q) " + cdf + ")$p.value",
                     &p, 1);
  return p;
}

Envelope envelopeOf(const Target& t) {
  return Envelope(t.h, t.pars, t.abscissae, t.lb, t.xlb, t.ub, t.xub);
}

// One envelope refined by 5000 successive draws, 2000 fresh envelopes of
// which the fifth draw is kept (as the G-spline update uses them), and 3000
// first draws of fresh envelopes.
TEST(ARS, DrawsPassKolmogorovTests) {
  int seed = 300;
  for (const Target& t : targets) {
    testR::eval("set.seed(" + std::to_string(++seed) + ")");
    GetRNGstate();
    Envelope e = envelopeOf(t);
    ASSERT_EQ(e.init(), 0) << t.name;
    Vec one, fresh, first;
    for (int i = 0; i < 5000; i++) {
      int fault = -1;
      one.push_back(e.draw(&fault));
      ASSERT_EQ(fault, 0) << t.name;
      ASSERT_LE(e.stored(), 10);
    }
    for (int i = 0; i < 2000; i++) {
      Envelope f = envelopeOf(t);
      ASSERT_EQ(f.init(), 0);
      double v = 0;
      for (int k = 0; k < 5; k++) {
        int fault = -1;
        v = f.draw(&fault);
        ASSERT_EQ(fault, 0) << t.name;
      }
      fresh.push_back(v);
    }
    for (int i = 0; i < 3000; i++) {  // the coarsest envelope: acceptance matters most
      Envelope f = envelopeOf(t);
      ASSERT_EQ(f.init(), 0);
      int fault = -1;
      first.push_back(f.draw(&fault));
      ASSERT_EQ(fault, 0) << t.name;
    }
    PutRNGstate();
    for (const Vec* d : {&one, &fresh, &first})
      for (double v : *d) {
        ASSERT_TRUE(!t.lb || v >= t.xlb) << t.name;
        ASSERT_TRUE(!t.ub || v <= t.xub) << t.name;
      }
    EXPECT_GT(ksPvalue(one, t.cdf), 0.001) << t.name << ", one envelope";
    EXPECT_GT(ksPvalue(fresh, t.cdf), 0.001) << t.name << ", fifth draws of fresh envelopes";
    EXPECT_GT(ksPvalue(first, t.cdf), 0.001) << t.name << ", first draws of fresh envelopes";
  }
}

TEST(ARS, StandardNormalMomentsAndSize) {
  testR::eval("set.seed(17)");
  GetRNGstate();
  Envelope e(hNormal, {0, 1}, {-1, 0, 1});
  ASSERT_EQ(e.init(), 0);
  const int n = 20000;
  double s = 0, s2 = 0;
  for (int i = 0; i < n; i++) {
    int fault = -1;
    const double v = e.draw(&fault);
    ASSERT_EQ(fault, 0);
    s += v;
    s2 += v * v;
  }
  PutRNGstate();
  EXPECT_EQ(e.stored(), 10);
  const double mean = s / n, var = s2 / n - mean * mean;
  EXPECT_NEAR(mean, 0, 4 / std::sqrt(n));
  EXPECT_NEAR(var, 1, 4 * std::sqrt(2.0 / n));
}

TEST(ARS, InitialFaults) {
  struct Case {
    const char* what;
    ars_logdens_fn h;
    Vec pars, abscissae;
    int lb, ub, ns, m, expected;
  };
  const Case cases[] = {
      {"m = 0", hNormal, {0, 1}, {0}, 0, 0, 10, 0, 1},
      {"m = 1 without bounds", hNormal, {0, 1}, {0.5}, 0, 0, 10, 1, 1},
      {"ns < m", hNormal, {0, 1}, {-1, 0, 1}, 0, 0, 2, 3, 2},
      {"flat on the left without a lower bound", hNormal, {0, 1}, {1, 2, 3}, 0, 0, 10, 3, 3},
      {"rising on the right without an upper bound", hNormal, {5, 1}, {0, 1, 2}, 0, 0, 10, 3, 4},
      {"convex", hConvex, {}, {-1, 0, 1}, 0, 0, 10, 3, 5},
      {"non-finite log density", hNaN, {}, {-1, 0, 1}, 1, 1, 10, 3, 9},
      {"one point, both bounds", hNormal, {0, 1}, {0.5}, 1, 1, 10, 1, 0},
      {"one point, lower bound, falling", hNormal, {0, 1}, {0.5}, 1, 0, 10, 1, 0},
      {"one point, lower bound, rising", hNormal, {0, 1}, {-0.5}, 1, 0, 10, 1, 4},
  };
  for (const Case& c : cases) {
    Envelope e(c.h, c.pars, c.abscissae, c.lb, -2, c.ub, 2, c.ns);
    e.m = c.m;
    EXPECT_EQ(e.init(), c.expected) << c.what;
    if (c.expected == 1 || c.expected == 2) {  // nothing written
      for (int v : e.iwv) EXPECT_EQ(v, -7) << c.what;
      for (double v : e.rwv) EXPECT_EQ(v, -7) << c.what;
    }
  }
  // Infinite mass of a one-point envelope (formerly a stale cu).
  Envelope wide(hNormal, {0, 1e300}, {0}, 1, -1e308, 1, 1e308);
  EXPECT_EQ(wide.init(), 9);
}

TEST(ARS, IntersectionFaults) {
  struct Case {
    double x1, y1, yp1, x2, y2, yp2;
    int expected;
    double z, hz;
  };
  const Case cases[] = {
      {-1, -0.5, 1, 1, -0.5, -1, 0, 0, 0.5},                    // symmetric tangents
      {0, 0, 1, 1, 5, -1, 5, NAN, NAN},                        // (1, 5) above the first tangent
      {0, 5, 1, 1, 0, -1, 5, NAN, NAN},                        // (0, 5) above the second
      {0, 0, -1, 2, -2, -1, 0, 1, -1},                         // parallel: the midpoint
      {-7.312715117751976, 10.746662629686307, -1.4695858455634598, -7.311715117751976,
       10.745193043840743, -1.4695858455634698, 7, NAN, NAN},  // rounding puts z outside
  };
  double eps = std::exp(-64.0);
  for (Case c : cases) {
    double z = NAN, hz = NAN;
    int fault = -1;
    intersection_(&c.x1, &c.y1, &c.yp1, &c.x2, &c.y2, &c.yp2, &z, &hz, &eps, &fault);
    EXPECT_EQ(fault, c.expected) << c.x1 << " " << c.x2;
    if (c.expected == 0) {
      EXPECT_DOUBLE_EQ(z, c.z);
      EXPECT_DOUBLE_EQ(hz, c.hz);
    }
  }
}

// A list that runs in a circle (a damaged work array) is reported, not walked
// for ever.
TEST(ARS, CircularListIsATrap) {
  Envelope e(hNormal, {0, 1}, {-1, 0, 1});
  ASSERT_EQ(e.init(), 0);
  const int nn = e.ns + 1;
  int* ipt = e.iwv.data() + 6;
  ipt[2] = 1;  // the rightmost abscissa points back to the leftmost
  double* z = e.rwv.data() + 9;
  double *huz = z + nn, *scum = huz + nn, *x = scum + nn, *hx = x + nn, *hpx = hx + nn;
  x[3] = 5;  // a candidate right of every abscissa at position n + 1
  hNormal(&x[3], &hx[3], &hpx[3], e.pars.data(), nullptr);
  int fault = -1, flag = 0;
  try {
    update_(&e.iwv[3], &e.iwv[0], &e.iwv[1], ipt, scum, &e.rwv[4], x, hx, hpx, z, huz,
            &e.rwv[6], &e.rwv[2], &e.iwv[4], &e.rwv[7], &e.rwv[0], &e.iwv[5], &e.rwv[8],
            &e.rwv[1], &fault, &e.rwv[3], &e.rwv[5]);
  } catch (const returnR& r) {
    flag = r.errflag();
  }
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(LastError::message(),
               "Trap in ARS: infinite while in update_ of ars near l. 810\n\n");
}

// An envelope far above the density (log densities given 50 too high) with no
// room for more points rejects every candidate (close abscissae leave almost
// all mass to the tails, where there is no squeeze): formerly an error that
// ended the chain, now a code the caller can recover from.
TEST(ARS, TooManyAttemptsIsACode) {
  Envelope e(hNormal, {0, 1}, {-0.01, 0, 0.01}, 0, 0, 0, 0, 3);
  for (double& v : e.hx) v += 50;
  ASSERT_EQ(e.init(), 0);
  testR::eval("set.seed(4)");
  GetRNGstate();
  int fault = -1;
  double beta = 123;
  sample_(e.iwv.data(), e.rwv.data(), hNormal, e.pars.data(), nullptr, &beta, &fault);
  PutRNGstate();
  EXPECT_EQ(fault, 8);
  EXPECT_EQ(beta, 123);
  EXPECT_EQ(e.stored(), 3);
}

// A candidate whose log density is not finite leaves no usable envelope:
// formerly the stale one was kept and sampling went on.
TEST(ARS, NonFiniteCandidateGivesAnEnvelopeFault) {
  Envelope e(hNormal, {0, 1}, {-1, 0, 1});
  ASSERT_EQ(e.init(), 0);
  testR::eval("set.seed(5)");
  GetRNGstate();
  int fault = -1;
  double beta = 123;
  int attempts = 0;
  // The squeeze may accept before any evaluation; draw until one is needed.
  while (fault <= 0 && attempts++ < 100) {
    sample_(e.iwv.data(), e.rwv.data(), hNaN, e.pars.data(), nullptr, &beta, &fault);
  }
  PutRNGstate();
  EXPECT_EQ(fault, 9);
}

// Envelope quantiles against R: the envelope is the minimum of the tangents,
// integrated piece by piece between their intersections.
TEST(ARS, QuantilesAgreeWithIntegration) {
  struct Case {
    Target t;
    Vec probs;
  };
  const Case cases[] = {
      {targets[0], {0.001, 0.15, 0.5, 0.85, 0.999}},
      {targets[6], {0.05, 0.3, 0.31, 0.9}},
      {targets[2], {0.01, 0.5, 0.99}},
  };
  for (const Case& c : cases) {
    Envelope e = envelopeOf(c.t);
    ASSERT_EQ(e.init(), 0);
    int k = static_cast<int>(c.probs.size());
    Vec p = c.probs, q(k);
    quantile_(e.iwv.data(), e.rwv.data(), &k, p.data(), q.data());
    const double lo = c.t.lb ? c.t.xlb : -200, hi = c.t.ub ? c.t.xub : 200;
    testR::eval("a <- " + testR::rvec(e.x.data(), 3) + "; h <- " + testR::rvec(e.hx.data(), 3) +
                "; hp <- " + testR::rvec(e.hpx.data(), 3) + "; lo <- " + testR::rvec(&lo, 1) +
                "; hi <- " + testR::rvec(&hi, 1));
    const std::string code = R"(local({
      env <- function(x)
        apply(outer(x, seq_along(a), function(x, k) h[k] + (x - a[k]) * hp[k]), 1, min)
      i <- 1:2; j <- 2:3
      kn <- sort(c(lo, hi, (h[j] - h[i] - hp[j] * a[j] + hp[i] * a[i]) / (hp[i] - hp[j])))
      kn <- kn[kn >= lo & kn <= hi]
      cdf <- function(x) {
        s <- 0
        for (i in seq_len(length(kn) - 1)) {
          u <- min(x, kn[i + 1])
          if (u > kn[i])
            s <- s + integrate(function(t) exp(env(t)), kn[i], u, rel.tol = 1e-12)$value
        }
        s
      }
      tot <- cdf(hi)
      sapply()" + testR::rvec(c.probs.data(), k) + R"(, function(p)
        uniroot(function(x) cdf(x) / tot - p, c(lo, hi), tol = 1e-13)$root)
    }))";
    Vec ref(k);
    ASSERT_EQ(testR::evalDoubles(code, ref.data(), k), k);
    for (int i = 0; i < k; i++) EXPECT_NEAR(q[i], ref[i], 1e-7) << c.t.name << " p=" << p[i];
  }
}

// Tangents at the mode and 2 sd either side of a normal meet at -/+1 sd: the
// tails hold 1/6 of the envelope each, the flat middle 2/3.
TEST(ARS, EnvelopeWithATangentAtTheModeKeepsItsMiddle) {
  for (double level : {0.0, -150.0, -3000.0}) {
    Envelope e(hNormalDeep, {1.5, 1.0, level}, {-0.5, 1.5 + 1e-14, 3.5});
    ASSERT_EQ(e.init(), 0);
    int k = 5;
    Vec p = {1.0 / 6, 1.0 / 3, 0.5, 2.0 / 3, 5.0 / 6}, q(k);
    quantile_(e.iwv.data(), e.rwv.data(), &k, p.data(), q.data());
    const double expected[] = {0.5, 1.0, 1.5, 2.0, 2.5};
    for (int i = 0; i < k; i++) EXPECT_NEAR(q[i], expected[i], 1e-9) << level << " p=" << p[i];
  }
}

TEST(ARS, QuantileCases) {
  Envelope e(hNormal, {0, 1}, {-1, 0, 1});
  ASSERT_EQ(e.init(), 0);
  auto quantiles = [&e](Vec p, int* flag) {
    int k = static_cast<int>(p.size());
    Vec q(k, -99);
    *flag = 0;
    try {
      quantile_(e.iwv.data(), e.rwv.data(), &k, p.data(), q.data());
    } catch (const returnR& r) {
      *flag = r.errflag();
    }
    return q;
  };
  int flag;
  Vec q = quantiles({0.15, 0.5, 0.85}, &flag);
  EXPECT_EQ(flag, 0);
  EXPECT_NEAR(q[0], -q[2], 1e-12);
  EXPECT_NEAR(q[1], 0, 1e-12);
  EXPECT_LT(q[0], q[1]);

  q = quantiles({0, 0.5, 1}, &flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(q[0], -3.4028234663852886e38);
  EXPECT_EQ(q[2], 3.4028234663852886e38);

  struct Bad {
    Vec p;
    const char* message;
  };
  const Bad bad[] = {
      {{0.5, 0.15}, "C++ Error: Probabilities not sorted in quantile_.\n\n"},
      {{-0.1, 0.5}, "C++ Error: Not a probability supplied to quantile_.\n\n"},
      {{0.5, 1.2}, "C++ Error: Not a probability supplied to quantile_.\n\n"},
      {{0.2, NAN}, "C++ Error: Not a probability supplied to quantile_.\n\n"},
  };
  for (const Bad& b : bad) {
    q = quantiles(b.p, &flag);
    EXPECT_EQ(flag, 99);
    EXPECT_STREQ(LastError::message(), b.message);
    for (double v : q) EXPECT_EQ(v, -99) << "written before the check";
  }

  // Bounded: the bounds themselves.
  Envelope t = envelopeOf(targets[6]);
  ASSERT_EQ(t.init(), 0);
  int k = 2;
  Vec p = {0, 1}, qb(2);
  quantile_(t.iwv.data(), t.rwv.data(), &k, p.data(), qb.data());
  EXPECT_EQ(qb[0], -0.5);
  EXPECT_EQ(qb[1], 1);

  // A damaged envelope giving a non-finite quantile is a trap.
  e.rwv[9 + 4 * 11] = NAN;  // hx of the first abscissa
  struct Ctx { Envelope* e; int flag; } ctx{&e, 0};
  const std::string err = testR::captureStderr(
      [](void* d) {
        Ctx* c = static_cast<Ctx*>(d);
        int k1 = 1;
        double p1 = 0.1, q1 = 0;
        try {
          quantile_(c->e->iwv.data(), c->e->rwv.data(), &k1, &p1, &q1);
        } catch (const returnR& r) {
          c->flag = r.errflag();
        }
      },
      &ctx);
  EXPECT_EQ(ctx.flag, 1);
  EXPECT_STREQ(LastError::message(), "Trap in ARS: NaN is not allowed\n\n");
  // The NaN's sign follows the arithmetic that made it (it differs between
  // optimised and sanitizer builds).
  EXPECT_TRUE(err == "Quantile equal to nan in quantile_ of ars  " ||
              err == "Quantile equal to -nan in quantile_ of ars  ")
      << err;
}

}  // namespace

namespace {

// R's own generators never return exactly 0, so a user-supplied generator
// (R's documented hook, compiled here) plays a script of uniforms.
class ScriptedUniforms {
 public:
  ScriptedUniforms() {
    testR::eval(R"(
      .ars_rng <- local({
        dir <- tempfile("ars_rng"); dir.create(dir)
        src <- file.path(dir, "script_rng.c")
        writeLines(c(
          "#include <R_ext/Random.h>",
          "static double script[64], out; static int len = 0, pos = 0;",
          "static unsigned int state = 12345u;",
          "double *user_unif_rand(void) {",
          "  if (pos < len) out = script[pos++];",
          "  else { state = 69069u * state + 1u; out = (state + 0.5) / 4294967296.0; }",
          "  return &out;",
          "}",
          "void set_script(double *v, int *n) {",
          "  len = *n > 64 ? 64 : *n; pos = 0;",
          "  for (int i = 0; i < len; i++) script[i] = v[i];",
          "}"), src)
        old <- setwd(dir)
        status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "script_rng.c"),
                          stdout = FALSE, stderr = FALSE)
        setwd(old)
        so <- file.path(dir, paste0("script_rng", .Platform$dynlib.ext))
        list(dir = dir, so = so, ok = status == 0 && file.exists(so))
      })
    )");
    double ok = 0;
    testR::evalDoubles(".ars_rng$ok", &ok, 1);
    ok_ = ok != 0;
    if (ok_) testR::eval("dyn.load(.ars_rng$so); RNGkind('user-supplied')");
  }
  ~ScriptedUniforms() {
    if (ok_) testR::eval("RNGkind('Mersenne-Twister'); set.seed(1); dyn.unload(.ars_rng$so)");
    testR::eval("unlink(.ars_rng$dir, recursive = TRUE); rm(.ars_rng)");
  }
  bool ok() const { return ok_; }
  void play(const std::string& values) {
    testR::eval("local({ v <- as.double(" + values +
                "); .C('set_script', v, length(v), PACKAGE = 'script_rng') })");
  }

 private:
  bool ok_ = false;
};

int evals = 0;
void hNormalCounted(const double* x, double* h, double* hp, const double* pars, const int* ip) {
  hNormal(x, h, hp, pars, ip);
  evals++;
}

TEST(ARS, ZeroFromTheGenerator) {
  ScriptedUniforms rng;
  ASSERT_TRUE(rng.ok()) << "could not build the scripted generator with R CMD SHLIB";

  Envelope e(hNormal, {0, 1}, {-1, 0, 1});
  ASSERT_EQ(e.init(), 0);
  int fault = -1;
  double beta = 123;
  evals = 0;

  // u1 = 0: code 6 at once, nothing evaluated or drawn.
  rng.play("c(0, 0.25)");
  GetRNGstate();
  sample_(e.iwv.data(), e.rwv.data(), hNormalCounted, e.pars.data(), nullptr, &beta, &fault);
  const double next = unif_rand();
  PutRNGstate();
  EXPECT_EQ(fault, 6);
  EXPECT_EQ(beta, 123);
  EXPECT_EQ(evals, 0);
  EXPECT_EQ(next, 0.25);

  // u2 = 0: the attempt is finished (log 0 accepts) and code 6 reported.
  rng.play("c(0.5, 0)");
  GetRNGstate();
  sample_(e.iwv.data(), e.rwv.data(), hNormalCounted, e.pars.data(), nullptr, &beta, &fault);
  PutRNGstate();
  EXPECT_EQ(fault, 6);
  EXPECT_NEAR(beta, 0, 1e-12);  // the median of the symmetric envelope

  // The same candidate with u2 = 0.3: accepted by the squeeze, no code.
  rng.play("c(0.5, 0.3)");
  GetRNGstate();
  sample_(e.iwv.data(), e.rwv.data(), hNormalCounted, e.pars.data(), nullptr, &beta, &fault);
  PutRNGstate();
  EXPECT_EQ(fault, 0);
  EXPECT_NEAR(beta, 0, 1e-12);
  EXPECT_EQ(evals, 0) << "the squeeze accepts at an abscissa";
  EXPECT_EQ(e.stored(), 3);
}

}  // namespace
