// Slice samplers: plain-R transcriptions reproduce their uniform streams draw
// for draw, long chains have the target distribution, and the shrinkage loops
// end (with a report) when the current point is not in the slice.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/returnR.h"
#include "dist/slice_sampling.h"
#include "embeddedR.h"

namespace {

using Vec = std::vector<double>;

// Evaluation counter of the test densities; past the limit they throw, so a
// loop that does not end fails the test instead of hanging it.
long nEval = 0, evalLimit = 0;
// Belongs to no exception hierarchy, so a handler for returnR does not take it for a reported
// error.
struct Runaway {};
// A limit of 0 means none. The counter is not reset here: a test sets nEval to 0 before it counts,
// and sets evalLimit back to 0 afterwards, because both are shared by all tests.
void counted() {
  nEval++;
  if (evalLimit > 0 && nEval > evalLimit) throw Runaway();
}

// Log densities written with the same arithmetic as their R forms below, so
// both sides see bit-identical values.
void gNormal(const double* x, double* g, const double*, const int*) {
  // The minus sign binds to the first factor, so x = 0 gives negative zero. The messages expected
  // further down therefore show g(x0) = -0.
  counted();
  *g = -*x * *x / 2;
}
// Two equal normal humps around -2 and 2 with standard deviation 0.5, up to a constant. A slice
// above the valley between them falls into two pieces.
void gBimodal(const double* x, double* g, const double*, const int*) {
  counted();
  *g = std::log(std::exp(-2 * (*x + 2) * (*x + 2)) + std::exp(-2 * (*x - 2) * (*x - 2)));
}
// The gamma density with shape 3 up to a constant. Minus infinity at x <= 0 keeps such points out
// of every slice and avoids the logarithm there.
void gGamma3(const double* x, double* g, const double*, const int*) {
  counted();
  *g = *x > 0 ? 2 * std::log(*x) - *x : R_NegInf;
}
// A normal density cut to [-0.5, 2], ends included. Outside it is minus infinity.
void gTrunc(const double* x, double* g, const double*, const int*) {
  counted();
  *g = (*x >= -0.5 && *x <= 2) ? -*x * *x / 2 : R_NegInf;
}

// The slice {g > z} of each unimodal target.
void exactNormal(double z, double* in) {
  // Solves -x * x / 2 = z, so z must not be positive. For z = -2 the slice is (-2, 2).
  const double r = std::sqrt(-2 * z);
  in[0] = -r;
  in[1] = r;
}
void exactTrunc(double z, double* in) {
  const double r = std::sqrt(-2 * z);
  // Cuts the normal slice to the support: z = -0.5 gives r = 1 and the interval from -0.5 to 1.
  in[0] = std::max(-r, -0.5);
  in[1] = std::min(r, 2.0);
}
void exactGamma3(double z, double* in) {  // roots of 2 log x - x = z around the mode 2
  auto root = [z](double lo, double hi, bool increasing) {
    for (int k = 0; k < 200; k++) {
      const double mid = 0.5 * (lo + hi), gm = 2 * std::log(mid) - mid;
      // On the rising branch a value above z means the root lies to the left, on the falling
      // branch to the right. Comparing with `increasing` covers both with one test.
      if ((gm > z) == increasing)
        hi = mid;
      else
        lo = mid;
    }
    return 0.5 * (lo + hi);
  };
  in[0] = root(0, 2, true);
  // The upper start must lie beyond the root. For z = -1 it is 32, where the log density is about
  // -25, far below z.
  in[1] = root(2, 2 + 10 * (2 - z), false);
}

// One test distribution with all that the C++ and the R side need to run the same chain on it.
struct Target {
  const char* name;
  ss_logdens_fn g;
  // Must keep the order of operations of g, since the chains are compared for exact equality and a
  // differently rounded result would part them.
  const char* rg;   // the same density in R
  const char* cdf;  // R expression of the distribution function at q
  // An entry counts only where isBound is 1; the zeros elsewhere are fillers.
  double bound[2];
  int isBound[2];
  // The start must have a finite log density, or the first slice level would be minus infinity.
  double x0, w;
  // Null for the bimodal target, whose slice need not be one interval, so ExactAlternate must not
  // be run on it.
  void (*exact)(double z, double* interval);
};

// The order matters: the comparison with R picks targets by index, and the Kolmogorov test takes
// the first three, the ones with a distribution function.
const Target targets[] = {
    {"normal", gNormal, "function(x) -x * x / 2", "pnorm(q)", {0, 0}, {0, 0}, 0.3, 1.5,
     exactNormal},
    {"gamma3", gGamma3, "function(x) if (x > 0) 2 * log(x) - x else -Inf", "pgamma(q, 3)",
     {0, 0}, {1, 0}, 2.0, 2.0, exactGamma3},
    {"truncated", gTrunc, "function(x) if (x >= -0.5 && x <= 2) -x * x / 2 else -Inf",
     "(pnorm(q) - pnorm(-0.5)) / (pnorm(2) - pnorm(-0.5))", {-0.5, 2}, {1, 1}, 0.1, 0.7,
     exactTrunc},
    {"bimodal", gBimodal,
     "function(x) log(exp(-2 * (x + 2) * (x + 2)) + exp(-2 * (x - 2) * (x - 2)))", nullptr,
     {0, 0}, {0, 0}, 1.8, 0.8, nullptr},
};

// How one transition finds its interval and its new point.
enum Method {
  // The values index methodNames, so the two lists must keep the same order.
  SteppingShrink = 0,    // stepping out, shrinkage
  DoublingShrink,        // doubling, shrinkage with the doubling test
  DoublingUnimodal,      // both with unimodal = 1
  SteppingOverrelax,     // stepping out; shrinkage and bisection overrelaxation alternate
  ExactAlternate,        // exact slice; exact shrinkage and exact overrelaxation alternate
};
// These names are also the labels of the switch in the R function ss_chain, so a change here needs
// the same change there.
const char* methodNames[] = {"stepping-out", "doubling", "doubling-unimodal",
                             "bisection-overrelax", "exact"};

struct Settings {
  // Limits for stepping out, doubling and bisection. The R chain is called without them and uses
  // its own defaults of 10, 8 and 10, so the two places must agree.
  int m = 10, p = 8, a = 10;
};

double eval(const Target& t, double x) {
  double g;
  t.g(&x, &g, nullptr, nullptr);
  return g;
}

// n transitions from t.x0; row i of the result holds x, L, R after step i.
Vec runChain(const Target& t, Method method, int n, const Settings& s = Settings()) {
  // Holds three numbers per transition, so the x of transition i, counted from 0, is element 3 *
  // i.
  Vec out;
  out.reserve(3 * n);
  double x = t.x0;
  const int zero = 0, one = 1, unimodal = method == DoublingUnimodal;
  for (int i = 1; i <= n; i++) {
    // On the log scale, subtracting a standard exponential equals multiplying the density by a
    // uniform number. This draws the slice level below the current point, and it must come before
    // the draws of the interval.
    const double z = eval(t, x) - exp_rand();
    double in[2], gin[2], x1 = 0;
    switch (method) {
      case SteppingShrink:
        ss_stepping_out(in, gin, &x, &z, &t.w, &s.m, t.bound, t.isBound, t.g, nullptr, nullptr);
        // The two zeros switch off the doubling test and the unimodal flag, as stepping out needs
        // no such test.
        ss_shrinkage_sample(&x1, in, gin, &x, &z, &t.w, &zero, &zero, t.g, nullptr, nullptr);
        break;
      case DoublingShrink:
      case DoublingUnimodal:
        ss_doubling(in, gin, &x, &z, &t.w, &s.p, t.bound, t.isBound, &unimodal, t.g, nullptr,
                    nullptr);
        // The interval came from doubling, so the acceptance test is requested. With unimodal = 1
        // the R transcription does without it, and equal results show that the routine does too.
        ss_shrinkage_sample(&x1, in, gin, &x, &z, &t.w, &one, &unimodal, t.g, nullptr, nullptr);
        break;
      case SteppingOverrelax:
        ss_stepping_out(in, gin, &x, &z, &t.w, &s.m, t.bound, t.isBound, t.g, nullptr, nullptr);
        // The count starts at 1 as in R, so both sides shrink on odd steps and overrelax on even
        // ones. In the transcription overrelaxation draws no random number, so a shift by one
        // would part the streams.
        if (i % 2)
          ss_shrinkage_sample(&x1, in, gin, &x, &z, &t.w, &zero, &zero, t.g, nullptr, nullptr);
        else
          ss_bisection_overrelax(&x1, in, &x, &z, &t.w, &s.a, &zero, t.g, nullptr, nullptr);
        break;
      case ExactAlternate:
        t.exact(z, in);
        // ss_exact_sample takes the log densities at both ends along with the interval, so they
        // are computed here first.
        gin[0] = eval(t, in[0]);
        gin[1] = eval(t, in[1]);
        if (i % 2)
          ss_exact_sample(&x1, in, gin, &x, &z, t.g, nullptr, nullptr);
        else
          ss_exact_overrelax(&x1, in, &x, &z, t.g, nullptr, nullptr);
        break;
    }
    x = x1;
    out.push_back(x);
    // The ends are stored as the routine left them, after shrinkage or narrowing, and not as first
    // found. The R chain returns them in the same state.
    out.push_back(in[0]);
    out.push_back(in[1]);
  }
  return out;
}

// Plain-R transcription of the seven routines and of runChain.
void defineR() {
  // What counts in this code is the order and number of random draws. Stepping out, for instance,
  // draws first for the position and then for the split of the steps, and doubling draws for a
  // side only while both can still grow. The text goes to R unformatted, so %% is R's modulo
  // operator.
  testR::eval(R"(
    ss_stepping_out <- function(g, x0, z, w, m, bound, is_bound) {
      L <- x0 - runif(1) * w; R <- L + w
      J <- floor(m * runif(1)); K <- (m - 1) - J
      gL <- g(L); gR <- g(R)
      while (J > 0 && gL > z) { L <- L - w; gL <- g(L); J <- J - 1 }
      while (K > 0 && gR > z) { R <- R + w; gR <- g(R); K <- K - 1 }
      if (is_bound[1] && bound[1] >= L) L <- bound[1]
      if (is_bound[2] && R >= bound[2]) R <- bound[2]
      c(L, R)
    }
    ss_doubling <- function(g, x0, z, w, p, bound, is_bound, unimodal) {
      K <- p
      L <- x0 - runif(1) * w; R <- L + w; gL <- g(L); gR <- g(R)
      canL <- TRUE; canR <- TRUE
      if (is_bound[1] && bound[1] >= L) canL <- FALSE
      if (is_bound[2] && R >= bound[2]) canR <- FALSE
      if (unimodal) {
        if (z >= gL) { canL <- FALSE; if (z >= gR) canR <- FALSE }
        else if (z >= gR) canR <- FALSE
      }
      if (!canL && !canR) K <- 0
      while (K > 0 && (z < gL || z < gR)) {
        left <- if (canL && canR) runif(1) < 0.5 else canL
        if (left) {
          L <- L - (R - L); gL <- g(L)
          if ((is_bound[1] && bound[1] >= L) || (unimodal && z >= gL)) canL <- FALSE
        } else {
          R <- R + (R - L); gR <- g(R)
          if ((is_bound[2] && R >= bound[2]) || (unimodal && z >= gR)) canR <- FALSE
        }
        K <- K - 1
        if (!canL && !canR) K <- 0
      }
      c(L, R)
    }
    ss_accept_doubling <- function(g, x0, x1, z, w, int) {
      Lh <- int[1]; Rh <- int[2]
      if (!(Rh - Lh > 1.1 * w)) return(TRUE)
      gL <- g(Lh); gR <- g(Rh); D <- FALSE
      while (Rh - Lh > 1.1 * w) {
        M <- (Lh + Rh) / 2
        if (x1 < M) { if (x0 >= M) D <- TRUE; Rh <- M; gR <- g(Rh) }
        else { if (x0 < M) D <- TRUE; Lh <- M; gL <- g(Lh) }
        if (D && z >= gL && z >= gR) return(FALSE)
      }
      TRUE
    }
    ss_shrink <- function(g, x0, z, w, int, test_doubling) {
      repeat {
        x1 <- int[1] + runif(1) * (int[2] - int[1]); gx <- g(x1)
        if (gx > z && (!test_doubling || ss_accept_doubling(g, x0, x1, z, w, int)))
          return(c(x1, int))
        if (x1 < x0) int[1] <- x1 else int[2] <- x1
      }
    }
    ss_bisection_overrelax <- function(g, x0, z, w, a, int) {
      L <- int[1]; R <- int[2]
      if (R - L < 1.1 * w) repeat {
        M <- (L + R) / 2
        if (a == 0 || g(M) > z) break
        if (M < x0) L <- M else R <- M
        a <- a - 1; w <- w / 2
      }
      Lh <- L; Rh <- R; actL <- TRUE; actR <- TRUE
      while (a > 0) {
        a <- a - 1; w <- w / 2
        if (actL) { if (z >= g(Lh + w)) Lh <- Lh + w else actL <- FALSE }
        if (actR) { if (z >= g(Rh - w)) Rh <- Rh - w else actR <- FALSE }
        if (!actL && !actR) break
      }
      x1 <- Lh + Rh - x0
      if (z >= g(x1)) x1 <- x0
      c(x1, L, R)
    }
    ss_exact_overrelax <- function(g, x0, z, int) {
      x1 <- int[1] + int[2] - x0
      if (z >= g(x1)) x1 <- x0
      c(x1, int)
    }
    ss_chain <- function(method, g, x0, w, n, bound, is_bound, exact = NULL,
                         m = 10, p = 8, a = 10) {
      out <- numeric(0); x <- x0
      for (i in seq_len(n)) {
        z <- g(x) - rexp(1)
        r <- switch(method,
          "stepping-out" =
            ss_shrink(g, x, z, w, ss_stepping_out(g, x, z, w, m, bound, is_bound), FALSE),
          "doubling" =
            ss_shrink(g, x, z, w, ss_doubling(g, x, z, w, p, bound, is_bound, FALSE), TRUE),
          "doubling-unimodal" =
            ss_shrink(g, x, z, w, ss_doubling(g, x, z, w, p, bound, is_bound, TRUE), FALSE),
          "bisection-overrelax" = {
            int <- ss_stepping_out(g, x, z, w, m, bound, is_bound)
            if (i %% 2) ss_shrink(g, x, z, w, int, FALSE)
            else ss_bisection_overrelax(g, x, z, w, a, int)
          },
          "exact" = {
            int <- exact(z)
            if (i %% 2) ss_shrink(g, x, z, w, int, FALSE) else ss_exact_overrelax(g, x, z, int)
          })
        x <- r[1]; out <- c(out, r)
      }
      out
    }
    exact_normal <- function(z) { r <- sqrt(-2 * z); c(-r, r) }
    exact_truncated <- function(z) { r <- sqrt(-2 * z); c(max(-r, -0.5), min(r, 2)) }
  )");
}

// Cut to the number of values R returned, so a caller can tell from size() whether it got as many
// as expected.
Vec fromR(const std::string& code, int n) {
  Vec v(n + 1);
  v.resize(testR::evalDoubles(code, v.data(), n + 1));
  return v;
}

TEST(SliceSampling, PlainRTranscriptionsReproduceTheStreams) {
  defineR();
  // exactR names the R function for the exact slice and is null for the methods that search for
  // their interval.
  struct Case { int target; Method method; const char* exactR; };
  const Case cases[] = {
      {0, SteppingShrink, nullptr},   {0, DoublingShrink, nullptr},
      {0, DoublingUnimodal, nullptr}, {0, SteppingOverrelax, nullptr},
      {0, ExactAlternate, "exact_normal"},
      {1, SteppingShrink, nullptr},   {1, DoublingShrink, nullptr},
      {1, SteppingOverrelax, nullptr},
      {2, SteppingShrink, nullptr},   {2, DoublingUnimodal, nullptr},
      {2, SteppingOverrelax, nullptr}, {2, ExactAlternate, "exact_truncated"},
      {3, SteppingShrink, nullptr},   {3, DoublingShrink, nullptr},
  };
  const int n = 300;
  int seed = 100;
  for (const Case& c : cases) {
    const Target& t = targets[c.target];
    const std::string what = std::string(t.name) + " / " + methodNames[c.method];
    seed++;
    testR::eval("set.seed(" + std::to_string(seed) + ")");
    // set.seed changes the state kept on the R side; GetRNGstate loads it for the C generators.
    // PutRNGstate has to follow before R draws again.
    GetRNGstate();
    const Vec got = runChain(t, c.method, n);
    // One more draw after the chain. If it equals R's next number, both sides used equally many
    // random numbers, which equal chain values alone would not prove.
    const double next = unif_rand();
    PutRNGstate();

    char call[512];
    std::snprintf(call, sizeof call,
                  "{set.seed(%d); r <- ss_chain('%s', %s, %.17g, %.17g, %d, c(%.17g, %.17g), "
                  "c(%d, %d)%s%s); c(r, runif(1))}",
                  seed, methodNames[c.method], t.rg, t.x0, t.w, n, t.bound[0], t.bound[1],
                  t.isBound[0], t.isBound[1], c.exactR ? ", exact = " : "",
                  c.exactR ? c.exactR : "");
    const Vec ref = fromR(call, 3 * n + 1);
    ASSERT_EQ(ref.size(), got.size() + 1) << what;
    for (int i = 0; i < 3 * n; i++) ASSERT_EQ(got[i], ref[i]) << what << " at " << i;
    EXPECT_EQ(next, ref[3 * n]) << what << ": the streams part after the chain";
  }
}

// Thinned draws of long chains against the exact distribution function.
TEST(SliceSampling, LongChainsPassKolmogorovTests) {
  // The Kolmogorov test assumes independent draws, while neighbours in a chain depend on each
  // other. Keeping every 15th of 60000 transitions weakens that.
  const int thin = 15, keep = 4000;
  const Method methods[] = {SteppingShrink, DoublingShrink, DoublingUnimodal, SteppingOverrelax,
                            ExactAlternate};
  int seed = 2000;
  for (int ti = 0; ti < 3; ti++) {
    const Target& t = targets[ti];
    for (Method m : methods) {
      testR::eval("set.seed(" + std::to_string(++seed) + ")");
      GetRNGstate();
      const Vec chain = runChain(t, m, thin * keep);
      PutRNGstate();
      Vec draws;
      // The first draw kept is transition 15, at index 14, so exactly 4000 draws come out.
      for (int i = thin - 1; i < thin * keep; i += thin) {
        draws.push_back(chain[3 * i]);
        ASSERT_TRUE(!t.isBound[0] || chain[3 * i] >= t.bound[0]) << t.name;
        ASSERT_TRUE(!t.isBound[1] || chain[3 * i] <= t.bound[1]) << t.name;
      }
      // Starts at an impossible value, so the check below fails if R gives no p-value.
      double p = -1;
      testR::evalDoubles(std::string("ks.test(") + testR::rvec(draws.data(), keep) +
                             ", function(q) " + t.cdf + ")$p.value",
                         &p, 1);
      // The seeds are fixed, so a result repeats from run to run; the low threshold leaves room
      // for the fifteen combinations tested.
      EXPECT_GT(p, 0.001) << t.name << " / " << methodNames[m];
    }
  }
}

TEST(SliceSampling, EdgeCases) {
  const double bound[2] = {0, 0};
  const int noBound[2] = {0, 0}, zero = 0, one = 1;
  const double w = 1.0;
  double in[2], gin[2];

  // m = 1: no step on either side, whatever the density.
  {
    // The slice at z = -50 reaches from -10 to 10, so both ends lie well inside it and nothing but
    // m = 1 keeps the interval from growing.
    const double x0 = 0.2, z = -50;
    testR::eval("set.seed(1)");
    GetRNGstate();
    nEval = 0;
    ss_stepping_out(in, gin, &x0, &z, &w, &one, bound, noBound, gNormal, nullptr, nullptr);
    PutRNGstate();
    // One evaluation at each end of the first interval and none for a step.
    EXPECT_EQ(nEval, 2);
    EXPECT_EQ(in[1] - in[0], w);
    EXPECT_LE(in[0], x0);
    EXPECT_GE(in[1], x0);
  }
  // p = 0: the initial interval of width w.
  {
    const double x0 = 0.2, z = -50;
    testR::eval("set.seed(2)");
    GetRNGstate();
    nEval = 0;
    ss_doubling(in, gin, &x0, &z, &w, &zero, bound, noBound, &zero, gNormal, nullptr, nullptr);
    PutRNGstate();
    EXPECT_EQ(nEval, 2);
    // Repeats the seed in R to get the one uniform number that placed the interval.
    const Vec u = fromR("{set.seed(2); runif(1)}", 1);
    EXPECT_EQ(in[0], x0 - u[0] * w);
    EXPECT_EQ(in[1], in[0] + w);
  }
  // An interval no wider than 1.1 w is accepted without evaluating g.
  {
    // The level of 10 is above the largest log density, 0. Had the halving begun, the midpoint
    // 0.05 would separate x0 from x1 with both ends outside the slice, and the answer would be 0.
    // The width check must come first.
    const double x0 = 0, x1 = 0.5, z = 10, narrow[2] = {-0.5, 0.6};
    int accept = -1;
    nEval = 0;
    ss_accept_doubling(&accept, &x0, &x1, &z, &w, narrow, gNormal, nullptr, nullptr);
    EXPECT_EQ(accept, 1);
    EXPECT_EQ(nEval, 0);
  }
  // Exact overrelaxation on (0, 4) from 1 proposes 3, and stays when 3 is
  // outside the slice; no random number is drawn.
  {
    const double x0 = 1, interval[2] = {0, 4};
    double x1 = 0;
    const double zIn = -5, zOut = -4;  // g(3) = -4.5
    testR::eval("set.seed(3)");
    GetRNGstate();
    ss_exact_overrelax(&x1, interval, &x0, &zIn, gNormal, nullptr, nullptr);
    EXPECT_EQ(x1, 3);
    ss_exact_overrelax(&x1, interval, &x0, &zOut, gNormal, nullptr, nullptr);
    EXPECT_EQ(x1, 1);
    const double u = unif_rand();
    PutRNGstate();
    // Equal to the first number after the seed, so neither call above drew one.
    EXPECT_EQ(u, fromR("{set.seed(3); runif(1)}", 1)[0]);
  }
  // Exact shrinkage stays inside the interval and leaves its shrunk ends,
  // which still hold x0, with their log densities.
  {
    testR::eval("set.seed(4)");
    GetRNGstate();
    for (int k = 0; k < 200; k++) {
      // The level lies 0.2 below the density at x0, so x0 is in the slice. For x0 = 0 the slice is
      // about (-0.63, 0.63), well inside the starting interval.
      const double x0 = -1 + 0.01 * k, z = eval(targets[0], x0) - 0.2;
      double interval[2] = {-3, 3}, g2[2] = {-4.5, -4.5}, x1 = 99;
      ss_exact_sample(&x1, interval, g2, &x0, &z, gNormal, nullptr, nullptr);
      ASSERT_GE(x1, -3);
      ASSERT_LE(x1, 3);
      EXPECT_GT(eval(targets[0], x1), z);
      EXPECT_GE(interval[0], -3);
      EXPECT_LE(interval[1], 3);
      EXPECT_LE(interval[0], x0);
      EXPECT_GE(interval[1], x0);
      // An end that never moved keeps the -4.5 passed in, which is the log density at 3 and -3. An
      // end that moved must come with a newly computed value.
      if (interval[0] > -3) {
        EXPECT_EQ(g2[0], eval(targets[0], interval[0]));
      }
      if (interval[1] < 3) {
        EXPECT_EQ(g2[1], eval(targets[0], interval[1]));
      }
    }
    PutRNGstate();
  }
}

// A negative number of bisections allows none (counting down from it would
// not stop at 0).
TEST(SliceSampling, NegativeBisectionCountAllowsNone) {
  // The interval is 2.4 wide, less than 1.1 * 4, so the routine enters its narrowing stage, where
  // the negative count matters first.
  const double x0 = 0.1, z = -0.5, w = 4;
  double in[2] = {-1.2, 1.2}, x1 = 99;
  const int a = -1, unused = 0;
  nEval = 0;
  // Turns a loop that does not end into a Runaway; the marker -99 then fails the check on x1.
  evalLimit = 100000;
  try {
    ss_bisection_overrelax(&x1, in, &x0, &z, &w, &a, &unused, gNormal, nullptr, nullptr);
  } catch (const Runaway&) {
    x1 = -99;
  }
  evalLimit = 0;
  EXPECT_EQ(nEval, 1);  // only the reflected point
  EXPECT_EQ(x1, -0.1);  // -1.2 + 1.2 - 0.1, in the slice
  EXPECT_EQ(in[0], -1.2);
  EXPECT_EQ(in[1], 1.2);
}

// Formerly the shrinkage loops ran for ever when x0 was not in the slice.
TEST(SliceSampling, ShrinkageFromOutsideTheSliceIsReported) {
  struct Case {
    const char* what;
    double x0, z, L, R;
    int doubling;
    // A format with one %s for the routine's name, filled in by snprintf below, so it must hold no
    // other percent sign.
    const char* message;
  };
  const Case cases[] = {
      {"z above g(x0)", 0.0, 1.0, -2, 2, 0,
       "Trap in slice sampler: %s(). The current point is not in the slice (x0 = 0, g(x0) = -0, "
       "z = 1)\n\n"},
      {"z above g(x0), doubling test", 0.0, 1.0, -2, 2, 1,
       "Trap in slice sampler: %s(). The current point is not in the slice (x0 = 0, g(x0) = -0, "
       "z = 1)\n\n"},
      {"z NaN", 0.5, NAN, -2, 2, 0,
       "Trap in slice sampler: %s(). The current point is not in the slice (x0 = 0.5, "
       "g(x0) = -0.125, z = nan)\n\n"},
      {"x0 outside the interval", 0.0, -1.0, 5, 6, 0,
       "Trap in slice sampler: %s(). No point of the slice found in 10000 shrinkage steps "
       "(x0 = 0, z = -1, interval = (5, "},
  };
  const int zero = 0, one = 1;
  const double w = 1;
  for (const Case& c : cases) {
    for (int exact = 0; exact <= 1; exact++) {
      if (exact && c.doubling) continue;  // ss_exact_sample has no doubling test
      const char* routine = exact ? "ss_exact_sample" : "ss_shrinkage_sample";
      // x1 starts at 99 and must still be 99 after the error: no point is handed out when the
      // sampler gives up.
      double interval[2] = {c.L, c.R}, g2[2] = {0, 0}, x1 = 99;
      testR::eval("set.seed(5)");
      GetRNGstate();
      nEval = 0;
      // Far above the 10000 shrinkage steps the routine allows itself, so its own report comes
      // first and Runaway marks a real failure.
      evalLimit = 1000000;
      int flag = 0;
      try {
        if (exact)
          ss_exact_sample(&x1, interval, g2, &c.x0, &c.z, gNormal, nullptr, nullptr);
        else
          ss_shrinkage_sample(&x1, interval, g2, &c.x0, &c.z, &w, c.doubling ? &one : &zero,
                              &zero, gNormal, nullptr, nullptr);
      } catch (const returnR& e) {
        // The routines are called directly here, so their error arrives as a returnR exception and
        // not as a flag.
        flag = e.errflag();
      } catch (const Runaway&) {
        flag = -1;
      }
      evalLimit = 0;
      PutRNGstate();
      EXPECT_EQ(flag, 1) << c.what << " / " << routine;
      EXPECT_EQ(x1, 99) << c.what;
      char expected[400];
      std::snprintf(expected, sizeof expected, c.message, routine);
      // Points from 5 to 6 are all above x0 = 0, so each rejected one moves the upper end down
      // towards 5. Where it stops depends on the draws, so the text is compared only up to the
      // lower end.
      if (std::string(c.what) == "x0 outside the interval") {
        // The upper end has shrunk onto L up to rounding.
        EXPECT_EQ(std::string(LastError::message()).rfind(expected, 0), 0u)
            << c.what << ": " << LastError::message();
      } else {
        EXPECT_STREQ(LastError::message(), expected) << c.what << " / " << routine;
      }
    }
  }
}

TEST(SliceSampling, DoublingTestEndsAndChecksTheWidth) {
  // A width below the spacing of doubles near x0: the halving stops when the
  // ends are neighbours instead of going on for ever.
  const double x0 = 1e10, x1 = 1e10 + 0.25, z = -1e30, tiny = 1e-20;
  // Doubles near 1e10 are about 2e-6 apart, so a width of 2 can be halved some twenty times before
  // the ends are neighbours. The limit of 200 evaluations leaves ample room.
  const double interval[2] = {1e10 - 1, 1e10 + 1};
  int accept = -1;
  nEval = 0;
  evalLimit = 100000;
  try {
    ss_accept_doubling(&accept, &x0, &x1, &z, &tiny, interval, gNormal, nullptr, nullptr);
  } catch (const Runaway&) {
    accept = -2;
  }
  evalLimit = 0;
  EXPECT_EQ(accept, 1);
  EXPECT_LT(nEval, 200);

  // NaN is listed because it fails every comparison, so a check written as w <= 0 would let it
  // through.
  const double bad[] = {0.0, -1.0, NAN};
  for (double w : bad) {
    int flag = 0;
    try {
      ss_accept_doubling(&accept, &x0, &x1, &z, &w, interval, gNormal, nullptr, nullptr);
    } catch (const returnR& e) {
      flag = e.errflag();
    }
    EXPECT_EQ(flag, 1) << "w = " << w;
    EXPECT_NE(std::string(LastError::message()).find("ss_accept_doubling(). Width w"),
              std::string::npos);
  }
}

}  // namespace
