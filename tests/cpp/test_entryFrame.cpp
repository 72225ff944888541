/*
 * Passes small lambdas to EntryFrame::withFlag and checks what a caller can see afterwards: the
 * integer flag, the text in LastError::message() and R's random stream. The work fails either
 * through the errorR family, which carries its own flag, or through plain C++ exceptions, which
 * get one from the frame. Flag and message outlive a call, so the next call has to overwrite both.
 */
#include <gtest/gtest.h>

#include <R.h>
#include <Rinternals.h>

#include <new>
#include <stdexcept>
#include <string>

#include "core/entryFrame.h"
#include "embeddedR.h"

namespace {

// A count above zero after withFlag returns means that an error left the lambda without unwinding
// its stack.
struct Tracked {
  static int alive;
  Tracked() { alive++; }
  ~Tracked() { alive--; }
};
int Tracked::alive = 0;

double seedValue() {
  double v = 0;
  // Reads the stored state only, which PutRNGstate writes. With R's default generator the third
  // element is the first state word, and the first draw after set.seed renews the whole block, so
  // it changes.
  testR::evalDoubles(".Random.seed[3]", &v, 1);
  return v;
}

}  // namespace

TEST(EntryFrame, FlagClearedAndStoredPerTable) {
  struct Case {
    int offset;
    int thrown;  // 0: no error, -1: bad_alloc, -2: std::exception
    // Offset plus the error's own flag, as in 1000 + 99 = 1099; bad_alloc counts as 99 and
    // runtime_error as 1.
    int expected;
  } cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 99, 99}, {1000, 1, 1001},
               {1000, 99, 1099}, {0, -1, 99}, {1000, -1, 1099}, {0, -2, 1}};
  for (const Case& c : cases) {
    int err = 12345;
    Tracked::alive = 0;
    EntryFrame::withFlag(&err, EntryFrame::noRandom, c.offset, [&] {
      Tracked t;
      if (c.thrown > 0) errorR("Error in test: boom", c.thrown);
      if (c.thrown == -1) throw std::bad_alloc();
      if (c.thrown == -2) throw std::runtime_error("bad");
    });
    EXPECT_EQ(err, c.expected) << "offset " << c.offset << " thrown " << c.thrown;
    EXPECT_EQ(Tracked::alive, 0) << "objects of the work not released";
  }
}

TEST(EntryFrame, MessageFormattedAsHostWould) {
  int err = 0;
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 0,
                       [] { errorR("Error in X: y()"); });
  EXPECT_STREQ(LastError::message(), "Error in X: y()\n\n");
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 1000,
                       [] { errorRFile("fit_poisson", "Not enough memory available.", 99); });
  EXPECT_EQ(err, 1099);
  EXPECT_STREQ(LastError::message(), "File fit_poisson: Not enough memory available.\n\n");
  // A successful call clears a stale message.
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 0, [] {});
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(LastError::message(), "");
}

TEST(EntryFrame, PrintfFormsFormatIntoTheMessageBuffer) {
  int err = 0;
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 0,
                       [] { errorRf(99, "Error: Could not open %s", "/no/such/dir/b.sim"); });
  EXPECT_EQ(err, 99);
  EXPECT_STREQ(LastError::message(), "Error: Could not open /no/such/dir/b.sim\n\n");
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 1000, [] {
    errorRFilef("fit_poisson", 99, "Out of memory (object '%s'), %d bytes", "etaV", 64);
  });
  EXPECT_EQ(err, 1099);
  EXPECT_STREQ(LastError::message(), "File fit_poisson: Out of memory (object 'etaV'), 64 bytes\n\n");
  // Longer than the buffer: cut, still closed by the blank line.
  const std::string longText(20000, 'x');
  for (const char* module : {static_cast<const char*>(nullptr), "mcmc_cumlogit"}) {
    EntryFrame::withFlag(&err, EntryFrame::noRandom, 0, [&] {
      if (module)
        errorRFile(module, longText.c_str());
      else
        errorR(longText.c_str());
    });
    const std::string msg = LastError::message();
    // With the terminating null this makes 8192 bytes. The cut falls on the text, not on the
    // closing newlines: after the 20 characters of "File mcmc_cumlogit: " there is room for 8169
    // x's.
    EXPECT_EQ(msg.size(), 8191u);
    EXPECT_EQ(msg.substr(msg.size() - 3), "x\n\n");
    EXPECT_EQ(msg.rfind("File ", 0) == 0, module != nullptr);
  }
}

TEST(EntryFrame, RandomStateStoredBackOnErrorToo) {
  for (int fail = 0; fail <= 1; fail++) {
    testR::eval("set.seed(42)");
    const double before = seedValue();
    int err = 0;
    EntryFrame::withFlag(&err, EntryFrame::drawsRandom, 0, [&] {
      unif_rand();
      unif_rand();
      if (fail) errorR("Error in test: after two draws");
    });
    EXPECT_EQ(err, fail);
    EXPECT_NE(seedValue(), before) << "state not put back, fail=" << fail;
    // The stream continues where the two draws left it.
    double next = 0, ref[3];
    // Loads the stored state, so the next draw is the third after the seed, ref[2]; had the error
    // path not stored it, it would be the first, ref[0]. The reference comes later because it
    // reseeds the same state.
    GetRNGstate();
    next = unif_rand();
    PutRNGstate();
    testR::evalDoubles("set.seed(42); runif(3)", ref, 3);
    EXPECT_EQ(next, ref[2]);
  }
}

TEST(EntryFrame, OwnedPathCopiesFirstElement) {
  char dir[] = "/tmp/x";
  char* dirs[] = {dir};
  std::string p = EntryFrame::ownedPath(dirs);
  // Changing the caller's buffer shows that the string holds its own characters.
  dir[0] = 'Z';
  EXPECT_EQ(p, "/tmp/x");
  int err = 0;
  EntryFrame::withFlag(&err, EntryFrame::noRandom, 0, [] { EntryFrame::ownedPath(nullptr); });
  EXPECT_EQ(err, 1);
}
