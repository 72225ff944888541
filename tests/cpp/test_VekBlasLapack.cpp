/*
 * Tests a library of dense and packed-triangle matrix routines in two ways. The VekBlasLapackR
 * fixture defines matrices once in an embedded R session, loads them into column-major vectors for
 * each test, and compares results with R expressions. The remaining tests use small inputs with
 * results worked out by hand, and cover removal of a row and column, diagonal repair, empty or
 * negative sizes, array loops and printing. Most are tables of cases run by one loop, where a
 * lambda calls the routine on a fresh copy because many routines overwrite their arguments. Errors
 * raised by the library are caught through EntryFrame::withFlag, and printed text through
 * captureStdout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "embeddedR.h"

namespace VBL = Vek_BLAS_LAPACK;
using Vec = std::vector<double>;

namespace {

// The buffer offers room for 512 values, and the returned count then cuts the vector to the true
// length, so size mismatches are seen by expectClose.
Vec fromR(const std::string& code) {
  Vec out(512);
  const int n = testR::evalDoubles(code, out.data(), static_cast<int>(out.size()));
  out.resize(n);
  return out;
}

// The tolerance is absolute up to magnitude 1 and relative above it: with rel 1e-12 an expected
// 200 may be off by 2e-10. Passing rel 0 demands equality. The fatal size check leaves only this
// helper, and the calling test goes on.
void expectClose(const Vec& got, const Vec& want, const std::string& what,
                 double rel = 1e-12) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_NEAR(got[i], want[i], rel * std::fmax(1.0, std::fabs(want[i])))
        << what << ", element " << i;
}

// captureStdout takes a plain function and a void pointer, and a capturing lambda does not convert
// to such a function. The std::function is therefore passed by address and called here.
void trampoline(void* f) { (*static_cast<std::function<void()>*>(f))(); }

std::string printed(std::function<void()> f) { return testR::captureStdout(trampoline, &f); }

// Fixtures shared by the comparisons with R: a positive definite S (order 4)
// with its packed lower triangle and packed Cholesky factor, and small
// rectangular matrices.
class VekBlasLapackR : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, whereas the members below are read again from R
  // for each test, so changes a test makes to them don't carry over. Adding the identity to a
  // cross-product makes vS positive definite, which the Cholesky routines need.
  static void SetUpTestSuite() {
    testR::eval(
        "vS <- crossprod(matrix(c(2, 1, 0, 3, -1, 4, 2, 0, 0.5, 1, 3, 1, 1, 0, -2, 5), 4)) +"
        "  diag(4);"
        "vLT <- function(M) M[lower.tri(M, diag = TRUE)];"
        "vA <- matrix(c(1.5, -2, 0.25, 3, 1, -1), 3, 2);"
        "vB <- matrix(c(2, -1, 0.5, 4, 3, 1, -2, 0), 2, 4);"
        "vD <- matrix(seq(-1, 2, length.out = 12), 3, 4);"
        "vE <- matrix(c(1, 2, -3, 0.5, 4, -1, 2, 1), 4, 2);"
        "vX <- matrix(c(1, -2, 3, 0.5, 2, 2, -1, 4, 0, 1, 1, -3), 4, 3)");
  }
  // R's chol returns the upper factor, so it is transposed before its lower triangle is packed.
  Vec S = fromR("vS"), SLT = fromR("vLT(vS)"), L = fromR("vLT(t(chol(vS)))");
  Vec A = fromR("vA"), B = fromR("vB"), D = fromR("vD"), E = fromR("vE"), X = fromR("vX");
  // The R strings in the tests repeat these numbers as literals, so a change here has to be made
  // there too.
  Vec v4 = {0.5, -1, 2, 3}, b2 = {2, -3}, b3 = {1, 0.5, -2};
  // The sizes are variables because the wrapped routines take them by pointer.
  int one = 1, two = 2, three = 3, four = 4;
};

}  // namespace

TEST_F(VekBlasLapackR, ProductsAndTransposeAgreeWithR) {
  // The R expression states the meaning of each routine. For c_Ab, the 3 x 2 matrix vA times (2,
  // -3) gives 1.5 * 2 - 3 * 3 = -6 in the first row, then -7 and 3.5.
  struct Case {
    const char* what;
    std::function<Vec()> ours;
    const char* inR;
  } cases[] = {
      {"transposition", [&] { Vec t(6); transposition(t.data(), A.data(), &three, &two); return t; },
       "t(vA)"},
      {"a_tLa", [&] { Vec a = v4; a_tLa(a.data(), L.data(), &four); return a; },
       "chol(vS) %*% c(0.5, -1, 2, 3)"},
      {"a_La", [&] { Vec a = v4; a_La(a.data(), L.data(), &four); return a; },
       "t(chol(vS)) %*% c(0.5, -1, 2, 3)"},
      {"c_ALTb", [&] { Vec c(4); c_ALTb(c.data(), SLT.data(), v4.data(), &four); return c; },
       "vS %*% c(0.5, -1, 2, 3)"},
      {"c_Ab", [&] { Vec c(3); c_Ab(c.data(), A.data(), b2.data(), &three, &two); return c; },
       "vA %*% c(2, -3)"},
      {"c_tAb", [&] { Vec c(2); c_tAb(c.data(), A.data(), b3.data(), &three, &two); return c; },
       "t(vA) %*% c(1, 0.5, -2)"},
      {"a_aMinustAb",
       [&] { Vec a = b2; a_aMinustAb(a.data(), A.data(), b3.data(), &three, &two); return a; },
       "c(2, -3) - t(vA) %*% c(1, 0.5, -2)"},
      {"C_AB", [&] { Vec c(12); C_AB(c.data(), A.data(), B.data(), &three, &two, &four); return c; },
       "vA %*% vB"},
      {"C_tAB",
       [&] { Vec c(8); C_tAB(c.data(), A.data(), D.data(), &three, &two, &four); return c; },
       "crossprod(vA, vD)"},
      {"C_AtB",
       [&] { Vec c(12); C_AtB(c.data(), A.data(), E.data(), &three, &two, &four); return c; },
       "tcrossprod(vA, vE)"},
  };
  for (const Case& c : cases) expectClose(c.ours(), fromR(c.inR), c.what);
}

TEST_F(VekBlasLapackR, FactorsInverseAndSolvesAgreeWithR) {
  // LAPACK returns 0 on success, so -99 stands for a value that was never written.
  int info = -99;
  struct Case {
    const char* what;
    std::function<Vec()> ours;
    const char* inR;
  } cases[] = {
      // dpotrf leaves the strict upper triangle as it was.
      {"chol_dpotrf", [&] { Vec M = S; chol_dpotrf(M.data(), &four, &info); return M; },
       "M <- vS; M[lower.tri(M, TRUE)] <- vLT(t(chol(vS))); M"},
      {"chol_dpptrf", [&] { Vec M = SLT; chol_dpptrf(M.data(), &four, &info); return M; },
       "vLT(t(chol(vS)))"},
      {"chol_dpptri", [&] { Vec M = L; chol_dpptri(M.data(), &four, &info); return M; },
       "vLT(solve(vS))"},
      {"chol_solve_forward", [&] { Vec x = v4; chol_solve_forward(x.data(), L.data(), &four); return x; },
       "forwardsolve(t(chol(vS)), c(0.5, -1, 2, 3))"},
      {"chol_solve_backward",
       [&] { Vec x = v4; chol_solve_backward(x.data(), L.data(), &four); return x; },
       "backsolve(chol(vS), c(0.5, -1, 2, 3))"},
      {"chol_solve_forward_system",
       [&] { Vec x = X; chol_solve_forward_system(x.data(), L.data(), &four, &three); return x; },
       "forwardsolve(t(chol(vS)), vX)"},
      {"chol_solve_backward_system",
       [&] { Vec x = X; chol_solve_backward_system(x.data(), L.data(), &four, &three); return x; },
       "backsolve(chol(vS), vX)"},
      {"chol_solve_system",
       [&] { Vec x = X; chol_solve_system(x.data(), L.data(), &four, &three); return x; },
       "solve(vS, vX)"},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a 0 left by one factorisation can't pass for the success of the
    // next.
    info = -99;
    expectClose(c.ours(), fromR(c.inR), c.what, 1e-11);
    // Only the wrappers whose names start with chol_dp are given info; the triangular solves don't
    // receive it.
    if (std::string(c.what).rfind("chol_dp", 0) == 0) {
      EXPECT_EQ(info, 0) << c.what;
    }
  }
}

TEST_F(VekBlasLapackR, SolveSystemThenMultiplyGivesRightHandSide) {
  Vec Y = X;
  chol_solve_system(Y.data(), L.data(), &four, &three);
  for (int c = 0; c < 3; c++) {
    Vec back(4);
    // Column c of the solution starts at element 4 * c. Multiplying it by the packed S checks the
    // solve without relying on R's solver.
    c_ALTb(back.data(), SLT.data(), Y.data() + 4 * c, &four);
    expectClose(back, Vec(X.begin() + 4 * c, X.begin() + 4 * c + 4), "S Y = X", 1e-11);
  }
}

TEST_F(VekBlasLapackR, EigenDecompositionAgreesWithR) {
  // The packed matrix is a copy because dspev destroys its input, and 12 is the 3 * n workspace
  // that dspev requires for n = 4.
  Vec Ap = SLT, lambda(4), V(16), work(12);
  int info = -99;
  eigen_dspev(Ap.data(), lambda.data(), V.data(), &four, work.data(), &info);
  EXPECT_EQ(info, 0);
  // LAPACK returns the eigenvalues in ascending order and R in descending order, hence rev here
  // and the columns 4:1 for the vectors.
  expectClose(lambda, fromR("rev(eigen(vS)$values)"), "eigenvalues ascending", 1e-11);
  // Eigenvectors are determined up to sign (the eigenvalues are distinct).
  Vec absV(16);
  for (int k = 0; k < 16; k++) absV[k] = std::fabs(V[k]);
  expectClose(absV, fromR("abs(eigen(vS)$vectors[, 4:1])"), "eigenvectors", 1e-9);
  // V diag(lambda) V' reproduces S.
  Vec VL(16), back(16);
  // Column j is scaled by its eigenvalue, so the product with V' below sums lambda[j] * v_j *
  // v_j'. A sign flip of a vector cancels in that product, which makes this check independent of
  // the signs.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) VL[i + 4 * j] = V[i + 4 * j] * lambda[j];
  C_AtB(back.data(), VL.data(), V.data(), &four, &four, &four);
  expectClose(back, S, "V diag(lambda) V'", 1e-11);
}

TEST_F(VekBlasLapackR, ContrastCovarianceIsThatOfDifferencesToReference) {
  // r = 2: covariance of (X_k - X_2), k != 2, i.e. D S D'.
  const char* contrast = "Dm <- diag(4)[-3, ]; Dm[, 3] <- -1; Dm %*% vS %*% t(Dm)";
  // The braces turn the three R statements into one expression whose last value, the contrast
  // covariance, is what vLT packs.
  const Vec C = fromR(std::string("vLT({") + contrast + "})");
  const Vec P = {1, 2, 3, 4, 5, 6};
  // The index counts from 0, so it names the third variable, written as 3 or -3 in the R code.
  int r = 2;
  Vec ALT(6, -7.0), b(4);
  ALT_BLT_min1b_minb1_plusb(ALT.data(), b.data(), SLT.data(), &four, &r);
  expectClose(ALT, C, "ALT_BLT_min1b_minb1_plusb");
  // The diagonal element of the removed row comes first in b, followed by its other elements in
  // order.
  expectClose(b, fromR("c(vS[3, 3], vS[3, -3])"), "removed row");

  Vec ALTpp = P;
  // This variant adds to what ALT already holds, so it starts from the known values in P and the
  // expected result is P plus the contrast.
  ALT_pp_BLT_min1b_minb1_plusb(ALTpp.data(), b.data(), SLT.data(), &four, &r);
  Vec want(6);
  for (int k = 0; k < 6; k++) want[k] = P[k] + C[k];
  expectClose(ALTpp, want, "ALT_pp_BLT_min1b_minb1_plusb adds to ALT");
}

TEST(VekBlasLapack, RemoveRowColumnOfSmallExample) {
  // LT of [[1,2,3],[2,4,5],[3,5,6]].
  const double BLT[] = {1, 2, 3, 4, 5, 6};
  const int n = 3;
  struct Case {
    int r;
    Vec ALT, b;
  } cases[] = {{1, {1, 3, 6}, {4, 2, 5}},
               {0, {4, 5, 6}, {1, 2, 3}},
               {2, {1, 2, 4}, {6, 3, 5}},
               {-4, {4, 5, 6}, {1, 2, 3}}};  // a negative index acts as 0
  for (const Case& c : cases) {
    Vec ALT(3, 99.0), b(3, 99.0);
    // Removing index 1 keeps rows 0 and 2, so ALT becomes (1, 3, 6), while b gets the diagonal 4
    // and then 2 and 5.
    VBL::ALT_BLTremoveRowCol(ALT.data(), b.data(), BLT, n, c.r);
    expectClose(ALT, c.ALT, "ALT, r=" + std::to_string(c.r), 0);
    expectClose(b, c.b, "b, r=" + std::to_string(c.r), 0);

    Vec ALTpp = {10, 20, 30};
    VBL::ALT_pp_BLTremoveRowCol(ALTpp.data(), b.data(), BLT, n, c.r);
    // For r = 1 the sums are 10 + 1, 20 + 3 and 30 + 6.
    for (int k = 0; k < 3; k++) EXPECT_EQ(ALTpp[k], (k + 1) * 10 + c.ALT[k]);
    expectClose(b, c.b, "b of _pp_, r=" + std::to_string(c.r), 0);
  }

  Vec ALT(3), b(3);
  const int r = 1;
  // An element is B[k][l] - B[k][r] - B[l][r] + B[r][r]. With r = 1 that is 1 - 2 - 2 + 4 = 1,
  // then 3 - 5 - 2 + 4 = 0 and 6 - 5 - 5 + 4 = 0.
  ALT_BLT_min1b_minb1_plusb(ALT.data(), b.data(), BLT, &n, &r);
  expectClose(ALT, {1, 0, 0}, "contrast of the small example", 0);
}

TEST(VekBlasLapack, RemoveRowColumnRejectsBadOrderOrIndex) {
  const double BLT[] = {1, 2, 3, 4, 5, 6};
  // The order has to be at least 2 and the index below it. The contrast routines are expected to
  // fail with the name of the matching removal routine in the message.
  struct Case {
    int n, r;
    int which;  // 0 remove, 1 remove pp, 2 contrast, 3 contrast pp
    const char* message;
  } cases[] = {
      {1, 0, 0, "Error in Vek_BLAS_LAPACK: ALT_BLTremoveRowCol.\n\n"},
      {3, 3, 0, "Error in Vek_BLAS_LAPACK: ALT_BLTremoveRowCol.\n\n"},
      {0, 0, 1, "Error in Vek_BLAS_LAPACK: ALT_pp_BLTremoveRowCol.\n\n"},
      {2, 5, 1, "Error in Vek_BLAS_LAPACK: ALT_pp_BLTremoveRowCol.\n\n"},
      {3, 3, 2, "Error in Vek_BLAS_LAPACK: ALT_BLTremoveRowCol.\n\n"},
      {1, 0, 3, "Error in Vek_BLAS_LAPACK: ALT_pp_BLTremoveRowCol.\n\n"},
  };
  for (const Case& c : cases) {
    // Recognisable fill values show that a rejected call leaves both outputs untouched.
    Vec ALT(3, 7.0), b(3, 8.0);
    int err = -1;
    EntryFrame::withFlag(&err, EntryFrame::noRandom, 0, [&] {
      switch (c.which) {
        case 0: VBL::ALT_BLTremoveRowCol(ALT.data(), b.data(), BLT, c.n, c.r); break;
        case 1: VBL::ALT_pp_BLTremoveRowCol(ALT.data(), b.data(), BLT, c.n, c.r); break;
        case 2: ALT_BLT_min1b_minb1_plusb(ALT.data(), b.data(), BLT, &c.n, &c.r); break;
        default: ALT_pp_BLT_min1b_minb1_plusb(ALT.data(), b.data(), BLT, &c.n, &c.r);
      }
    });
    EXPECT_EQ(err, 1) << "n=" << c.n << " r=" << c.r << " which=" << c.which;
    EXPECT_STREQ(LastError::message(), c.message);
    EXPECT_EQ(ALT, Vec(3, 7.0)) << "ALT written by a failed call";
    EXPECT_EQ(b, Vec(3, 8.0)) << "b written by a failed call";
  }
}

TEST(VekBlasLapack, FactorisationWithDiagonalRepair) {
  struct Case {
    Vec A;
    int maxAttempt;
    double eps;
    // Counts the increases of the diagonal, so it is 0 when the matrix factorises at once. For (1,
    // 2, 1) with eps 0.3, three attempts add only 0.9 and fail, while the fourth adds 1.2 and
    // gives the diagonal 2.2.
    int nAttempt;  // expected
    bool ok;
    Vec factorOf;  // the LT that was factorised (or A itself when failing)
  } cases[] = {
      {{4, 2, 3}, 5, 0.1, 0, true, {4, 2, 3}},
      {{1, 1, 1}, 5, 0.1, 1, true, {1.1, 1, 1.1}},
      {{1, 1, 1}, 0, 0.1, 0, false, {1, 1, 1}},
      // indefinite: attempt k adds k eps, positive definite once k eps > 1
      {{1, 2, 1}, 40, 0.3, 4, true, {2.2, 2, 2.2}},
      {{1, 2, 1}, 3, 0.3, 3, false, {1, 2, 1}},
  };
  const int n = 2;
  for (const Case& c : cases) {
    Vec A = c.A, work(3, -5.0);
    int nAttempt = -1, info = 0;
    VBL::chol_dpptrfPD(A.data(), work.data(), &n, &nAttempt, &c.maxAttempt, &c.eps, &info);
    EXPECT_EQ(nAttempt, c.nAttempt) << "maxAttempt " << c.maxAttempt;
    EXPECT_EQ(info == 0, c.ok);
    // The working array holds the original values after success and failure alike, without the
    // amounts added to the diagonal.
    expectClose(work, c.A, "working copy");
    if (c.ok) {
      // L L' reproduces the repaired matrix.
      const double l00 = A[0], l10 = A[1], l11 = A[2];
      // Multiplies the packed factor out by hand. For (4, 2, 3) the factor is (2, 1, sqrt(2)),
      // which gives back 4, 2 and 1 + 2 = 3.
      expectClose({l00 * l00, l10 * l00, l10 * l10 + l11 * l11}, c.factorOf, "L L'", 1e-12);
    } else {
      EXPECT_EQ(A, c.A) << "A not restored after a final failure";
    }
  }
}

TEST(VekBlasLapack, EmptySizesNeverReachBlasOrLapack) {
  const int zero = 0, neg = -1, two = 2;
  const double A[4] = {1, 2, 3, 4};
  // A product with an empty inner dimension is the zero matrix.
  double c[4] = {9, 9, 9, 9};
  c_Ab(c, A, A, &two, &zero);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], 0.0);
  // The result has two rows, so the element after them has to keep its 9.
  EXPECT_EQ(c[2], 9.0);
  for (double& x : c) x = 9;
  C_AB(c, A, A, &two, &zero, &two);
  for (double x : c) EXPECT_EQ(x, 0.0);
  for (double& x : c) x = 9;
  C_tAB(c, A, A, &zero, &two, &two);
  for (double x : c) EXPECT_EQ(x, 0.0);
  // An empty result is left alone; a - A'b with nrow 0 keeps a.
  for (double& x : c) x = 9;
  c_Ab(c, A, A, &zero, &two);
  C_AtB(c, A, A, &two, &two, &zero);
  c_tAb(c, A, A, &two, &neg);
  // With no rows there is nothing to subtract, so the vector stays as it was and is not zeroed.
  a_aMinustAb(c, A, A, &zero, &two);
  a_tLa(c, A, &zero);
  a_La(c, A, &neg);
  c_ALTb(c, A, A, &zero);
  chol_solve_system(c, A, &zero, &two);
  for (double x : c) EXPECT_EQ(x, 9.0);

  // LAPACK's own info for a bad order, without its error handler (an R error).
  struct Case {
    const char* what;
    int n, info;
  } cases[] = {{"dpotrf", 0, 0}, {"dpotrf", -1, -2}, {"dpptrf", 0, 0}, {"dpptrf", -3, -2},
               {"dpptri", 0, 0}, {"dpptri", -1, -2}, {"dspev", 0, 0},  {"dspev", -2, -3}};
  for (const Case& k : cases) {
    double M[4] = {1, 0, 1, 1}, lambda[2], V[4], work[6];
    int info = 12345;
    const std::string w = k.what;
    if (w == "dpotrf") chol_dpotrf(M, &k.n, &info);
    if (w == "dpptrf") chol_dpptrf(M, &k.n, &info);
    if (w == "dpptri") chol_dpptri(M, &k.n, &info);
    if (w == "dspev") eigen_dspev(M, lambda, V, &k.n, work, &info);
    EXPECT_EQ(info, k.info) << w << " n=" << k.n;
  }

  // Negative orders of packed triangles are no-ops too (n(n+1)/2 > 0 for n < -1).
  double to[3] = {5, 5, 5};
  const double add = 1;
  // For order -2 the packed length formula gives (-2) * (-1) / 2 = 1, so testing that length
  // instead of the order would let one element be written.
  VBL::copyLT_add2diag(to, A, &add, -2);
  EXPECT_EQ(to[0], 5.0);
  double dot = 7;
  VBL::ddot(&dot, A, A, 0);
  // An empty inner product still has to overwrite the previous 7 with 0.
  EXPECT_EQ(dot, 0.0);
}

TEST(VekBlasLapack, ArrayLoops) {
  const int n = 3;
  const double beta = 2, alpha = -1;
  Vec a = {1, 2, 3}, b = {1, 0.5, -1};
  // The calls form a chain in which each one starts from the a and b left by the one before, so
  // their order matters. Here b becomes 2 * b = (2, 1, -2) and is then added to a.
  VBL::a_aPlus_betab(a.data(), b.data(), &beta, n);
  EXPECT_EQ(a, (Vec{3, 3, 1}));
  EXPECT_EQ(b, (Vec{2, 1, -2})) << "b is scaled in place";
  VBL::a_aMinus_betab(a.data(), b.data(), &beta, n);
  EXPECT_EQ(a, (Vec{-1, 1, 5}));
  EXPECT_EQ(b, (Vec{4, 2, -4}));
  // The Const variant uses 2 * b without storing it: -1 - 8 = -9, 1 - 4 = -3 and 5 + 8 = 13.
  VBL::a_aMinus_betabConst(a.data(), b.data(), &beta, n);
  EXPECT_EQ(a, (Vec{-9, -3, 13}));
  EXPECT_EQ(b, (Vec{4, 2, -4})) << "b unchanged";
  VBL::a_alphaaPlusb(a.data(), &alpha, b.data(), n);
  EXPECT_EQ(a, (Vec{13, 5, -17}));

  const int ib[] = {1, -2, 3};
  double v = 0;
  VBL::ddot(&v, b.data(), ib, n);
  // The integer array acts as weights: 4 * 1 + 2 * (-2) + (-4) * 3 = -12.
  EXPECT_EQ(v, 4 - 4 - 12);
  VBL::ddot2(&v, b.data(), n);
  EXPECT_EQ(v, 36);

  // Packed triangle <-> full matrix, diagonal updates, subtraction of a full matrix.
  const Vec LT = {1, 2, 3, 4, 5, 6};
  Vec R(9), back(6);
  VBL::LT2Rect(R.data(), LT.data(), n);
  EXPECT_EQ(R, (Vec{1, 2, 3, 2, 4, 5, 3, 5, 6}));
  VBL::Rect2LT(back.data(), R.data(), n);
  EXPECT_EQ(back, LT);
  const double d = 10, diag[] = {1, 2, 3};
  // In a packed triangle of order 3 the diagonal sits at positions 0, 3 and 5, the only ones the
  // two diagonal updates may change.
  VBL::add2diag(back.data(), &d, n);
  EXPECT_EQ(back, (Vec{11, 2, 3, 14, 5, 16}));
  VBL::ALT_addb2diag(back.data(), diag, n);
  EXPECT_EQ(back, (Vec{12, 2, 3, 16, 5, 19}));
  // Element 3 of the column-major 3 x 3 array is row 0, column 1. Had it been used, the 100 would
  // appear in the result below.
  R[3] = 100;  // above the diagonal: ignored
  VBL::ALT_ALTminusB(back.data(), R.data(), n);
  EXPECT_EQ(back, (Vec{11, 0, 0, 12, 0, 13}));
}

TEST(VekBlasLapack, PrintersWriteTheirFormats) {
  const double v[] = {1, 2.5};
  const int iv[] = {1, -2, 30};
  // The entries 2e-60 here and -4e-51 in M are expected to print as a plain 0, without exponent or
  // minus sign. The triangle is printed as the full symmetric matrix.
  const double LT[] = {1, 2e-60, 3.5};
  const double M[] = {1, 2, 3, -4e-51, 5, 6.25};
  struct Case {
    std::function<void()> print;
    const char* expected;
  } cases[] = {
      {[&] { VBL::printArray(v, 2); }, "    1,    2.5\n"},
      {[&] { VBL::printIArray(iv, 3); }, "1,  -2,  30\n"},
      {[&] { VBL::printLT(LT, 2); }, "    1      0  \n    0    3.5  \n"},
      {[&] { VBL::printLT4R(LT, 2); },
       "matrix(c(    1,     0, \n    0,   3.5\n), nrow=2, ncol=2, byrow=TRUE)\n"},
      {[&] { VBL::printMatrix(M, 2, 3); }, "    1      3      5  \n    2      0   6.25  \n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.print), c.expected);
}

TEST(VekBlasLapack, PrintLT4RIsAMatrixExpressionForR) {
  const double LT[] = {1.5, -2, 3, 4, 0.25, 6};
  const std::string code = printed([&] { VBL::printLT4R(LT, 3); });
  // R parses the printed text back into the full symmetric matrix. The entries are short decimals
  // that survive printing, so tolerance 0 is possible.
  expectClose(fromR(code), {1.5, -2, 3, -2, 4, 0.25, 3, 0.25, 6}, "parsed by R", 0);
}
