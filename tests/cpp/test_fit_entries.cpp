#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/returnR.h"
#include "entry/fit_cumlogit.h"
#include "entry/fit_poisson.h"

namespace {

// Virtual memory of the process now, in bytes (0 if unknown).
long long vmSize() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// Runs work() with the address space limited to what is in use plus `margin`,
// so that larger allocations fail; the old limit is restored afterwards.
template <class Work>
bool withAddressLimit(long long margin, Work&& work) {
  rlimit old;
  if (getrlimit(RLIMIT_AS, &old) != 0) return false;
  const long long used = vmSize();
  if (used == 0) return false;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(used + margin);
  if (setrlimit(RLIMIT_AS, &tight) != 0) return false;
  work();
  setrlimit(RLIMIT_AS, &old);
  return true;
}

const long long kMargin = 200LL << 20;

}  // namespace

// A calloc that really fails (not a size beyond int) is reported as 1099
// naming the object, with the partly built objects released and the caller's
// outputs untouched.
TEST(FitEntries, FailedAllocationGives1099NamingTheObject) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own reservations do not mix with an address-space limit";
#endif
  // cumulative logit with 10^4 logits for 10^4 observations: etaV needs 800 MB
  {
    const int C = 10000, p = 1, q = 0, n = 10000;
    std::vector<int> y(n);
    std::vector<double> X(n);
    for (int i = 0; i < n; i++) {
      y[i] = i % 2;
      X[i] = 0.001 * i;
    }
    double theta = 0.25, loglik = -1, score = -2, invNR = -3, invFS = -4, eps = 1e-8;
    int niter = 10, trace = 0, err = -1;
    ASSERT_TRUE(withAddressLimit(kMargin, [&] {
      fit_cumlogit(&theta, &loglik, &score, &invNR, &invFS, y.data(), X.data(), nullptr, &C, &p, &q,
                   &n, &niter, &eps, &trace, &err);
    }));
    EXPECT_EQ(err, 1099);
    EXPECT_STREQ(LastError::message(), "File fit_cumlogit: Out of memory (object 'etaV')\n\n");
    EXPECT_EQ(theta, 0.25);
    EXPECT_EQ(score, -2);
    EXPECT_EQ(invNR, -3);
    EXPECT_EQ(invFS, -4);
  }
  // Poisson with 3 * 10^6 observations in 16 MB: the log factorials do not fit
  {
    const int p = 1, n = 3000000;
    std::vector<int> y(n, 1);
    std::vector<double> offset(n, 0.0), X(n, 1.0), eta(n), mu(n);
    double theta = 0, loglik = 0, score = 0, invInfo = 0, eps = 1e-8;
    int niter = 10, trace = 0, err = -1;
    ASSERT_TRUE(withAddressLimit(16LL << 20, [&] {
      fit_poisson(&theta, eta.data(), mu.data(), &loglik, &score, &invInfo, y.data(), offset.data(),
                  X.data(), &p, &n, &niter, &eps, &trace, &err);
    }));
    EXPECT_EQ(err, 1099);
    EXPECT_STREQ(LastError::message(), "File fit_poisson: Out of memory (object 'log_y_factor')\n\n");
    // without the limit the same call succeeds: y = 1 everywhere gives theta = 0
    fit_poisson(&theta, eta.data(), mu.data(), &loglik, &score, &invInfo, y.data(), offset.data(),
                X.data(), &p, &n, &niter, &eps, &trace, &err);
    EXPECT_EQ(err, 0);
    EXPECT_NEAR(theta, 0, 1e-12);
  }
}

TEST(FitEntries, InvalidDimensionsAndCategoriesAreReportedWithFlag1001) {
  const int y[] = {0, 1, 2};
  const double X[] = {0.5, 1.0, 1.5};
  double theta[2] = {0.5, 0.1}, loglik = 0, score[2] = {0, 0}, inv[4] = {0, 0, 0, 0};
  const double eps = 1e-8;
  int niter = 10, trace = 0, err = -1;
  struct Case {
    int C, p, q, n;
    const char* message;
  } cases[] = {
      {1, 1, 1, 3, "categories must lie in 0..C"},  // y = 2 > C
      {0, 1, 1, 3, "C must be >= 1"},
      {2, -1, 1, 3, "C must be >= 1 and p, q, n >= 0"},
      {2, 0, 0, 3, "the model has no coefficients"},
  };
  for (const Case& c : cases) {
    fit_cumlogit(theta, &loglik, score, inv, inv, y, X, X, &c.C, &c.p, &c.q, &c.n, &niter, &eps,
                 &trace, &err);
    EXPECT_EQ(err, 1001) << c.message;
    EXPECT_NE(std::strstr(LastError::message(), c.message), nullptr) << LastError::message();
    EXPECT_EQ(theta[0], 0.5);
  }
}
