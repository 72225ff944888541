// The argument checks shared by the entries: what passes, and the exact
// message and flag of what does not.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"

namespace {

using argCheck::Entry;

// Entry::file puts "File mcmc_cumlogit: " before a message, whereas Entry::plain uses its text as
// the prefix unchanged.
const Entry kFile = Entry::file("mcmc_cumlogit");
const Entry kPlain = Entry::plain("Error in Mvtdist3: rmvnormR2006. ");

// Runs a check in an entry frame: its flag (0 when it passed) and message.
struct Outcome {
  int flag;
  std::string message;
};
// The frame turns a failing check into a flag, and the message is read only afterwards, because it
// is the frame's run that settles what LastError holds. A passing check yields flag 0 and an empty
// message.
Outcome run(const std::function<void()>& check) {
  const int flag = EntryFrame::run(EntryFrame::noRandom, check);
  return {flag, LastError::message()};
}

}  // namespace

TEST(ArgCheck, FailingChecksReportTheirMessageInTheEntrysForm) {
  // Two elements are out of 0..2, namely 7 and -1. The range check must name the first of them, at
  // position 3, while the lower-bound check passes over 7 and names -1 at position 4.
  const int y[] = {0, 2, 7, -1};
  // These add up to the n = 5 passed with them, so the case fails on the zero size alone and not
  // on the total.
  const int ni[] = {2, 0, 3};
  const int ni2[] = {2, 3};
  struct Case {
    const char* label;
    // Some checks capture the arrays above by reference; they are run inside this test, while the
    // arrays still exist.
    std::function<void()> check;
    const char* message;
  } cases[] = {
      {"require", [] { argCheck::require(kFile, false, "Unknown REdist argument", nullptr); },
       "File mcmc_cumlogit: Unknown REdist argument\n\n"},
      {"require with argument",
       [] { argCheck::require(kFile, false, "The model has no coefficients", "p, q"); },
       "File mcmc_cumlogit: The model has no coefficients (p, q)\n\n"},
      {"atLeast", [] { argCheck::atLeast(kFile, "the number of logits", 0, 1, "C"); },
       "File mcmc_cumlogit: the number of logits must be >= 1, got 0 (C)\n\n"},
      {"atLeast, named bound",
       [] { argCheck::atLeast(kFile, "the number of components", 2, {3, "nknots1"}, "nknots"); },
       "File mcmc_cumlogit: the number of components must be >= nknots1 = 3, got 2 (nknots)\n\n"},
      {"inRange", [] { argCheck::inRange(kFile, "the prior code", 4, 0, 3, "mean_ivarPrior[2]"); },
       "File mcmc_cumlogit: the prior code must lie in 0..3, got 4 (mean_ivarPrior[2])\n\n"},
      {"inRange below", [] { argCheck::inRange(kFile, "the prior code", -1, 0, 3, "code"); },
       "File mcmc_cumlogit: the prior code must lie in 0..3, got -1 (code)\n\n"},
      {"elementsInRange, named bound, 1-based position",
       [&] { argCheck::elementsInRange(kFile, "responses", y, 4, 0, {2, "C"}, "y"); },
       "File mcmc_cumlogit: responses must lie in 0..C = 0..2, got 7 at position 3 (y)\n\n"},
      {"elementsAtLeast", [&] { argCheck::elementsAtLeast(kFile, "counts", y, 4, 0, "y"); },
       "File mcmc_cumlogit: counts must be >= 0, got -1 at position 4 (y)\n\n"},
      {"cluster size below 1", [&] { argCheck::clusterSizes(kFile, ni, 3, 5, "ni"); },
       "File mcmc_cumlogit: cluster sizes must be >= 1, got 0 at position 2 (ni)\n\n"},
      {"cluster sizes not adding up", [&] { argCheck::clusterSizes(kFile, ni2, 2, 6, "ni"); },
       "File mcmc_cumlogit: cluster sizes must add up to n = 6, they add up to 5 (ni)\n\n"},
      {"fitsInt",
       [] { argCheck::fitsInt(kFile, "the length p*n of X", 3LL << 30, "p, n"); },
       "File mcmc_cumlogit: the length p*n of X = 3221225472 exceeds the largest int, "
       "2147483647 (p, n)\n\n"},
      {"fitsInt negative", [] { argCheck::fitsInt(kFile, "a length", -3, "n"); },
       "File mcmc_cumlogit: a length = -3 must not be negative (n)\n\n"},
      {"above", [] { argCheck::above(kFile, "the degrees of freedom", 1.5, {2, "p - 1"}, "nu"); },
       "File mcmc_cumlogit: the degrees of freedom must be > p - 1 = 2, got 1.5 (nu)\n\n"},
      {"plain form",
       [] { argCheck::atLeast(kPlain, "the dimension", -2, 0, "n"); },
       "Error in Mvtdist3: rmvnormR2006. the dimension must be >= 0, got -2 (n)\n\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.check);
    // 1 is the flag of an Entry created without an explicit one.
    EXPECT_EQ(o.flag, 1) << c.label;
    EXPECT_EQ(o.message, c.message) << c.label;
  }
}

TEST(ArgCheck, AcceptableArgumentsPass) {
  const int y[] = {0, 2, 1};
  const int ni[] = {1, 2};
  const Outcome o = run([&] {
    argCheck::require(kFile, true, "never", nullptr);
    // The value equals the bound, as does the 3 in the next check: these limits are inclusive,
    // whereas above demands a strictly larger value.
    argCheck::atLeast(kFile, "x", 1, 1, "x");
    argCheck::inRange(kFile, "x", 3, 0, 3, "x");
    argCheck::above(kFile, "x", 2.5, 2, "x");
    argCheck::elementsInRange(kFile, "y", y, 3, 0, 2, "y");
    argCheck::elementsAtLeast(kFile, "y", y, 3, 0, "y");
    argCheck::elementsInRange(kFile, "y", nullptr, 0, 0, 2, "y");  // no elements
    argCheck::clusterSizes(kFile, ni, 2, 3, "ni");
    // No clusters and n = 0 agree, since an empty sum is 0; the null pointer goes with a count of
    // 0.
    argCheck::clusterSizes(kFile, nullptr, 0, 0, "ni");
    // The largest int is itself acceptable and comes back unchanged.
    EXPECT_EQ(argCheck::fitsInt(kFile, "x", INT_MAX, "x"), INT_MAX);
  });
  EXPECT_EQ(o.flag, 0);
  EXPECT_EQ(o.message, "");
}

TEST(ArgCheck, NaNIsNotAboveAnyBound) {
  // Comparisons with NaN are false, so a check written as "fail if x <= bound" would let it
  // through; it has to be "fail unless x > bound".
  const Outcome o = run([] { argCheck::above(kFile, "nu", std::nan(""), 0, "nu"); });
  EXPECT_EQ(o.flag, 1);
}

TEST(ArgCheck, TheEntrysFlagIsReported) {
  // The second argument of Entry::file replaces the default flag 1.
  EXPECT_EQ(run([] { argCheck::require(Entry::file("fit_poisson", 99), false, "x", "y"); }).flag,
            99);
  int err = 0;
  // withFlag adds its offset to the flag of the check: 1000 + 1 = 1001.
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 1000,
                       [] { argCheck::atLeast(Entry::file("fit_poisson"), "p", -1, 0, "p"); });
  EXPECT_EQ(err, 1001);
}

// Cluster sizes are summed in a wide type: sizes whose int sum would wrap
// around to n are still refused.
TEST(ArgCheck, ClusterSizesAreSummedWithoutOverflow) {
  // The true sum is 2^32 + 2 = 4294967298, and n below is 2, the wrapped value. Every size is at
  // least 1, so only the total can refuse them.
  const int ni[] = {INT_MAX, INT_MAX, 4};  // int sum wraps to 2
  const Outcome o = run([&] { argCheck::clusterSizes(kFile, ni, 3, 2, "ni"); });
  EXPECT_EQ(o.flag, 1);
  EXPECT_EQ(o.message,
            "File mcmc_cumlogit: cluster sizes must add up to n = 2, they add up to 4294967298 "
            "(ni)\n\n");
}

TEST(ArgCheck, WideSizes) {
  using argCheck::product;
  // The empty product is 1, the neutral element.
  EXPECT_EQ(product({}), 1);
  EXPECT_EQ(product({3, 4, 5}), 60);
  EXPECT_EQ(product({65536, 65536}), 1LL << 32);
  EXPECT_EQ(product({1LL << 30, 1LL << 30}), 1LL << 60);
  // A size <= 0 has no elements.
  EXPECT_EQ(product({INT_MAX, 0, INT_MAX}), 0);
  EXPECT_EQ(product({-1, 5}), 0);
  // Saturates rather than overflowing, low enough that sums of saturated
  // values do not overflow either.
  EXPECT_EQ(product({INT_MAX, INT_MAX, 2}), argCheck::kSaturated);
  EXPECT_EQ(product({INT_MAX, INT_MAX, INT_MAX}), argCheck::kSaturated);
  EXPECT_EQ(product({argCheck::kSaturated, 1}), argCheck::kSaturated);
  // A zero factor wins even after the running product has saturated, so the result does not depend
  // on where the zero stands.
  EXPECT_EQ(product({INT_MAX, INT_MAX, INT_MAX, 0}), 0);
  EXPECT_GT(argCheck::kSaturated, 1LL << 32);
  // Three saturated values can be added without overflowing a long long.
  EXPECT_LT(argCheck::kSaturated, LLONG_MAX / 3);
  EXPECT_EQ(argCheck::packedLength(0), 0);
  EXPECT_EQ(argCheck::packedLength(-4), 0);
  // The packed triangle of an n by n matrix has n (n + 1) / 2 elements, here 4 * 5 / 2 = 10.
  EXPECT_EQ(argCheck::packedLength(4), 10);
  // 65535 is the largest order whose packed length is within INT_MAX = 2147483647; one more
  // exceeds it by 32769.
  EXPECT_EQ(argCheck::packedLength(65535), 2147450880LL);  // fits
  EXPECT_EQ(argCheck::packedLength(65536), 2147516416LL);  // does not
  EXPECT_EQ(argCheck::packedLength(LLONG_MAX), argCheck::kSaturated);
  // The square of this number is just above LLONG_MAX, so n (n + 1) must not be formed directly in
  // a long long.
  EXPECT_EQ(argCheck::packedLength(3037000500LL), argCheck::kSaturated);
  EXPECT_TRUE(argCheck::fits(INT_MAX));
  EXPECT_FALSE(argCheck::fits(INT_MAX + 1LL));
  // A negative length is refused as well as one that is too large.
  EXPECT_FALSE(argCheck::fits(-1));
}

// A message longer than the buffer is cut, not overrun.
TEST(ArgCheck, LongMessagesAreCut) {
  const std::string what(3000, 'w');
  const Outcome o = run([&] { argCheck::require(kPlain, false, what.c_str(), "x"); });
  EXPECT_EQ(o.flag, 1);
  // The cap is on the whole message, prefix included, although the text alone has 3000 characters.
  EXPECT_LT(o.message.size(), 1100u);
  // The first 34 characters are the prefix and one w, so the cut takes the tail and leaves the
  // entry's name readable.
  EXPECT_EQ(o.message.compare(0, 34, "Error in Mvtdist3: rmvnormR2006. w"), 0);
}
