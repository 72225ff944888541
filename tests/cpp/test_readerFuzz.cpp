// Malformed sample files fed to every reader: the G-spline row readers and
// the whole-file reader behind read_samples. Each case ends with the values
// read or a clear error (flag 99), never a read or write outside a buffer
// (the suite runs under AddressSanitizer too); guard elements around every
// output array check the writes in ordinary builds as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/In_Output.h"
#include "core/entryFrame.h"
#include "core/sampleTable.h"
#include "core/summary_BiGsplineA.h"
#include "core/summary_Gspline1A.h"

namespace {

namespace fs = std::filesystem;

// The message is a std::string, so it is the outcome's own copy and survives later guarded calls.
struct Outcome {
  int flag;
  std::string message;
};

// Runs fn inside EntryFrame::run without random numbers and turns its end into an Outcome. The
// tests expect flag 0 on success, 99 for a bad file and 1 for bad arguments. The message is
// fetched right after the run, before another call can replace it.
template <class Fn>
Outcome guarded(Fn&& fn) {
  const int flag = EntryFrame::run(EntryFrame::noRandom, fn);
  return {flag, LastError::message()};
}

// A string shorter than the prefix gives false: compare() then sees just the shorter text, as with
// "ab" against "abc".
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches a NaN with the same bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The bivariate reader reports an index row with no component on stderr
// before its error; mutations reach that often.
class QuietStderr {
  // Duplicate descriptor of the real stderr, owned by the object until the destructor puts it
  // back.
  int _saved;

 public:
  // Flushing first sends text already buffered to the real stderr. After dup2 the stderr
  // descriptor refers to /dev/null by itself, so the extra descriptor can be closed at once.
  QuietStderr() {
    std::fflush(stderr);
    _saved = dup(fileno(stderr));
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, fileno(stderr));
    close(null);
  }
  // The flush has to come before dup2: text buffered while stderr was silenced must still go to
  // /dev/null and not appear on the restored stream.
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(_saved, fileno(stderr));
    close(_saved);
  }
};

// Exactly representable in binary, so an untouched guard compares equal with ==. It must differ
// from the values the samples hold, or a stray write could go unnoticed.
const double kGuard = -4242.5;
const double inf = std::numeric_limits<double>::infinity();

class ReaderFuzz : public ::testing::Test {
 protected:
  // Holds no trailing slash, which is why the names given to path() start with one.
  std::string dir;

  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a pointer to a literal. Each test gets a fresh directory.
  void SetUp() override {
    char tmpl[] = "/tmp/morvex_fuzz_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char* name) const { return dir + name; }

  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
  // data are flushed and the file closed before a reader opens it. Binary mode and the string's
  // own length keep CR and NUL bytes as given.
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Reads up to `sets` sets of n values from the file; the values read and the
// outcome of the last attempt. Guards on both sides of x catch stray writes.
struct Reads1 {
  // Holds complete sets one after the other; the set that failed adds nothing, even if the reader
  // had stored part of it.
  std::vector<double> values;
  Outcome last{0, ""};
  bool guardsIntact = true;
};

// All sets come from one open stream, with the set number passed along, so a reader that leaves
// the stream at the wrong place spoils the sets that follow. The loop ends at the first error, and
// `last` then tells why.
Reads1 readSets1(const std::string& p, int sets, int n, int skiprows = 0) {
  Reads1 r;
  std::ifstream f;
  In_Output::open_File_toRead(f, p, 0);
  // Two elements more than n: the reader gets the address of the second one, leaving a guard
  // before and after its n values.
  std::vector<double> x(n + 2, kGuard);
  for (int it = 0; it < sets; it++) {
    r.last = guarded(
        [&] { summary_Gspline1A::readWeightsFromFiles1(x.data() + 1, skiprows, it, &n, f, p); });
    // Evaluated before the break, so a failing call is checked too. Once false the result stays
    // false, whatever later sets do.
    r.guardsIntact = r.guardsIntact && x.front() == kGuard && x.back() == kGuard;
    if (r.last.flag) break;
    r.values.insert(r.values.end(), x.begin() + 1, x.end() - 1);
  }
  return r;
}

struct ReadsBi {
  // nNonzero grows by one count per set, isNonzero by `total` indicators per set, so set s starts
  // at element s * total of the latter.
  std::vector<int> nNonzero, isNonzero;
  // Laid out like isNonzero, with 0 for a component that the index row does not name.
  std::vector<double> w;
  Outcome last{0, ""};
  bool guardsIntact = true;
};

// Reads the index file and the weight file in step, one row of each per set, and stops at the
// first error from either.
ReadsBi readSetsBi(const std::string& ind, const std::string& wts, int sets, int total) {
  ReadsBi r;
  std::ifstream fi, fw;
  In_Output::open_File_toRead(fi, ind, 0);
  In_Output::open_File_toRead(fw, wts, 0);
  // The indicators are 0 or 1, so -5 cannot be mistaken for a value the reader stored.
  std::vector<int> isNz(total + 2, -5);
  std::vector<double> w(total + 2, kGuard);
  for (int it = 0; it < sets; it++) {
    // Reset for every set, so a count left over from the set before cannot pass for a new one.
    int k = -1;
    r.last = guarded([&] {
      summary_BiGsplineA::readWeightsFromFilesBi(&k, isNz.data() + 1, w.data() + 1, 0, it, &total,
                                                 fi, ind, fw, wts);
    });
    r.guardsIntact = r.guardsIntact && isNz.front() == -5 && isNz.back() == -5 &&
                     w.front() == kGuard && w.back() == kGuard;
    if (r.last.flag) break;
    r.nNonzero.push_back(k);
    r.isNonzero.insert(r.isNonzero.end(), isNz.begin() + 1, isNz.end() - 1);
    r.w.insert(r.w.end(), w.begin() + 1, w.end() - 1);
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------- G-spline row readers

// A row that ends early used to take its missing values from the next row,
// shifting every later set by the values it lacked.
TEST_F(ReaderFuzz, ShortRowIsRefusedNotCompletedFromTheNextRow) {
  const std::string p = path("/logweight.sim");
  // The first row lacks its second value. Reading on across the line end would give 1 and 3 as set
  // 1, which looks plausible, so the test asks for an error and no values at all.
  put(p, "1   \n3   4   \n5   6   \n");
  const Reads1 r = readSets1(p, 3, 2);
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.last.flag, 99);
  EXPECT_EQ(r.last.message, "Error in summary_Gspline1: readWeightsFromFiles1(): Row of set 1 of "
                            "file " + p + " holds fewer than 2 values.\n\n");

  const std::string ind = path("/knotInd.sim"), wts = path("/weight.sim");
  const std::string badIndex = "Error in summary_BiGspline: readWeightsFromFilesBi(): Malformed row "
                               "of G-spline indeces in set 1 of file " + ind + ".\n\n";
  const std::string badWeight = "Error in summary_BiGspline: readWeightsFromFilesBi(): Malformed "
                                "row of G-spline weights in set 1 of file " + wts + ".\n\n";
  // The first index row announces two components but names one. The 1 that starts the next row
  // would be a valid index below 4, so nothing but the line end shows the fault.
  put(ind, "2  0  \n1  3  \n");
  put(wts, "0.5  0.5  \n1  \n");
  EXPECT_EQ(readSetsBi(ind, wts, 2, 4).last.message, badIndex);
  // Now the index row is complete and the weight row is the short one, which must be blamed on the
  // weight file.
  put(ind, "2  0  1  \n1  3  \n");
  put(wts, "0.5  \n1  \n");
  EXPECT_EQ(readSetsBi(ind, wts, 2, 4).last.message, badWeight);
}

TEST_F(ReaderFuzz, Reader1Table) {
  const std::string p = path("/lambda.sim");
  const std::string where = "Error in summary_Gspline1: readWeightsFromFiles1(): ";
  // A last row cut short counts as end of file, with the number of the set being read: "1 2\n3\n"
  // gives end2. If another row follows, as in "1 2\n3\n5 6\n", the same short row is reported as
  // holding fewer than 2 values.
  const std::string end2 = where + "Reached end of file " + p +
                           " before 2 sets of G-spline weights were read.\n\n";
  const std::string end1 = where + "Reached end of file " + p +
                           " before 1 sets of G-spline weights were read.\n\n";
  // Both numbers count from 1: in "1 2\n3 4x\n" the fault is value 2 of set 2.
  auto bad = [&](int value, int set) {
    return where + "Malformed value " + std::to_string(value) + " in set " + std::to_string(set) +
           " of file " + p + ".\n\n";
  };
  // The nearest double is the smallest positive one, so a reader that treats underflow as an error
  // or flushes it to 0 fails here.
  const double denorm = 4.940656e-324;
  struct Case {
    // Texts with NUL bytes are built with an explicit length, since construction from a plain
    // literal would stop at the first NUL. The length must be changed together with the bytes.
    std::string text;
    std::vector<double> values;  // of the sets read before the outcome
    std::string error;           // "" when both sets were read
  } cases[] = {
      {"1 2\r\n3 4\r\n", {1, 2, 3, 4}, ""},                  // CRLF line ends
      {"1 2\n3 4", {1, 2, 3, 4}, ""},                        // no final line feed
      {"", {}, end1},                                        // empty file
      {"1 2\n3\n", {1, 2}, end2},                            // last row cut short
      {"1 2\n3", {1, 2}, end2},                              // ... and no line feed
      {"1 2\n3\n5 6\n", {1, 2}, where + "Row of set 2 of file " + p + " holds fewer than 2 values.\n\n"},
      {"1 2\n\n3 4\n", {1, 2}, where + "Row of set 2 of file " + p + " holds fewer than 2 values.\n\n"},
      {"1 2 3 4\n5 6 7\n", {1, 2, 5, 6}, ""},               // the rest of a row is dropped
      {"1 1e50\n-1e50 0\n", {1, 1e50, -1e50, 0}, ""},        // the writers' sentinel
      {"-0.000000 4.940656e-324\n1e-310 2\n", {-0.0, denorm, 1e-310, 2}, ""},
      {"1 1e400\n", {}, bad(2, 1)},                          // beyond a double
      {"-1e400 1\n", {}, bad(1, 1)},
      {"1 abc\n", {}, bad(2, 1)},
      {"1 2\n3 4x\n", {1, 2}, bad(2, 2)},
      {"0x10 1\n", {}, bad(1, 1)},
      {std::string("1 \x00\x01\xff\n", 6), {}, bad(2, 1)},   // binary garbage
      {std::string("\xff\xfe\x00garbage", 10), {}, bad(1, 1)},
      {"1 inf\n", {}, bad(2, 1)},                            // the writers never write inf
  };
  for (const Case& c : cases) {
    put(p, c.text);
    const Reads1 r = readSets1(p, 2, 2);
    const std::string what = "text '" + c.text + "'";
    EXPECT_TRUE(r.guardsIntact) << what;
    // Fatal on a mismatch, because the loop below indexes both vectors up to the expected size.
    ASSERT_EQ(r.values.size(), c.values.size()) << what;
    // The comparison is by bits so that "-0.000000" must come back as negative zero; a plain 0
    // would pass an == test.
    for (size_t i = 0; i < c.values.size(); i++)
      EXPECT_TRUE(sameBits(r.values[i], c.values[i])) << what << " value " << i;
    if (c.error.empty()) {
      EXPECT_EQ(r.last.flag, 0) << what;
    } else {
      EXPECT_EQ(r.last.flag, 99) << what;
      EXPECT_EQ(r.last.message, c.error) << what;
    }
  }
}

TEST_F(ReaderFuzz, BivariateReaderTable) {
  const std::string ind = path("/knotInd.sim"), wts = path("/weight.sim");
  const std::string head = "Error in summary_BiGspline: readWeightsFromFilesBi(): ";
  const std::string badIndex = head + "Malformed row of G-spline indeces in set 1 of file " + ind + ".\n\n";
  const std::string badWeight = head + "Malformed row of G-spline weights in set 1 of file " + wts + ".\n\n";
  const std::string indEnd = head + "Reached end of file " + ind +
                             " before 1 sets of G-spline indeces were read.\n\n";
  // Written out in full because its prefix differs from `head` by a final 1. The messages are
  // compared exactly, so the two must not be merged.
  const std::string wEnd = "Error in summary_BiGspline1: readWeightsFromFilesBi(): Reached end of "
                           "file " + wts + " before 1 sets of G-spline weights were read.\n\n";
  struct Case {
    // An index row holds a count and then that many indices from 0. "2  0  2" with weights "0.25
    // 0.75" and three components puts 0.25 at 0 and 0.75 at 2 and leaves 0 at 1.
    std::string ind, w;
    std::vector<double> weights;  // of set 1 when it was read
    std::string error;
  } cases[] = {
      {"2  0  2  \r\n", "0.25  0.75  \r\n", {0.25, 0, 0.75}, ""},
      {"2  0  2", "0.25  0.75", {0.25, 0, 0.75}, ""},
      {"", "", {}, indEnd},
      {"2  0  2  \n", "", {}, wEnd},
      {"2  0  2  \n", "0.25\n", {}, wEnd},
      {"2  0  1e400  \n", "0.5 0.5\n", {}, badIndex},
      {"2  0  2  \n", "0.5 1e400\n", {}, badWeight},
      {"4  0  1  2  3  \n", "1 1 1 1\n", {}, badIndex},  // more components than there are
      {std::string("2  \x00\x01  \n", 8), "0.5 0.5\n", {}, badIndex},
      {"2  0  2  \n", std::string("\xff\xfe\x00 1\n", 6), {}, badWeight},
      {"2  0  2  9  9  \n", "0.5  0.5  7  \n", {0.5, 0, 0.5}, ""},  // rests of rows dropped
  };
  for (const Case& c : cases) {
    put(ind, c.ind);
    put(wts, c.w);
    // With three components the row "4  0  1  2  3" asks for one too many. It has to be refused
    // before index 3 is stored, which would land on the guard.
    const ReadsBi r = readSetsBi(ind, wts, 1, 3);
    const std::string what = "rows '" + c.ind + "' | '" + c.w + "'";
    EXPECT_TRUE(r.guardsIntact) << what;
    if (c.error.empty()) {
      EXPECT_EQ(r.last.flag, 0) << what;
      EXPECT_EQ(r.w, c.weights) << what;
    } else {
      EXPECT_EQ(r.last.flag, 99) << what;
      EXPECT_EQ(r.last.message, c.error) << what;
    }
  }
}

// Files written by the writers, then damaged at random: one to four bytes
// replaced, deleted or inserted. Every pass reads in bounds and ends with all
// sets read or a reader's own error.
TEST_F(ReaderFuzz, RandomMutationsOfWrittenFilesGiveValuesOrErrors) {
  // Every index written below must stay under `total`: the largest is 2 * 3 + 1 = 7, in the sets
  // with four components.
  const int sets = 12, n = 5, total = 9;
  const std::string p = path("/logweight.sim"), ind = path("/knotInd.sim"),
                    wts = path("/weight.sim");
  // The fixed seed makes a failing mutation number repeatable with the same standard library.
  std::mt19937 gen(20261221);
  std::normal_distribution<double> z(0, 3);
  {
    // The streams live in this inner block so that they are flushed and closed before contents()
    // reads the files back.
    std::ofstream f, fi, fw;
    In_Output::openFile(f, p, 'n');
    In_Output::openFile(fi, ind, 'n');
    In_Output::openFile(fw, wts, 'n');
    for (int it = 0; it < sets; it++) {
      double x[n];
      for (double& v : x) v = z(gen);
      // The position moves with the set, so the sentinel turns up in each of the five columns.
      x[it % n] = inf;  // written as 1e50
      In_Output::writeToFile_1<double>(x, n, f, 6, 1);
      // The row starts with its count. For it = 6 this gives k = 3 and the row 3 0 2 4, with three
      // weights of 1/3. k is at most 4, which just fills row[5] and w[4].
      int k = 1 + it % 4, row[5] = {k};
      double w[4];
      for (int j = 0; j < k; j++) {
        row[1 + j] = 2 * j + it % 2;
        w[j] = 1.0 / k;
      }
      In_Output::writeToFile_1<int>(row, k + 1, fi, 6, 1);
      In_Output::writeToFile_1<double>(w, k, fw, 6, 1);
    }
  }
  // The undamaged texts stay in memory, so every pass starts from them and damage does not pile
  // up.
  const std::string original[3] = {contents(p), contents(ind), contents(wts)};
  // The untouched files must read completely first; otherwise errors counted below could come from
  // the writers and not from the mutations.
  ASSERT_EQ(readSets1(p, sets, n).values.size(), static_cast<size_t>(sets * n));
  ASSERT_EQ(readSetsBi(ind, wts, sets, total).last.flag, 0);

  std::uniform_int_distribution<int> byte(0, 255), edits(1, 4), kind(0, 2), which(0, 2);
  int failures = 0;
  // Created after the baseline checks, so whatever those print stays visible. It lasts until the
  // end of the test.
  QuietStderr quiet;
  for (int m = 0; m < 300; m++) {
    const int target = which(gen);
    std::string text = original[target];
    for (int e = edits(gen); e > 0 && !text.empty(); e--) {
      // The range is built anew for every edit because the length changes. The loop condition
      // keeps the text non-empty, without which size() - 1 would wrap around.
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(gen);
      switch (kind(gen)) {
        // The new byte may equal the old one, so a replacement can leave the text unchanged. A
        // pass without an error is therefore legitimate.
        case 0: text[at] = static_cast<char>(byte(gen)); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, static_cast<char>(byte(gen)));
      }
    }
    // All three files are rewritten: the chosen one damaged, the other two restored from the
    // damage of earlier passes.
    for (int t = 0; t < 3; t++) put(t == 0 ? p : t == 1 ? ind : wts, t == target ? text : original[t]);
    const Reads1 r1 = readSets1(p, sets, n);
    const ReadsBi rb = readSetsBi(ind, wts, sets, total);
    // Both readers are judged in every pass, including the one whose files were not touched.
    for (const Outcome* o : {&r1.last, &rb.last}) {
      EXPECT_TRUE(o->flag == 0 || o->flag == 99) << "mutation " << m;
      if (o->flag) {
        failures++;
        EXPECT_TRUE(startsWith(o->message, "Error in summary_")) << o->message;
      }
    }
    EXPECT_TRUE(r1.guardsIntact && rb.guardsIntact) << "mutation " << m;
    // Holds only sets that were read without an error, so no guard value or half-filled row may
    // show up here.
    for (size_t j = 0; j < rb.isNonzero.size(); j++)
      EXPECT_TRUE(rb.isNonzero[j] == 0 || rb.isNonzero[j] == 1) << "mutation " << m;
  }
  // Without this lower bound the test would still pass if the mutations had become harmless.
  EXPECT_GT(failures, 50);  // the mutations do reach the error paths
}

// ---------------------------------------------------------------- whole-file reader

namespace {

struct Table {
  Outcome outcome;
  // Left by the planning step. It also serves the tests as a record of the shape and of how many
  // parts the file was cut into.
  SampleTable::Plan plan;
  // Filled even when reading the values failed, possibly with guard values, so look at
  // outcome.flag before using it.
  std::vector<double> x;  // kept rows, column by column
  bool guardsIntact = true;
};

// Works in the two steps of the reader: plan() finds the shape, from which the value array is
// sized, then readValues() fills it. If planning fails, the table returns with no values and parts
// still 0.
Table readTable(const std::string& p, int threads, long long skip = 0, long long thin = 1) {
  Table t;
  t.plan.parts = 0;
  t.outcome = guarded([&] { t.plan = SampleTable::plan(p, threads); });
  if (t.outcome.flag) return t;
  // keptRows gives the rows left after skip and thin. The product must match what readValues
  // expects, as another size is refused.
  const long long nx = SampleTable::keptRows(t.plan.rows(), skip, thin) * t.plan.cols;
  std::vector<double> x(static_cast<size_t>(nx) + 2, kGuard);
  t.outcome = guarded([&] { SampleTable::readValues(p, t.plan, skip, thin, x.data() + 1, nx); });
  t.guardsIntact = x.front() == kGuard && x.back() == kGuard;
  t.x.assign(x.begin() + 1, x.end() - 1);
  return t;
}

}  // namespace

TEST_F(ReaderFuzz, WholeFileTable) {
  const std::string p = path("/betaF.sim");
  const std::string head = "Error in read_samples: ";
  // Expects the token as the message shows it: a control byte, a byte like 0xff or a quote becomes
  // a \x escape, so a quote reads \x27, and 500 sevens are cut to 24 followed by "...".
  auto notNumber = [&](int value, int row, const std::string& shown) {
    return head + "value " + std::to_string(value) + " of row " + std::to_string(row) + " of " + p +
           " is not a number: '" + shown + "'\n\n";
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string text;
    // Also given for cases that fail. Blanks after the last line feed count as a row, so "1 2\n
    // " has 2 rows, while an empty file has 0 rows and is no error.
    long long rows, cols;
    // Columns are stored one after the other: the text "1 2\n3 4" becomes 1, 3, 2, 4.
    std::vector<double> x;  // column by column
    std::string error;
  } cases[] = {
      {"1   2   \n3   4   \n", 2, 2, {1, 3, 2, 4}, ""},
      {"1 2\r\n3 4\r\n", 2, 2, {1, 3, 2, 4}, ""},
      {"1 2\n3 4", 2, 2, {1, 3, 2, 4}, ""},
      {"\t1\t2 \n 3  4\t\n", 2, 2, {1, 3, 2, 4}, ""},
      {"", 0, 0, {}, ""},
      {"1e50 -1e50\n1e400 -1e400\n", 2, 2, {1e50, inf, -1e50, -inf}, ""},
      {"inf -INF Infinity\n", 1, 3, {inf, -inf, inf}, ""},
      {"+.5e-3 5. -0.000000\n", 1, 3, {0.0005, 5, -0.0}, ""},
      {"4.940656e-324 1e-400 12345678901234567890123\n", 1, 3, {4.940656e-324, 0, 12345678901234567890123.0}, ""},
      {"1 2\n3\n", 2, 2, {}, head + "row 2 of " + p + " holds 1 values, row 1 holds 2 (every row must hold the same number)\n\n"},
      {"1 2\n3 4 5\n", 2, 2, {}, head + "row 2 of " + p + " holds 3 values, row 1 holds 2 (every row must hold the same number)\n\n"},
      {"1 2\n3", 2, 2, {}, head + "row 2 of " + p + " holds 1 values, row 1 holds 2 (every row must hold the same number)\n\n"},
      {"1 2\n\n3 4\n", 3, 2, {}, head + "row 2 of " + p + " holds no values\n\n"},
      {"\n", 1, 0, {}, head + "row 1 of " + p + " holds no values\n\n"},
      {"1 2\n   ", 2, 2, {}, head + "row 2 of " + p + " holds no values\n\n"},
      {"1 x\n", 1, 2, {}, notNumber(2, 1, "x")},
      {"1 2\n3 4.5.5\n", 2, 2, {}, notNumber(2, 2, "4.5.5")},
      {"0x10 1\n", 1, 2, {}, notNumber(1, 1, "0x10")},
      {"1e 1\n", 1, 2, {}, notNumber(1, 1, "1e")},
      {"--1 1\n", 1, 2, {}, notNumber(1, 1, "--1")},
      {"NA 1\n", 1, 2, {}, notNumber(1, 1, "NA")},
      {"1,5 1\n", 1, 2, {}, notNumber(1, 1, "1,5")},
      {std::string("1 \x00\x01\xff'\n", 7), 1, 2, {}, notNumber(2, 1, "\\x00\\x01\\xff\\x27")},
      {std::string(500, '7') + " 1\n", 1, 2, {}, notNumber(1, 1, std::string(24, '7') + "...")},
  };
  for (const Case& c : cases) {
    put(p, c.text);
    // One thread and several must agree on values, shape and the exact error text.
    for (int threads : {1, 4}) {
      const Table t = readTable(p, threads);
      const std::string what = "text '" + c.text + "'";
      EXPECT_TRUE(t.guardsIntact) << what;
      // Checked for refused files too: planning counts the rows and the tokens of the first row
      // without judging them. "1 x" has 2 columns, and the x is refused only when the values are
      // read.
      EXPECT_EQ(t.plan.rows(), c.rows) << what;
      EXPECT_EQ(t.plan.cols, c.cols) << what;
      if (c.error.empty()) {
        EXPECT_EQ(t.outcome.flag, 0) << what << ": " << t.outcome.message;
        ASSERT_EQ(t.x.size(), c.x.size()) << what;
        for (size_t i = 0; i < c.x.size(); i++)
          EXPECT_TRUE(sameBits(t.x[i], c.x[i])) << what << " value " << i << ": " << t.x[i];
      } else {
        EXPECT_EQ(t.outcome.flag, 99) << what;
        EXPECT_EQ(t.outcome.message, c.error) << what;
      }
    }
  }
  // Kept out of the table because its comparison is by bits, and a NaN has many bit patterns. Here
  // it is enough that the value is a NaN.
  put(p, "nan NaN -nan\n");
  const Table t = readTable(p, 1);
  ASSERT_EQ(t.outcome.flag, 0);
  for (double v : t.x) EXPECT_TRUE(std::isnan(v));
  (void)nan;

  const Outcome missing = guarded([&] { SampleTable::plan(path("/none.sim"), 1); });
  EXPECT_EQ(missing.flag, 99);
  EXPECT_EQ(missing.message, head + "could not open " + path("/none.sim") + " for reading\n\n");
  // Opening a directory for reading can succeed on POSIX systems, so it needs a check and a
  // message of its own.
  const Outcome directory = guarded([&] { SampleTable::plan(dir, 1); });
  EXPECT_EQ(directory.message, head + dir + " is not a regular file\n\n");
}

// Every value is the double nearest to its text: the one strtod gives, also
// where one rounding of the short cut would not do (many digits, large
// exponents, halfway cases).
TEST_F(ReaderFuzz, ValuesAreTheNearestDoublesToTheirText) {
  std::mt19937_64 gen(7);
  std::vector<std::string> texts;
  char buf[64];
  for (int i = 0; i < 40000; i++) {
    // The shift leaves 53 random bits, which a double holds exactly; ldexp then scales them by a
    // power of two from -150 to 49.
    const double v = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 200) - 150);
    const int prec = static_cast<int>(gen() % 19);
    switch (gen() % 4) {
      case 0: std::snprintf(buf, sizeof buf, "%.*e", prec, v); break;
      // fmod keeps the magnitude below 1e12, so at most 12 digits, a point and 18 decimals are
      // printed, well within buf.
      case 1: std::snprintf(buf, sizeof buf, "%.*f", prec, std::fmod(v, 1e12)); break;
      case 2: std::snprintf(buf, sizeof buf, "%.17g", v); break;
      // The random shift varies the length of the integer from 1 to 20 digits, more than a double
      // can hold exactly. Half of them get a fraction of .5.
      default: std::snprintf(buf, sizeof buf, "%llu%s", static_cast<unsigned long long>(gen() >> (gen() % 64)), gen() % 2 ? ".5" : "");
    }
    texts.push_back((gen() % 3 == 0 ? "-" : "") + std::string(buf));
  }
  // Its neighbours 9007199254740992 and 9007199254740994 are equally near; rounding to even has to
  // give the first.
  texts.push_back("9007199254740993");        // 2^53 + 1: a halfway case
  texts.push_back("9007199254740993.0e-22");
  // The largest finite double: rounding up would give infinity.
  texts.push_back("1.7976931348623157e308");
  // Lies between the largest subnormal and the smallest normal double, where a parser changes its
  // way of rounding.
  texts.push_back("2.2250738585072011e-308");
  // Rows must be equally long, so zeros fill up the last one: 40004 texts become 40008, that is
  // 5001 rows.
  const int cols = 8;
  while (texts.size() % cols) texts.push_back("0");
  std::string file;
  for (size_t i = 0; i < texts.size(); i++) file += texts[i] + ((i + 1) % cols ? "   " : "   \n");
  const std::string p = path("/b.sim");
  put(p, file);
  const Table t = readTable(p, 3);
  ASSERT_EQ(t.outcome.flag, 0) << t.outcome.message;
  const long long rows = static_cast<long long>(texts.size()) / cols;
  ASSERT_EQ(t.plan.rows(), rows);
  int mismatches = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    const double expected = std::strtod(texts[i].c_str(), nullptr);
    // Text i stands in row i / cols and column i % cols. For i = 10 that is row 1, column 2, so
    // with 5001 rows the element 2 * 5001 + 1 = 10003.
    const double got = t.x[(i % cols) * rows + i / cols];
    double direct = 0;
    // The parser is also called on the bare token. This tells a fault in the conversion from one
    // in splitting the file.
    ASSERT_TRUE(SampleTable::parseNumber(texts[i].data(), texts[i].data() + texts[i].size(), direct));
    if (!sameBits(got, expected) || !sameBits(direct, expected)) {
      // Prints just the first five mismatches but counts them all.
      if (++mismatches <= 5) ADD_FAILURE() << texts[i] << ": " << got << " vs strtod " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A file of several chunks and parts: values across chunk edges, every
// thread count and every skip/thin give what one thread gives.
TEST_F(ReaderFuzz, PartsAndChunksGiveWhatOneThreadGives) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> len(0, 30);
  const int cols = 7;
  std::string file;
  char buf[64];
  long long rows = 0;
  while (file.size() < (size_t(9) << 20)) {  // 9 MB: nine parts
    for (int j = 0; j < cols; j++) {
      // The numbers are equally wide, but one to three blanks follow each, so chunk and part edges
      // fall at changing places inside tokens and between them.
      std::snprintf(buf, sizeof buf, "%.6e%s", std::ldexp(gen() * 1.0, -20), std::string(1 + len(gen) % 3, ' ').c_str());
      file += buf;
    }
    // Every fifth row ends in CR LF, so an edge can also fall between the two characters.
    file += rows % 5 == 0 ? "\r\n" : "\n";
    rows++;
  }
  const std::string p = path("/probability.sim");
  put(p, file);
  // The one-thread table is the reference for everything below, so it has to be right in shape
  // first.
  const Table one = readTable(p, 1);
  ASSERT_EQ(one.outcome.flag, 0) << one.outcome.message;
  EXPECT_EQ(one.plan.parts, 1);
  EXPECT_EQ(one.plan.rows(), rows);
  for (int threads : {2, 5, 9, 64}) {
    const Table t = readTable(p, threads);
    EXPECT_EQ(t.outcome.flag, 0) << t.outcome.message;
    EXPECT_GT(t.plan.parts, 1);
    EXPECT_EQ(t.plan.rows(), rows);
    EXPECT_TRUE(t.x == one.x) << threads << " threads";
  }
  // Covers the ends of the range: skipping rows - 1 leaves a single row, and skipping all rows or
  // more must give an empty result without an error.
  for (long long skip : {0LL, 1LL, 1000LL, rows - 1, rows, rows + 5}) {
    for (long long thin : {1LL, 3LL, 250LL}) {
      const Table t = readTable(p, 4, skip, thin);
      ASSERT_EQ(t.outcome.flag, 0);
      const long long kept = SampleTable::keptRows(rows, skip, thin);
      ASSERT_EQ(static_cast<long long>(t.x.size()), kept * cols);
      bool same = true;
      // Kept row k is row skip + k * thin of the file, counted from 0: skip 1 with thin 3 keeps
      // rows 1, 4, 7 and so on. When no row is kept the loop does not run and the size check above
      // decides.
      for (long long k = 0; k < kept; k++)
        for (int j = 0; j < cols; j++)
          same = same && t.x[j * kept + k] == one.x[j * rows + skip + k * thin];
      EXPECT_TRUE(same) << "skip " << skip << " thin " << thin;
    }
  }

  // Faults in several parts: the one earliest in the file is reported.
  std::string bad = file;
  // Both positions are the start of a row, the first behind a quarter of the file and the second
  // behind seven eighths, so the faults lie in different parts.
  const size_t late = bad.find('\n', bad.size() * 7 / 8) + 1, early = bad.find('\n', bad.size() / 4) + 1;
  // The later place is changed first: an insertion there does not move `early`. The new row holds
  // 3 values where the others hold 7.
  bad.insert(late, "1 2 3\n");
  bad[early] = 'x';
  put(p, bad);
  // Rows count from 1, so the number is the line feeds before the position plus one.
  const long long earlyRow = std::count(bad.begin(), bad.begin() + early, '\n') + 1;
  const Table t = readTable(p, 8);
  EXPECT_GT(t.plan.parts, 4);
  EXPECT_EQ(t.outcome.flag, 99);
  EXPECT_TRUE(startsWith(t.outcome.message, "Error in read_samples: value 1 of row " +
                                                std::to_string(earlyRow) + " of " + p))
      << t.outcome.message;
}

TEST_F(ReaderFuzz, AFileChangedAfterItsPlanIsRefused) {
  const std::string p = path("/loglik.sim");
  put(p, "1\n2\n3\n");
  // The last two changes keep the size of 6 bytes, and "12\n3\n\n" keeps the three line feeds as
  // well. Comparing size or row count would not find it; its empty third row does.
  struct Change {
    std::string text;
  } changes[] = {{"1\n2\n3\n4\n"}, {"1\n2\n"}, {"1\n2\n3 4\n"}, {"1 2\n3\n"}, {"12\n3\n\n"}};
  for (const Change& c : changes) {
    put(p, "1\n2\n3\n");
    SampleTable::Plan plan;
    ASSERT_EQ(guarded([&] { plan = SampleTable::plan(p, 1); }).flag, 0);
    put(p, c.text);
    // Sized from the old plan, three rows of one value. A reader that trusted the changed file
    // instead could write past the end.
    std::vector<double> x(3);
    const Outcome o = guarded([&] { SampleTable::readValues(p, plan, 0, 1, x.data(), 3); });
    EXPECT_EQ(o.flag, 99) << c.text;
    EXPECT_TRUE(startsWith(o.message, "Error in read_samples: ")) << o.message;
  }
  // A value array of the wrong size is refused before the file is read.
  put(p, "1\n2\n3\n");
  SampleTable::Plan plan = SampleTable::plan(p, 1);
  std::vector<double> x(4, kGuard);
  // Arguments that do not fit the plan give flag 1, not the 99 of a bad file. The plan keeps 3
  // values, so a size of 2 is wrong, as are a negative skip and a thin of 0.
  EXPECT_EQ(guarded([&] { SampleTable::readValues(p, plan, 0, 1, x.data(), 2); }).flag, 1);
  EXPECT_EQ(guarded([&] { SampleTable::readValues(p, plan, -1, 1, x.data(), 3); }).flag, 1);
  EXPECT_EQ(guarded([&] { SampleTable::readValues(p, plan, 0, 0, x.data(), 3); }).flag, 1);
  // The guard values must survive all three calls, which shows that nothing was stored before the
  // refusal.
  for (double v : x) EXPECT_EQ(v, kGuard);
}

// Random damage to a file the writers wrote: every outcome is the values an
// independent reading of the text gives, or an error naming the file.
TEST_F(ReaderFuzz, RandomMutationsOfAWrittenTable) {
  const std::string p = path("/varR.sim");
  std::mt19937 gen(5);
  std::normal_distribution<double> z(0, 2);
  {
    std::ofstream f;
    In_Output::openFile(f, p, 'n');
    for (int it = 0; it < 30; it++) {
      double row[6];
      for (double& v : row) v = z(gen);
      // Puts a zero in even sets and the infinity sentinel in odd ones, in a column that moves
      // with the set.
      row[it % 6] = it % 2 ? inf : 0;
      In_Output::writeToFile_1<double>(row, 6, f, 6, 1);
    }
  }
  const std::string original = contents(p);
  std::uniform_int_distribution<int> byte(0, 255), edits(1, 4), kind(0, 2);
  int errors = 0;
  for (int m = 0; m < 400; m++) {
    std::string text = original;
    for (int e = edits(gen); e > 0 && !text.empty(); e--) {
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(gen);
      switch (kind(gen)) {
        // Odd passes put in any byte. Even passes choose from characters that occur in numbers and
        // line ends, so the damage often gives another valid number or moves a row end. Index 16
        // is the literal's terminating NUL, which is why 17 is in bounds.
        case 0: text[at] = static_cast<char>(m % 2 ? byte(gen) : "0123456789.-e \n\r"[byte(gen) % 17]); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, static_cast<char>(byte(gen)));
      }
    }
    put(p, text);
    // Uses one to three threads in turn.
    const Table t = readTable(p, 1 + m % 3);
    EXPECT_TRUE(t.guardsIntact) << "mutation " << m;
    ASSERT_TRUE(t.outcome.flag == 0 || t.outcome.flag == 99) << "mutation " << m;
    if (t.outcome.flag) {
      errors++;
      EXPECT_TRUE(startsWith(t.outcome.message, "Error in read_samples: ")) << t.outcome.message;
      EXPECT_NE(t.outcome.message.find(p), std::string::npos) << t.outcome.message;
      continue;
    }
    // Success: each value is strtod of its token, every row as long as the first.
    std::istringstream lines(text);
    std::string line;
    long long r = 0;
    const long long rows = t.plan.rows();
    while (std::getline(lines, line)) {
      std::istringstream tokens(line);
      std::string tok;
      long long j = 0;
      while (tokens >> tok) {
        // Fatal, since a column beyond the plan would index past the values.
        ASSERT_LT(j, t.plan.cols) << "mutation " << m;
        const double v = t.x[j * rows + r];
        const double ref = std::strtod(tok.c_str(), nullptr);
        // NaNs are compared by kind, because their sign and payload may differ between the two
        // conversions.
        EXPECT_TRUE(sameBits(v, ref) || (std::isnan(v) && std::isnan(ref))) << tok;
        j++;
      }
      EXPECT_EQ(j, t.plan.cols) << "mutation " << m << " row " << r + 1;
      r++;
    }
    // Catches a plan that counts more rows than the text has lines.
    EXPECT_EQ(r, rows) << "mutation " << m;
  }
  EXPECT_GT(errors, 100);
}
