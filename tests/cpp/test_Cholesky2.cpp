/*
 * Checks packed-storage Cholesky factorisation, inversion, linear solving and two small matrix
 * helpers against results that an embedded R session computes for the same input. A typical test
 * evaluates R code that leaves matrices such as A, b and R in R's global environment, copies the
 * lower triangle out column by column, runs the C++ routine on that copy and compares it with
 * another R expression. The R variables are therefore shared state: the expression that defines
 * them has to run before the reads that name them, and a later setup replaces them. The tests also
 * pin down the signed rank that the routines return and which buffers stay untouched when a
 * factorisation does not reach full rank.
 */
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/Cholesky2.h"
#include "core/MatrixLT.h"
#include "core/returnR.h"
#include "embeddedR.h"

namespace {

// Has to stay a vector of double, because its storage is handed directly to the routines and to R
// as a double buffer.
typedef std::vector<double> Vec;

int packedLength(int n) { return n * (n + 1) / 2; }

// Gives the position of each diagonal element in the packed lower triangle. Column j holds n - j
// values, so for n = 4 the result is 0, 4, 7, 9, and element (i, j) with i >= j sits at d[j] + i -
// j.
std::vector<int> diagIndex(int n) {
  std::vector<int> d(n);
  for (int j = 0; j < n; j++) d[j] = j * (2 * n - j + 1) / 2;
  return d;
}

// Values of an R expression (evaluated in the global environment).
Vec vectorR(const std::string& expr, int len) {
  // Sized before the call because R's values are written straight into this buffer; the check
  // below then catches an expression whose length differs from len.
  Vec v(len);
  EXPECT_EQ(testR::evalDoubles(expr, v.data(), len), len) << expr;
  return v;
}

// Packed lower triangle, column by column, of an R matrix of order n.
Vec packedR(const std::string& expr, int n) {
  // R stores matrices by column, so picking the lower triangle with a logical mask yields exactly
  // the packed order that diagIndex describes. The as.matrix call lets a plain scalar such as "4"
  // serve as a 1 x 1 matrix.
  return vectorR("local({M <- as.matrix(" + expr + "); M[lower.tri(M, diag = TRUE)]})",
                 packedLength(n));
}

// Element-wise relative agreement.
void expectClose(const double* got, const Vec& ref, double rel, const std::string& what) {
  // The tolerance scales with the reference value, so a reference of exactly 0 demands an exact 0.
  // Tests with structural zeros depend on this. The caller must supply at least ref.size() values
  // in got, since only the length of ref is known here.
  for (size_t i = 0; i < ref.size(); i++)
    EXPECT_NEAR(got[i], ref[i], rel * std::fabs(ref[i])) << what << ", element " << i;
}

// Stricter than comparing with ==: a zero that changed its sign counts as a difference, while a
// NaN with an unchanged bit pattern counts as equal.
bool sameBits(const Vec& a, const Vec& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// z[i] = norm_rand() in order, from set.seed(seed).
Vec normalDraws(int seed, int n) {
  // The seed must be set in R before GetRNGstate, which loads R's generator state for norm_rand.
  // PutRNGstate then stores the advanced state back, so R code run afterwards continues from
  // there.
  testR::eval("set.seed(" + std::to_string(seed) + ")");
  Vec z(n);
  GetRNGstate();
  for (double& zi : z) zi = norm_rand();
  PutRNGstate();
  return z;
}

// Random positive definite A of order n with b and R = chol(A) in R's
// global environment.
void randomPD(int n) {
  // The crossproduct is positive semi-definite, so adding n to its diagonal keeps every eigenvalue
  // at n or above and the matrix well away from singular. The seed depends on n alone, so repeated
  // calls with the same n recreate the same A, b and R.
  const std::string s = std::to_string(n);
  testR::eval("set.seed(" + std::to_string(100 + n) + "); X <- matrix(rnorm(" + s + "^2), " + s +
              "); A <- crossprod(X) + diag(" + s + "); b <- rnorm(" + s + "); R <- chol(A)");
}

}  // namespace

TEST(Cholesky2, FactorsInversesAndSolvesAgreeWithR) {
  // One signature for routines with differing trailing arguments; the lambdas below capture
  // nothing, so they convert to this plain function pointer.
  typedef int (*Routine)(double* A, double* work, const int& n, const int* diagI);
  struct Case {
    const char* name;
    Routine run;
    // R expression for the packed result. R's chol returns the upper factor with A = R'R, so the
    // lower factor L is t(R), A^-1 is chol2inv(R) and L^-1 is solve(t(R)).
    const char* expected;
  } cases[] = {
      {"cholesky0 job 0", [](double* A, double* w, const int& n, const int* d) {
         return cholesky0(A, w, n, d, 0); }, "t(R)"},
      {"cholesky0 job 1", [](double* A, double* w, const int& n, const int* d) {
         return cholesky0(A, w, n, d, 1); }, "t(R)"},
      {"chinv0 job 0", [](double* A, double* w, const int& n, const int* d) {
         const int r = cholesky0(A, w, n, d, 0); chinv0(A, w, n, d, 0); return r; }, "chol2inv(R)"},
      {"chinv0 job 1", [](double* A, double* w, const int& n, const int* d) {
         const int r = cholesky0(A, w, n, d, 0); chinv0(A, w, n, d, 1); return r; }, "solve(t(R))"},
      {"chol_inv0 what 0", [](double* A, double* w, const int& n, const int* d) {
         return chol_inv0(A, w, n, d, 0, (double*)nullptr); }, "chol2inv(R)"},
      {"chol_inv0 what 1", [](double* A, double* w, const int& n, const int* d) {
         return chol_inv0(A, w, n, d, 1, (double*)nullptr); }, "solve(t(R))"},
  };
  for (int n = 1; n <= 12; n++) {
    // Has to precede the packedR and vectorR calls of this round, which read A, b and R from R.
    randomPD(n);
    const std::vector<int> dI = diagIndex(n);
    const Vec input = packedR("A", n);
    for (const Case& c : cases) {
      // Each routine overwrites its matrix, so every case starts from a fresh copy of the input.
      Vec A = input, work(input.size());
      EXPECT_EQ(c.run(A.data(), work.data(), n, dI.data()), n) << c.name << ", n=" << n;
      expectClose(A.data(), packedR(c.expected, n), 1e-10, c.name + (", n=" + std::to_string(n)));
    }

    // With what 2 both inverses come from one call: A^-1 replaces the matrix and L^-1 goes to Li.
    Vec A = input, work(input.size()), Li(input.size());
    EXPECT_EQ(chol_inv0(A.data(), work.data(), n, dI.data(), 2, Li.data()), n);
    expectClose(A.data(), packedR("chol2inv(R)", n), 1e-10, "chol_inv0 what 2, A^-1");
    expectClose(Li.data(), packedR("solve(t(R))", n), 1e-10, "chol_inv0 what 2, L^-1");

    A = input;
    // The solve works in place on b, leaving L^-1 b there, and writes the solution to x. Here z is
    // filled with 7 as a marker: with addZ 0 it must keep that value even though solveZ is 1.
    Vec b = vectorR("b", n), x(n), z(n, 7.0);
    EXPECT_EQ(chol_solve0(A.data(), work.data(), n, dI.data(), b.data(), x.data(), 0, 1, z.data()), n);
    expectClose(x.data(), vectorR("solve(A, b)", n), 1e-10, "chol_solve0 x, n=" + std::to_string(n));
    expectClose(b.data(), vectorR("forwardsolve(t(R), b)", n), 1e-10, "chol_solve0 b");
    expectClose(A.data(), packedR("t(R)", n), 1e-10, "chol_solve0 keeps L");
    EXPECT_EQ(z, Vec(n, 7.0)) << "z used without addZ";
  }
}

// With A = L L', the routine forms u = L^-1 b + z and then x = L^-T u. For standard normal z, the
// part L^-T z has covariance A^-1, so x is a normal draw centred on the solution of A x = b.
TEST(Cholesky2, NoiseVectorAddedBetweenTheTriangularSolves) {
  for (int n : {1, 2, 5, 9}) {
    for (int solveZ = 0; solveZ <= 1; solveZ++) {
      randomPD(n);
      const std::vector<int> dI = diagIndex(n);
      Vec A = packedR("A", n), work(A.size()), b = vectorR("b", n), x(n);
      // Differs for every combination of n and solveZ used here, for example 31 and 32 for n = 1.
      const int seed = 31 * n + solveZ;
      Vec z = normalDraws(seed, n);
      // Keeps the draws, because z may be overwritten by the solve.
      const Vec z0 = z;
      EXPECT_EQ(chol_solve0(A.data(), work.data(), n, dI.data(), b.data(), x.data(), 1, solveZ, z.data()), n);
      // Replays the same seed in R, so that R's z equals the C++ draws and u can be built from
      // identical noise. This equality is checked exactly below, as the later comparisons rest on
      // it.
      testR::eval("set.seed(" + std::to_string(seed) + "); z <- rnorm(" + std::to_string(n) +
                  "); u <- forwardsolve(t(R), b) + z");
      const std::string at = "n=" + std::to_string(n) + " solveZ=" + std::to_string(solveZ);
      EXPECT_EQ(z0, vectorR("z", n)) << "draws differ from R's stream, " << at;
      expectClose(x.data(), vectorR("backsolve(R, u)", n), 1e-10, "x, " + at);
      expectClose(b.data(), vectorR("u", n), 1e-10, "b, " + at);
      // solveZ decides whether z itself is also replaced by L^-T z; without it z must come back
      // unchanged. The result in x is the same kind of sum either way.
      if (solveZ)
        expectClose(z.data(), vectorR("backsolve(R, z)", n), 1e-10, "z, " + at);
      else
        EXPECT_EQ(z, z0) << at;
    }
  }
}

// Every decomposing routine gives the same signed rank; those that restore
// leave A (and the vectors) bit for bit as they were when the rank is below n.
TEST(Cholesky2, SignedRanksAndRestoreOnFailure) {
  struct Case {
    const char* matrix;
    int n;
    // The magnitude counts the pivots that were not set aside, and the sign turns negative as soon
    // as one of them is negative. So diag(2, 0, 3) gives 2, while diag(1, 0, -1) gives -2. For the
    // matrix with 1 + 5e-11 in the corner, the second pivot is 5e-11, below 1e-10 times its
    // diagonal, so it is set aside and the rank is 1.
    int expected;
  } cases[] = {
      {"matrix(c(4, 2, 1, 2, 3, 0.5, 1, 0.5, 2), 3)", 3, 3},
      {"{set.seed(3); tcrossprod(matrix(rnorm(8), 4))}", 4, 2},  // PSD, rank 2
      {"outer(1:3, 1:3)", 3, 1},
      {"diag(c(2, 0, 3))", 3, 2},
      {"diag(c(1, -1, 2))", 3, -3},
      {"diag(c(1, 0, -1))", 3, -2},
      {"matrix(c(1, 2, 2, 1), 2)", 2, -2},  // second pivot 1 - 4
      {"{set.seed(4); crossprod(matrix(rnorm(20), 4)) - 2 * diag(5)}", 5, -5},
      // eps_i = 1e-10 relative to the pivot's own diagonal element.
      {"matrix(c(1, 1, 1, 1 + 5e-11), 2)", 2, 1},
      {"matrix(c(1, 1, 1, 1 + 2e-10), 2)", 2, 2},
      {"matrix(c(1, 1, 1, 1 - 5e-10), 2)", 2, 1},  // within -8 eps: noise about zero
      {"matrix(c(1, 1, 1, 1 - 9e-10), 2)", 2, -2},
      {"diag(c(1, -5e-11))", 2, -2},  // negative against its own scale
      // Scale does not matter: diagonals ten and more orders apart stay PD,
      // a rank-one matrix of mixed scales stays rank one.
      {"diag(c(1, 5e-11))", 2, 2},
      {"diag(c(1e11, 1))", 2, 2},
      {"diag(c(1e12, 50, 3e-12))", 3, 3},
      {"outer(c(1e6, 1, 1e-6), c(1e6, 1, 1e-6))", 3, 1},
      // No scale at all: every pivot set aside.
      {"matrix(0, 3, 3)", 3, 0},
      {"matrix(c(0, 1, 1, 0), 2)", 2, 0},
      // 1x1: fixed thresholds.
      {"4", 1, 1}, {"1.1e-10", 1, 1}, {"1e-10", 1, 0}, {"5e-11", 1, 0}, {"0", 1, 0},
      {"-1e-10", 1, 0}, {"-1.1e-10", 1, -1}, {"-4", 1, -1},
  };
  for (const Case& c : cases) {
    const int n = c.n;
    const std::vector<int> dI = diagIndex(n);
    const Vec input = packedR(c.matrix, n);
    // Reseeding inside the expression makes b0 independent of whatever random numbers the matrix
    // expression consumed.
    const Vec b0 = vectorR("{set.seed(9); rnorm(" + std::to_string(n) + ")}", n);
    // Arbitrary markers that show whether x or z was written during a failed solve.
    const Vec x0(n, -3.25), z0(n, 0.125);
    Vec work(input.size());

    Vec A = input;
    EXPECT_EQ(cholesky0(A.data(), work.data(), n, dI.data(), 0), c.expected) << c.matrix;
    // Job 0 need not restore the input, but a set-aside or negative pivot must not leak an
    // infinity or NaN into the factor.
    for (double a : A) EXPECT_TRUE(std::isfinite(a)) << c.matrix << ": job 0 left a non-finite value";

    A = input;
    EXPECT_EQ(cholesky0(A.data(), work.data(), n, dI.data(), 1), c.expected) << c.matrix;
    // Restoring is expected only below full rank; at full rank the matrix holds the factor
    // instead.
    if (c.expected < n) {
      EXPECT_TRUE(sameBits(A, input)) << c.matrix << ": cholesky0 job 1";
    }

    A = input;
    // The marker 5.5 proves that Li is not even partly filled when the decomposition falls short.
    Vec Li(input.size(), 5.5);
    EXPECT_EQ(chol_inv0(A.data(), work.data(), n, dI.data(), 2, Li.data()), c.expected) << c.matrix;
    if (c.expected < n) {
      EXPECT_TRUE(sameBits(A, input)) << c.matrix << ": chol_inv0";
      EXPECT_EQ(Li, Vec(input.size(), 5.5)) << c.matrix;
    }

    // Both settings run, since with addZ 1 a failed call must also leave b free of any added
    // noise.
    for (int addZ = 0; addZ <= 1; addZ++) {
      A = input;
      Vec b = b0, x = x0, z = z0;
      EXPECT_EQ(chol_solve0(A.data(), work.data(), n, dI.data(), b.data(), x.data(), addZ, 1, z.data()),
                c.expected)
          << c.matrix;
      if (c.expected < n) {
        EXPECT_TRUE(sameBits(A, input)) << c.matrix << ": chol_solve0";
        EXPECT_TRUE(sameBits(b, b0) && sameBits(x, x0) && sameBits(z, z0)) << c.matrix;
      }
    }
  }
}

TEST(Cholesky2, OneByOne) {
  // The only diagonal element of a 1 x 1 matrix is at packed position 0. Results are compared
  // exactly throughout this test because values such as 2, 0.5 and 0.25 have exact binary forms.
  const int one = 1, d0[] = {0};
  double work[1], Li[1];
  double a = 4;
  EXPECT_EQ(cholesky0(&a, work, one, d0, 0), 1);
  EXPECT_EQ(a, 2);
  for (int job = 0; job <= 1; job++) {  // below the threshold: unchanged
    a = 5e-11;
    EXPECT_EQ(cholesky0(&a, work, one, d0, job), 0);
    EXPECT_EQ(a, 5e-11);
    a = -4;
    EXPECT_EQ(cholesky0(&a, work, one, d0, job), -1);
    EXPECT_EQ(a, -4);
  }
  // From the input 4 the factor is 2, so A^-1 is 0.25 and L^-1 is 0.5. The expected Li of -1 for
  // what 0 and 1 is the initial marker, meaning Li is written only for what 2.
  struct { int what; double A, Li; } inv[] = {{0, 0.25, -1}, {1, 0.5, -1}, {2, 0.25, 0.5}};
  for (const auto& c : inv) {
    a = 4;
    Li[0] = -1;
    EXPECT_EQ(chol_inv0(&a, work, one, d0, c.what, Li), 1);
    EXPECT_EQ(a, c.A) << "what=" << c.what;
    EXPECT_EQ(Li[0], c.Li) << "what=" << c.what;
  }
  // chinv0 from the factor 2 of 4; a zero factor (set-aside pivot) stays 0.
  struct { double factor; int job; double expected; } chinv[] = {
      {2, 0, 0.25}, {2, 1, 0.5}, {0, 0, 0}, {0, 1, 0}};
  for (const auto& c : chinv) {
    a = c.factor;
    chinv0(&a, work, one, d0, c.job);
    EXPECT_EQ(a, c.expected) << "factor " << c.factor << " job " << c.job;
  }
  double b = 6, x = 0, z = 1;
  // The assignment inside the argument resets a to 4 and yields its address, since earlier checks
  // left another value in it.
  EXPECT_EQ(chol_solve0(&(a = 4), work, one, d0, &b, &x, 1, 1, &z), 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 4);     // 6/2 + z
  EXPECT_EQ(x, 2);     // 4/2
  EXPECT_EQ(z, 0.5);   // z/2
}

// For order 0 a return of 0 equals n and so means success. The null index array must not be read,
// and one dummy stands in for every data buffer so that a changed value would reveal a write. The
// attempt counter must still be set, from -1 to 0.
TEST(Cholesky2, EmptyMatrixIsPositiveDefinite) {
  const int zero = 0;
  double dummy = 1;
  int nAttempt = -1;
  EXPECT_EQ(cholesky0(&dummy, &dummy, zero, nullptr, 1), 0);
  EXPECT_EQ(chol_inv0(&dummy, &dummy, zero, nullptr, 0, &dummy), 0);
  EXPECT_EQ(chol_solvePD0(&dummy, &dummy, zero, nullptr, &nAttempt, &dummy, &dummy, 5, 0.1, 0, 0,
                          &dummy), 0);
  EXPECT_EQ(nAttempt, 0);
  EXPECT_EQ(dummy, 1);
}

// Without restore the elimination is left as it stands: set-aside pivots give
// zero columns (and L L' is still the input), a negative rank leaves L D.
TEST(Cholesky2, TransformedMatrixKeptWithJobZero) {
  const int n = 4;
  const std::vector<int> dI = diagIndex(n);
  // Column 1 of M, counting from zero, is twice column 0, so its pivot cancels to rounding noise
  // and is set aside. The other three columns are independent, which gives rank 3.
  testR::eval("set.seed(5); M <- matrix(rnorm(24), 6); M[, 2] <- 2 * M[, 1]; A <- crossprod(M)");
  const Vec input = packedR("A", n);
  Vec A = input, work(A.size());
  EXPECT_EQ(cholesky0(A.data(), work.data(), n, dI.data(), 0), 3);
  // Exact zeros are required here, not small leftovers of the cancellation.
  for (int i = 1; i < n; i++) EXPECT_EQ(A[dI[1] + i - 1], 0) << "column 1, row " << i;
  Vec LLt(A.size(), 0.0);
  // Rebuilds the lower triangle of L L' from the packed factor. The sum over k stops at j because
  // L has no entries to the right of its diagonal.
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++)
      for (int k = 0; k <= j; k++) LLt[dI[j] + i - j] += A[dI[k] + i - k] * A[dI[k] + j - k];
  expectClose(LLt.data(), input, 1e-10, "L L'");

  const int two = 2;
  const std::vector<int> d2 = diagIndex(2);
  // Packed form of the matrix with rows (1 2) and (2 1). The second pivot is 1 - 2 * 2 / 1 = -3,
  // so two pivots are used, one of them negative, and the rank is -2. With L having rows (1 0) and
  // (2 1) and D = diag(1, -3), the product L D is stored as 1, 2, -3.
  double B[] = {1, 2, 1}, w2[3];
  EXPECT_EQ(cholesky0(B, w2, two, d2.data(), 0), -2);
  EXPECT_EQ(B[0], 1);
  EXPECT_EQ(B[1], 2);
  EXPECT_EQ(B[2], -3);
}

// On a semi-definite factor chinv0 inverts the non-singular part: the block
// of used pivots is the inverse of that block of the input, the rest is zero,
// so the result is a generalised inverse.
TEST(Cholesky2, ChinvOnSetAsidePivots) {
  const int n = 4;
  const std::vector<int> dI = diagIndex(n);
  // S lists the used pivots in R's numbering from one, so column 2 there is column 1 in the C++
  // indices. G and H embed the inverse of the reduced block and the inverse of its lower factor in
  // zero matrices.
  testR::eval("set.seed(5); M <- matrix(rnorm(24), 6); M[, 2] <- 2 * M[, 1]; A <- crossprod(M);"
              "S <- c(1, 3, 4); G <- matrix(0, 4, 4); G[S, S] <- solve(A[S, S]);"
              "H <- matrix(0, 4, 4); H[S, S] <- solve(t(chol(A[S, S])))");
  const Vec input = packedR("A", n);
  struct { int job; const char* expected; } cases[] = {{0, "G"}, {1, "H"}};
  for (const auto& c : cases) {
    Vec A = input, work(A.size());
    // Stops the test on a different rank, because chinv0 works on the factor produced here.
    ASSERT_EQ(cholesky0(A.data(), work.data(), n, dI.data(), 0), 3);
    chinv0(A.data(), work.data(), n, dI.data(), c.job);
    const Vec ref = packedR(c.expected, n);
    expectClose(A.data(), ref, 1e-10, std::string("chinv0 job ") + std::to_string(c.job));
    // Walks row and column 1 through the packed triangle: element (1, 0) is at position 1, and
    // elements (1, 1) to (3, 1) are at dI[1] + k - 1. For n = 4 these are positions 1, 4, 5 and 6.
    for (int k = 0; k < n; k++) EXPECT_EQ(A[k >= 1 ? dI[1] + k - 1 : 1], 0) << "row/column 1, " << k;
  }
  // The reference is a generalised inverse: A G A = A.
  double gap = 1;
  // Starts from a gap of 1 so that a failed evaluation that writes nothing cannot pass the check
  // below.
  testR::evalDoubles("max(abs(A %*% G %*% A - A)) / max(abs(A))", &gap, 1);
  EXPECT_LT(gap, 1e-10);
}

TEST(Cholesky2, UnknownWhatReportedWithMatrixKept) {
  const int n = 3;
  const std::vector<int> dI = diagIndex(n);
  const Vec input = packedR("matrix(c(4, 2, 1, 2, 3, 0.5, 1, 0.5, 2), 3)", n);
  // The 1 x 1 case reads only the first packed value, 4, and covers the scalar size as well as the
  // general one.
  struct { int n; int what; } cases[] = {{3, 3}, {3, -1}, {1, 7}};
  for (const auto& c : cases) {
    Vec A = input, work(A.size()), Li(A.size(), 0);
    const std::vector<int> d = diagIndex(c.n);
    // Stays 0 if nothing is thrown, so a missing error fails the check after the handler.
    int flag = 0;
    try {
      chol_inv0(A.data(), work.data(), c.n, d.data(), c.what, Li.data());
    } catch (const returnR& e) {
      flag = e.errflag();
    }
    EXPECT_EQ(flag, 1) << "what=" << c.what;
    EXPECT_STREQ(LastError::message(),
                 "Cholesky2: chol_inv0(..., what, Li) error. Unknown what argument\n\n");
    // The bad argument must not cost the caller its matrix, even though the matrix itself is
    // positive definite.
    EXPECT_TRUE(sameBits(A, input)) << "what=" << c.what;
  }
  // Not examined when the matrix is not positive definite.
  double B[] = {1, 0, 0}, w2[3];
  const int two = 2;
  // B holds diag(1, 0), whose rank 1 is below the order 2, so the call returns that rank and the
  // invalid what value 9 raises no error.
  EXPECT_EQ(chol_inv0(B, w2, two, diagIndex(2).data(), 9, B), 1);
}

// The shifted matrix A + k s I is positive definite from the first k above
// -lambda_min / s; lambda_min is taken from R's eigen().
TEST(Cholesky2, SolvePDCountsItsShifts) {
  struct Case {
    const char* matrix;
    int n;
    double eps;
    int maxAttempt;
  } cases[] = {
      {"{set.seed(21); X <- matrix(rnorm(25), 5); crossprod(X) + diag(5)}", 5, 0.01, 10},
      // Needs exactly 10 shifts.
      {"{set.seed(8); Q <- qr.Q(qr(matrix(rnorm(16), 4))); Q %*% diag(c(3, 2, 1, -0.0537)) %*% t(Q)}",
       4, 0.01, 10},
      {"{set.seed(8); Q <- qr.Q(qr(matrix(rnorm(16), 4))); Q %*% diag(c(3, 2, 1, -0.0537)) %*% t(Q)}",
       4, 0.01, 9},
      {"diag(c(1, -0.025))", 2, 0.01, 10},
      {"matrix(c(0, 1, 1, 0), 2)", 2, 0.3, 10},           // no positive diagonal: s = eps
      {"matrix(c(-1, 0.5, 0.5, -2), 2)", 2, 0.5, 10},
      {"-1.8", 1, 0.5, 10},
      {"matrix(c(4, 2, 2, 1), 2)", 2, 1e-3, 10},           // singular
  };
  for (const Case& c : cases) {
    const int n = c.n;
    const std::string at = c.matrix + std::string(", maxAttempt ") + std::to_string(c.maxAttempt);
    // Builds the reference shift count k in R. The step s is eps times the smallest diagonal
    // element above 1e-50, or eps itself if there is none. For diag(1, -0.025) and eps 0.01, s is
    // 0.01 and 0.025 / 0.01 = 2.5, so k = 3. std::to_string keeps six decimals, so an eps below
    // that resolution would reach R altered.
    testR::eval("A <- as.matrix(" + std::string(c.matrix) + "); d <- diag(A); b <- 1:" +
                std::to_string(n) + " - 0.5; s <- " + std::to_string(c.eps) +
                " * if (any(d > 1e-50)) min(d[d > 1e-50]) else 1;"
                "lmin <- min(eigen(A, symmetric = TRUE)$values);"
                "k <- if (lmin > 1e-12) 0 else floor(max(-lmin, 0) / s) + 1");
    double k = 0, margin = 0;
    testR::evalDoubles("k", &k, 1);
    // Fractional part of -lmin / s. Near 0 or 1, rounding in eigen could move k by one, so such a
    // case is rejected as unreliable. Matrices that are singular or already positive definite get
    // 0.5, as this ratio does not decide their count.
    testR::evalDoubles("if (abs(lmin) < 1e-12 || lmin > 0) 0.5 else (-lmin / s) %% 1", &margin, 1);
    ASSERT_TRUE(margin > 0.01 && margin < 0.99) << at << ": case too close to a boundary";
    // The same matrix appears with limits 10 and 9 to exercise both sides of this condition.
    const bool enough = k <= c.maxAttempt;

    const std::vector<int> dI = diagIndex(n);
    const Vec input = packedR("A", n);
    for (int addZ = 0; addZ <= 1; addZ++) {
      Vec A = input, work(A.size()), b = vectorR("b", n), x(n, 42.0);
      const int seed = 77 + addZ;
      // Drawn in C++ before the call; the same seed is replayed in R further down to build the
      // reference.
      Vec z = normalDraws(seed, n);
      const Vec b0 = b, z0 = z;
      int nAttempt = -1;
      const int r = chol_solvePD0(A.data(), work.data(), n, dI.data(), &nAttempt, b.data(), x.data(),
                                  c.maxAttempt, c.eps, addZ, 1, z.data());
      // When the shifts run out, the counter reports the limit and not the number that would have
      // been needed.
      EXPECT_EQ(nAttempt, enough ? int(k) : c.maxAttempt) << at;
      if (enough) {
        EXPECT_EQ(r, n) << at;
        // Rs factors the matrix after k shifts, so the solutions below belong to the shifted
        // system and not to the original A.
        testR::eval("set.seed(" + std::to_string(seed) + "); z <- rnorm(" + std::to_string(n) +
                    "); Rs <- chol(A + k * s * diag(nrow(A)))");
        expectClose(A.data(), packedR("t(Rs)", n), 1e-10, "factor, " + at);
        const char* xRef = addZ ? "backsolve(Rs, forwardsolve(t(Rs), b) + z)"
                                : "solve(A + k * s * diag(nrow(A)), b)";
        expectClose(x.data(), vectorR(xRef, n), 1e-10, "x, " + at);
        if (addZ) expectClose(z.data(), vectorR("backsolve(Rs, z)", n), 1e-10, "z, " + at);
      } else {
        EXPECT_LT(r, n) << at;
        EXPECT_EQ(x, Vec(n, 42.0)) << at;
        EXPECT_TRUE(sameBits(b, b0) && sameBits(z, z0)) << at;
        // On failure A is not returned to its input: it holds the original matrix plus all
        // maxAttempt shifts, while b, x and z stay untouched.
        testR::eval("Am <- A + " + std::to_string(c.maxAttempt) + " * s * diag(nrow(A))");
        expectClose(A.data(), packedR("Am", n), 1e-12, "shifted input, " + at);
      }
    }
  }
}

TEST(Cholesky2, NSampleVarIsTheScatterAboutTheMean) {
  // Vectors (1, 2), (3, 5) about (2, 3): deviations (-1, -1), (1, 2).
  const double data[] = {1, 2, 3, 5}, mean[] = {2, 3};
  double dev[4];
  MatrixLT<double> S(2);
  // The products are summed without dividing by the number of vectors: (1, 1, 1) from the first
  // deviation plus (1, 2, 4) from the second gives the packed result 2, 3, 5.
  NSampleVar(&S, dev, data, mean, 2);
  const double devExpected[] = {-1, -1, 1, 2}, sExpected[] = {2, 3, 5};
  for (int k = 0; k < 4; k++) EXPECT_EQ(dev[k], devExpected[k]);
  for (int k = 0; k < 3; k++) EXPECT_EQ(S.aP()[k], sExpected[k]);

  // With no observations the sums left in S by the previous call must be cleared to zero.
  NSampleVar(&S, dev, data, mean, 0);
  for (int k = 0; k < 3; k++) EXPECT_EQ(S.aP()[k], 0);

  // sum (x_i - m)(x_i - m)' = X'X - n (xbar m' + m xbar') + n m m'.
  const int p = 4, nobs = 30;
  testR::eval("set.seed(12); X <- matrix(rnorm(120, 3), 30, 4); m <- c(1, -2, 0.5, 3);"
              "xbar <- colMeans(X); C <- crossprod(X) - 30 * (xbar %o% m + m %o% xbar) + 30 * m %o% m");
  // Transposing puts the p values of each observation next to each other, which is the layout the
  // routine reads.
  const Vec x = vectorR("t(X)", nobs * p), m = vectorR("m", p);
  Vec d(nobs * p);
  MatrixLT<double> T(p);
  NSampleVar(&T, d.data(), x.data(), m.data(), nobs);
  expectClose(T.aP(), packedR("C", p), 1e-12, "scatter");
  // R recycles m down each column of t(X), so every observation has the mean subtracted. Each
  // deviation is a single subtraction, hence the very tight tolerance.
  expectClose(d.data(), vectorR("t(X) - m", nobs * p), 1e-15, "deviations");
}

TEST(Cholesky2, Ab2MultipliesThePackedSymmetricMatrix) {
  // Only the lower triangle is stored, so the product must use each off-diagonal value twice. The
  // second row, for example, gives 1 * 1 + 3 * (-1) + 4 * 2 = 6.
  const double a[] = {2, 1, 0, 3, 4, 5};  // rows (2 1 0), (1 3 4), (0 4 5)
  const double b[] = {1, -1, 2};
  MatrixLT<double> A(3, a, 0);
  // Starts at 9 so that adding to the old contents, instead of overwriting them, would show.
  double Ab[3] = {9, 9, 9};
  Ab2(Ab, &A, b);
  EXPECT_EQ(Ab[0], 1);
  EXPECT_EQ(Ab[1], 6);
  EXPECT_EQ(Ab[2], 6);

  for (int p : {1, 6}) {
    randomPD(p);
    const Vec full = vectorR("A", p * p), bb = vectorR("b", p);
    // The last constructor argument tells the layouts apart: 1 here for a full p x p array, 0
    // above for a packed triangle.
    MatrixLT<double> B(p, full.data(), 1);
    Vec out(p);
    Ab2(out.data(), &B, bb.data());
    expectClose(out.data(), vectorR("A %*% b", p), 1e-12, "A b, p=" + std::to_string(p));
  }
}
