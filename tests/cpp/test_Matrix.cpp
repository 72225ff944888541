/*
 * Checks the rectangular and the packed lower-triangular matrix classes against hand-worked
 * numbers and against R: construction, copying, moving, products, printing and error reports. The
 * elements helpers copy the stored numbers into a Vec, so one comparison covers both content and
 * storage order. Reference values for the larger products are computed in R through testR.
 * Expected failures run inside EntryFrame, which turns them into an integer flag and a text in
 * LastError, and expectError compares both. Printing is checked by handing a callable through
 * trampoline to a function that captures stdout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "embeddedR.h"

using Vec = std::vector<double>;
using MatD = MatrixRect<double>;
using MatI = MatrixRect<int>;
using MatLT = MatrixLT<double>;

namespace {

// The buffer starts at 256 doubles and is then cut to the count that evalDoubles returns, so an R
// result used in these tests has to fit in 256 values.
Vec fromR(const std::string& code) {
  Vec out(256);
  out.resize(testR::evalDoubles(code, out.data(), static_cast<int>(out.size())));
  return out;
}

// Gives the storage order, which is column by column. For an empty matrix aP() is null and
// length() is 0, so the range is empty and the result is an empty Vec.
Vec elements(const MatD& M) { return Vec(M.aP(), M.aP() + M.length()); }
// Gives the packed order: the lower triangle column by column, so order 3 yields (0,0), (1,0),
// (2,0), (1,1), (2,1), (2,2).
Vec elements(const MatLT& M) { return Vec(M.aP(), M.aP() + M.length()); }

// A capturing lambda cannot become a plain function pointer, so the std::function travels as a
// void pointer and is called here. The cast must name exactly the type whose address printed
// passes.
void trampoline(void* f) { (*static_cast<std::function<void()>*>(f))(); }
// f is taken by value and lives until captureStdout returns, which keeps the address valid during
// the call.
std::string printed(std::function<void()> f) { return testR::captureStdout(trampoline, &f); }

// Runs f inside the entry frame; returns the flag, the message in *message.
int caught(const std::function<void()>& f, std::string* message) {
  // Starts at a value that is none of the flags expected below (1 and 99), so a flag that was not
  // written cannot pass for an expected one.
  int err = -1;
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 0, f);
  *message = LastError::message();
  return err;
}

// The reported text ends in two newlines; they are appended here so that the case tables can hold
// the bare message.
void expectError(const std::function<void()>& f, int flag, const std::string& msg) {
  std::string got;
  EXPECT_EQ(caught(f, &got), flag) << msg;
  EXPECT_EQ(got, msg + "\n\n");
}

}  // namespace

// Type 1 reads the array row by row and type 0 column by column, while storage is column-wise in
// both cases. Read by rows, 1..6 gives the rows (1, 2, 3) and (4, 5, 6), stored as 1, 4, 2, 5, 3,
// 6. Writing back with type 1 restores the input; type 0 hands out the stored order.
TEST(MatrixRect, FilledColumnWiseOrRowWiseAndWrittenBack) {
  const double a[] = {1, 2, 3, 4, 5, 6};
  MatD byRow(2, 3, a, 1), byCol(2, 3, a, 0);
  EXPECT_EQ(byRow.nrow(), 2);
  EXPECT_EQ(byRow.ncol(), 3);
  EXPECT_EQ(byRow.length(), 6);
  EXPECT_EQ(byRow.a(0, 2), 3.0);
  EXPECT_EQ(byRow.a(1, 0), 4.0);
  Vec out(6);
  byRow.mat2array(out.data(), 1);
  EXPECT_EQ(out, Vec(a, a + 6));
  byRow.mat2array(out.data(), 0);
  EXPECT_EQ(out, (Vec{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(elements(byCol), Vec(a, a + 6));

  const int ia[] = {1, 2, 3, 4, 5, 6};
  // The rows are (1, 2), (3, 4), (5, 6), stored as 1, 3, 5, 2, 4, 6, so the single index a(1)
  // finds 3, the second element of the first column.
  MatI ibyRow(3, 2, ia, 1);
  EXPECT_EQ(ibyRow.a(2, 1), 6);
  EXPECT_EQ(ibyRow.a(1), 3);
  int iout[6];
  ibyRow.mat2array(iout, 1);
  for (int k = 0; k < 6; k++) EXPECT_EQ(iout[k], ia[k]);
}

// The last argument picks the product. With 0, b has nrow and c has ncol elements and the result
// is b c', whose first column is 3 * (1, 2) = (3, 6). With 1, both arrays have nrow * ncol
// elements and are multiplied position by position.
TEST(MatrixRect, OuterAndElementWiseProducts) {
  const double b[] = {1, 2}, c[] = {3, 4, 5};
  MatD outer(2, 3, b, c, 0);
  EXPECT_EQ(elements(outer), (Vec{3, 6, 4, 8, 5, 10}));
  const double x[] = {1, 2, 3, 4}, y[] = {2, 0.5, -1, 3};
  MatD prod(2, 2, x, y, 1);
  EXPECT_EQ(elements(prod), (Vec{2, 1, -3, 12}));
}

// One zero dimension makes both zero: MatD(0, 5) reports ncol 0, not 5. Code that needs the
// requested shape of an empty matrix cannot read it back from the object.
TEST(MatrixRect, EmptyMatricesHoldNoStorage) {
  const double a[] = {1};
  MatD M(0, 5), N(3, 0, a, 0), P(0, 2, a, a, 1), Q;
  for (const MatD* m : {&M, &N, &P, &Q}) {
    EXPECT_EQ(m->nrow(), 0);
    EXPECT_EQ(m->ncol(), 0);
    EXPECT_EQ(m->length(), 0);
    EXPECT_EQ(m->aP(), nullptr);
  }
  // The type is not looked at when there is nothing to fill.
  MatD T(0, 4, a, 7);
  // Order 0 must also leave the work array and the diagonal positions null, not only the elements.
  MatLT L(0, a, 7);
  EXPECT_EQ(L.aP(), nullptr);
  EXPECT_EQ(L.workP(), nullptr);
  EXPECT_EQ(L.diagIP(), nullptr);
}

TEST(MatrixRect, DeepCopyAndAssignment) {
  const double a[] = {1, 2, 3, 4, 5, 6};
  MatD A(3, 2, a, 0);
  MatD B(A);
  B.a(0) = 100;
  EXPECT_EQ(A.a(0), 1.0) << "copy shares storage";
  EXPECT_EQ(elements(B), (Vec{100, 2, 3, 4, 5, 6}));

  // The target starts as 1 x 1, so the assignment has to replace shape and storage; overwriting
  // the elements in place would not be enough.
  MatD C(1, 1);
  C = A;
  EXPECT_EQ(C.nrow(), 3);
  EXPECT_EQ(C.ncol(), 2);
  EXPECT_EQ(elements(C), elements(A));
  EXPECT_NE(C.aP(), A.aP());

  const MatD& sameC = C;  // self-assignment (through an alias) keeps the elements
  C = sameC;
  EXPECT_EQ(elements(C), elements(A));

  C = MatD();  // assigning an empty matrix frees the storage
  EXPECT_EQ(C.length(), 0);
  EXPECT_EQ(C.nrow(), 0);
  EXPECT_EQ(C.aP(), nullptr);

  const int ia[] = {1, 2};
  MatI I(1, 2, ia, 0), J;
  J = I;
  I.a(1) = 7;
  EXPECT_EQ(J.a(1), 2);
}

// A move hands the storage on and leaves the source empty; swap exchanges
// storage and shapes without copying.
TEST(MatrixRect, MoveAndSwapHandStorageOn) {
  const double a[] = {1, 2, 3, 4, 5, 6}, b[] = {7, 8};
  MatD A(3, 2, a, 0), B(1, 2, b, 0);
  // The addresses are noted before the swap. Finding them on the other side afterwards shows that
  // the storage itself changed hands.
  const double* pa = A.aP();
  const double* pb = B.aP();
  A.swap(B);
  EXPECT_EQ(A.aP(), pb);
  EXPECT_EQ(B.aP(), pa);
  EXPECT_EQ(A.nrow(), 1);
  EXPECT_EQ(B.ncol(), 2);
  EXPECT_EQ(elements(B), Vec(a, a + 6));

  // Since the swap B owns the 3 x 2 storage, so pa is the address that must turn up in C.
  MatD C(std::move(B));
  EXPECT_EQ(C.aP(), pa);
  EXPECT_EQ(B.length(), 0);
  EXPECT_EQ(B.aP(), nullptr);
  C = MatD(2, 2);  // the temporary's storage is taken, the old one released with it
  EXPECT_EQ(C.length(), 4);
  // A matrix built from its dimensions alone starts with all elements at zero.
  EXPECT_EQ(elements(C), Vec(4, 0.0));
  B = std::move(C);
  EXPECT_EQ(B.length(), 4);
}

TEST(MatrixRect, ProductsWithRowVectorsAndClusters) {
  // A: 2 x 3, B: 2 x 2 (one column per cluster), ni = (2, 1).
  const double a[] = {1, 2, 3, 4, 5, 6}, bb[] = {10, 20, 30, 40};
  // Each entry counts the consecutive columns of A that belong to one cluster, and the entries add
  // up to ncol(A). Here columns 0 and 1 are multiplied by column 0 of B, and column 2 by column 1
  // of B.
  const int n[] = {2, 1};
  MatD A(2, 3, a, 0), B(2, 2, bb, 0);
  MatI ni(2, 1, n, 0);
  MatD res(1, 3);
  res.BAcolProd(&B, &ni, &A, 0);
  EXPECT_EQ(elements(res), (Vec{1 * 10 + 2 * 20, 3 * 10 + 4 * 20, 5 * 30 + 6 * 40}));

  // b'A with b read from position start.
  const double bv[] = {9, 9, 1, -1, 9};
  MatD b(5, 1, bv, 0);
  // Start 2 skips the two leading nines and leaves (1, -1), so every result is the upper minus the
  // lower element of a column, as in 1 - 2 = -1.
  res.bA(&b, &A, 2);
  EXPECT_EQ(elements(res), (Vec{-1, -1, -1}));

  // Compared with R: bA2 is t(matrix(b[start + 1:(nrow(A) * c2)], nrow(A))) %*% A and
  // BAcolProd2 stacks, per column k of cluster e, t(Bblock_e) %*% A[, k].
  testR::eval(
      "mA <- matrix(c(1.5, -2, 0.5, 3, 1, -1, 2, 0.25, -3), 3, 3);"
      "mb <- c(7, 7, 1, 2, -1, 0.5, 3, -2);"
      "mB <- matrix(seq(-2, 3.5, by = 0.5), 6, 2)");
  const Vec Av = fromR("mA"), bvec = fromR("mb"), Bv = fromR("mB");
  MatD A3(3, 3, Av.data(), 0), b3(8, 1, bvec.data(), 0), B3(6, 2, Bv.data(), 0);
  MatD res2(2, 3);
  res2.bA2(&b3, &A3, 2);
  // R counts from 1, so start 2 becomes mb[3:8]. The six values form a 3 x 2 matrix, and each of
  // its columns gives one row of the 2 x 3 result.
  EXPECT_EQ(elements(res2), fromR("t(matrix(mb[3:8], 3)) %*% mA"));

  // Cluster 0 now has column 0 and cluster 1 has columns 1 and 2. The six numbers in a column of
  // B3 are used as a 3 x 2 block, so each column of A3 yields two results.
  const int n2[] = {1, 2};
  MatI ni2(2, 1, n2, 0);
  MatD res3(2, 3);
  res3.BAcolProd2(&B3, &ni2, &A3, 0);
  EXPECT_EQ(elements(res3),
            fromR("cbind(t(matrix(mB[, 1], 3)) %*% mA[, 1],"
                  "      t(matrix(mB[, 2], 3)) %*% mA[, 2:3])"));
  MatD res4(1, 3);
  res4.BAcolProd(&B3, &ni2, &A3, 3);  // rows 3..5 of B
  EXPECT_EQ(elements(res4),
            fromR("c(mB[4:6, 1] %*% mA[, 1], mB[4:6, 2] %*% mA[, 2:3])"));
}

TEST(MatrixRect, MeansByRowAndColumn) {
  const double a[] = {1, 2, 3, 4, 5, 6};
  MatD A(2, 3, a, 1);
  // Margin 1 writes one mean per row and margin 2 one per column, so the caller's buffer must hold
  // nrow or ncol values; three places cover both calls.
  double m[3];
  A.mean(m, 1);
  EXPECT_EQ(m[0], 2.0);
  EXPECT_EQ(m[1], 5.0);
  A.mean(m, 2);
  EXPECT_EQ(Vec(m, m + 3), (Vec{2.5, 3.5, 4.5}));
}

TEST(MatrixRect, InlineElementLoops) {
  const double a[] = {1, -2, 3, 4}, b[] = {10, 20};
  MatD A(2, 2, a, 0), C(2, 2);
  // b[j] is added to the whole of column j: 1 + 10, -2 + 10, 3 + 20, 4 + 20.
  C.b_plus_rowsA(b, &A);
  EXPECT_EQ(elements(C), (Vec{11, 8, 23, 24}));
  // The sum of squares over all elements: 1 + 4 + 9 + 16.
  EXPECT_EQ(A.xTx(), 30.0);
  const int ia[] = {3, 0, 5};
  MatI I(1, 3, ia, 0);
  EXPECT_EQ(I.max(), 5);
  EXPECT_EQ(I.sum(), 8);
  // The zero among 3, 0, 5 makes the result true. Once it is set to 1 every element is positive
  // and the result is false, so rely on these values rather than on the name.
  EXPECT_TRUE(I.anyNonNeg());
  I.a(1) = 1;
  EXPECT_FALSE(I.anyNonNeg());
}

TEST(MatrixRect, BadArgumentsAndIndicesReportTheirErrors) {
  const double a[] = {1, 2, 3, 4};
  const int ia[] = {1, 2};
  MatD A(2, 2, a, 0);
  // Access through a const reference makes overload resolution choose the const accessors, so
  // their range checks are exercised too.
  const MatD& cA = A;
  // Order 2 has three packed elements, which makes 3 the first invalid single index for L; for the
  // four elements of A it is 4.
  MatLT L(2, a, 0);
  double out[4];
  struct Case {
    std::function<void()> f;
    const char* message;
  } cases[] = {
      {[] { MatD M(-1, 2); }, "MatrixRect: MatrixRect::MatrixRect(nrow, ncol) error"},
      {[] { MatI M(2, -1); }, "MatrixRect: MatrixRect::MatrixRect(nrow, ncol) error"},
      {[&] { MatD M(-2, 2, a, 0); }, "MatrixRect: MatrixRect::MatrixRect(nrow, ncol, a, type) error"},
      {[&] { MatD M(2, 2, a, 2); },
       "MatrixRect: MatrixRect::MatrixRect(nrow, ncol, a, type) error. Unknown type argument"},
      {[&] { MatI M(1, 2, ia, -1); },
       "MatrixRect: MatrixRect::MatrixRect(nrow, ncol, a, type) error. Unknown type argument"},
      {[&] { MatD M(2, -2, a, a, 0); }, "MatrixRect: MatrixRect::MatrixRect(nrow, ncol, b, c, type) error"},
      {[&] { MatD M(2, 2, a, a, 3); }, "MatrixRect: MatrixRect::MatrixRect(nrow, ncol, b, c, type) error"},
      {[&] { A.mean(out, 3); },
       "MatrixRect: MatrixRect::mean(Mean, margin) error. Incorrect margin argument"},
      {[&] { A.mat2array(out, 2); },
       "MatrixRect: MatrixRect::mat2array(a, type) error. Unknown type argument"},
      {[&] { A.a(4); }, "MatrixRect: Function 'a(i)' error"},
      {[&] { cA.a(-1); }, "MatrixRect: Function 'a(i)' error"},
      {[&] { A.a(2, 0); }, "MatrixRect: Function 'a(i, j)' error"},
      {[&] { cA.a(0, -1); }, "MatrixRect: Function 'a(i, j)' error"},
      {[&] { MatD().a(0); }, "MatrixRect: Function 'a(i)' error"},
      {[] { MatLT M(-1); }, "MatrixLT: MatrixLT::MatrixLT(nrow) error"},
      {[&] { MatLT M(-1, a); }, "MatrixLT: MatrixLT::MatrixLT(nrow, b) error"},
      {[&] { MatLT M(-3, a, 0); }, "MatrixLT: MatrixLT::MatrixLT(nrow, a, type) error"},
      {[&] { MatLT M(2, a, 5); },
       "MatrixLT: MatrixLT::MatrixLT(nrow, a, type) error. Unknown type argument"},
      {[&] { L.mat2array(out, -1); },
       "MatrixLT: MatrixLT::mat2array(a, type) error. Unknown type argument"},
      {[&] { L.a(3); }, "MatrixLT: Function 'a(i)' error"},
      {[&] { L.a(2, 0); }, "MatrixLT: Function 'a(i, j)' error"},
      {[&] { L.a(0, -1); }, "MatrixLT: Function 'a(i, j)' error"},
      {[&] { L.diagI(2); }, "MatrixLT: diagI error"},
  };
  for (const Case& c : cases) expectError(c.f, 1, c.message);
  // The rejected calls must not have altered the matrix they were made on.
  EXPECT_EQ(elements(A), Vec(a, a + 4));
}

// The element counts exceed the int maximum of 2147483647: 100000 * 100000 is 1e10, and 70000 *
// 70001 / 2 is 2450035000. 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and look like
// an empty matrix. These requests report flag 99, unlike the flag 1 of bad arguments.
TEST(MatrixRect, SizesBeyondIntAreAllocationFailures) {
  struct Case {
    std::function<void()> f;
    const char* message;
  } cases[] = {
      {[] { MatD M(100000, 100000); }, "Out of memory in MatrixRect: MatrixRect::MatrixRect(nrow, ncol)"},
      {[] { MatI M(65536, 65536); }, "Out of memory in MatrixRect: MatrixRect::MatrixRect(nrow, ncol)"},
      {[] { MatLT M(70000); }, "Out of memory in MatrixLT: MatrixLT::MatrixLT(nrow)"},
  };
  for (const Case& c : cases) expectError(c.f, 99, c.message);
}

// The first argument switches the heading on; the second limits the columns, with -1 meaning all
// and a value above ncol (10 here) cut to ncol. Each number is right-aligned in five characters
// and followed by two spaces. A single column is printed on one line like a row, where the limit
// counts elements, and 4e-60 comes out as 0.
TEST(MatrixRect, PrintLayouts) {
  const double a[] = {1, 2.5, -3, 4e-60, 5, 6};
  const int ia[] = {1, -2, 30, 4};
  struct Case {
    std::function<void()> print;
    const char* expected;
  } cases[] = {
      {[&] { MatD(2, 3, a, 1).print(1, -1); },
       "Matrix (nrow=2, ncol=3):\n    1    2.5     -3  \n    0      5      6  \n"},
      {[&] { MatD(2, 3, a, 1).print(0, 2); }, "    1    2.5  \n    0      5  \n"},
      {[&] { MatD(2, 3, a, 1).print(0, 10); },
       "    1    2.5     -3  \n    0      5      6  \n"},
      {[&] { MatD(1, 4, a, 0).print(1, 2); }, "Matrix (nrow=1, ncol=4):\n    1    2.5  \n"},
      {[&] { MatD(4, 1, a, 0).print(0, -1); }, "    1    2.5     -3      0  \n"},
      {[&] { MatD(0, 3).print(1, -1); }, "Matrix (nrow=0, ncol=0):\n"},
      {[&] { MatD().print(0, -1); }, ""},
      {[&] { MatI(2, 2, ia, 0).printI(1, -1); },
       "Matrix (nrow=2, ncol=2):\n    1     30  \n   -2      4  \n"},
      {[&] { MatI(1, 4, ia, 0).printI(0, 3); }, "    1     -2     30  \n"},
      {[&] { MatLT(2, a, 0).print(1); }, "Symmetric matrix (nrow=2):\n    1    2.5  \n  2.5     -3  \n"},
      {[&] { MatLT(2, a + 3, 0).print(0); }, "    0      5  \n    5      6  \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.print), c.expected);
}

TEST(MatrixLT, ConstructorsAndDiagonalPositions) {
  const double b[] = {1, 2};
  // Given a vector alone, the constructor stores the lower triangle of b b': 1 * 1, 2 * 1, 2 * 2.
  MatLT outer(2, b);
  EXPECT_EQ(elements(outer), (Vec{1, 2, 4}));

  // Full 3 x 3 matrix, not symmetric: only its lower triangle is kept.
  const double full[] = {1, 2, 3, 90, 5, 6, 91, 92, 9};
  MatLT L(3, full, 1);
  EXPECT_EQ(elements(L), (Vec{1, 2, 3, 5, 6, 9}));
  Vec sym(9);
  // Type 1 expands to all nine elements by mirroring the lower triangle, so 90, 91 and 92 do not
  // come back; type 0 returns the six packed ones.
  L.mat2array(sym.data(), 1);
  EXPECT_EQ(sym, (Vec{1, 2, 3, 2, 5, 6, 3, 6, 9}));
  Vec packed(6);
  L.mat2array(packed.data(), 0);
  EXPECT_EQ(packed, elements(L));

  EXPECT_EQ(L.a(0, 2), 3.0);
  // Both index orders must reach the same stored element, so a write through one is seen through
  // the other.
  EXPECT_EQ(&L.a(0, 2), &L.a(2, 0));
  EXPECT_EQ(L.a(2, 1), 6.0);
  // Column j of the packed triangle holds n - j elements, so for order 3 the diagonal sits at 0,
  // then 0 + 3 = 3, then 3 + 2 = 5.
  const int diag[] = {0, 3, 5};
  for (int j = 0; j < 3; j++) {
    EXPECT_EQ(L.diagI(j), diag[j]);
    EXPECT_EQ(L.diagIP()[j], diag[j]);
  }
  for (int k = 0; k < 6; k++) EXPECT_EQ(L.workP()[k], 0.0) << "work starts at zero";

  double sd[3];
  L.sqrtDiag(sd);
  EXPECT_EQ(Vec(sd, sd + 3), (Vec{1, std::sqrt(5.0), 3}));

  MatLT Z(2);
  EXPECT_EQ(elements(Z), (Vec{0, 0, 0}));
}

TEST(MatrixLT, MoveAndSwapHandStorageOn) {
  const double a[] = {1, 2, 3, 4, 5, 6};
  MatLT A(3, a, 0), B(1);
  const double* pa = A.aP();
  A.swap(B);
  EXPECT_EQ(A.nrow(), 1);
  EXPECT_EQ(B.aP(), pa);
  // The diagonal positions must travel with the elements: 5 is the last diagonal position for
  // order 3, while the former B had order 1.
  EXPECT_EQ(B.diagI(2), 5);
  MatLT C(std::move(B));
  EXPECT_EQ(C.aP(), pa);
  EXPECT_EQ(elements(C), Vec(a, a + 6));
  EXPECT_EQ(B.nrow(), 0);
  EXPECT_EQ(B.aP(), nullptr);
  EXPECT_EQ(B.diagIP(), nullptr);
  C = MatLT(2);
  EXPECT_EQ(C.length(), 3);
  EXPECT_EQ(C.diagI(1), 2);
}

TEST(MatrixLT, DeepCopyIncludesWorkAndDiagonalPositions) {
  const double a[] = {1, 2, 3, 4, 5, 6};
  MatLT A(3, a, 0);
  // Marks the work array before copying; A is reset after the copy, so the 42 found in B can only
  // come from storage of its own.
  A.workP()[4] = 42;
  MatLT B(A);
  A.a(1) = -1;
  A.workP()[4] = 0;
  EXPECT_EQ(elements(B), Vec(a, a + 6));
  EXPECT_EQ(B.workP()[4], 42.0);
  EXPECT_NE(B.diagIP(), A.diagIP());
  EXPECT_EQ(B.diagI(2), 5);

  // Growing from order 1 to 3 by assignment has to replace the elements, the work array and the
  // diagonal positions together, or later indexing would use lengths that do not match.
  MatLT C(1);
  C = B;
  EXPECT_EQ(C.nrow(), 3);
  EXPECT_EQ(C.length(), 6);
  EXPECT_EQ(elements(C), Vec(a, a + 6));
  EXPECT_EQ(C.workP()[4], 42.0);
  EXPECT_EQ(C.diagI(1), 3);
  const MatLT& sameC = C;  // self-assignment through an alias
  C = sameC;
  EXPECT_EQ(elements(C), Vec(a, a + 6));
  C = MatLT();
  EXPECT_EQ(C.nrow(), 0);
  EXPECT_EQ(C.length(), 0);
  EXPECT_EQ(C.aP(), nullptr);
  EXPECT_EQ(C.workP(), nullptr);
  EXPECT_EQ(C.diagIP(), nullptr);
}
