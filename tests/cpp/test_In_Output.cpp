/*
 * Checks the text files that hold samples: the number format and row layout of the In_Output
 * writers, the flags of openFile, and the two readers that take rows of G-spline weights back in.
 * A test writes a file with the writers or as raw text, then compares its whole contents or the
 * values read from it. Code that may fail runs through guarded, which turns an error into a flag
 * and a message, and the message is compared literally. The readers move forward through open
 * streams, so the order of reads within a test decides which row each one sees.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/In_Output.h"
#include "core/entryFrame.h"
#include "core/summary_BiGsplineA.h"
#include "core/summary_Gspline1A.h"
#include "embeddedR.h"
#include "entry/mcmc_output.h"

namespace {

namespace fs = std::filesystem;

// Every test works in a fresh temporary directory.
class SampleFiles : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/morvex_io_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // remove_all deletes symbolic links without following them, so a link to /dev/full made by a
  // test goes and the device stays.
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char* name) const { return dir + name; }

  static std::string contents(const std::string& p) {
    // Binary mode keeps the bytes as written. A file that does not exist yields an empty string,
    // which the flag test relies on for a refused open.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
};

struct Outcome {
  int flag;
  std::string message;
};

// Runs fn the way an entry point would and reports the flag and stored message.
template <class Fn>
Outcome guarded(Fn&& fn) {
  // run converts an error raised in fn into a non-zero flag; 0 means that fn finished. The tests
  // compare the message only where the flag is non-zero, since a successful call has none of its
  // own.
  const int flag = EntryFrame::run(EntryFrame::noRandom, fn);
  return {flag, LastError::message()};
}

// What REprintf writes goes to the process's stderr in an embedded R.
template <class Fn>
std::string captureStderr(Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  // The capture takes a plain function pointer and a void pointer. A lambda without captures
  // converts to the first, and the address of fn travels in the second, so fn itself may capture
  // what it likes.
  return testR::captureStderr([](void* f) { (*static_cast<F*>(f))(); }, &fn);
}

// Gives the plain stream output, used as the expected text for -inf and NaN, whose spelling is
// left to the standard library.
std::string streamForm(double v, int prec) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(prec) << v;
  return s.str();
}

}  // namespace

// ---------------------------------------------------------------- writers

TEST_F(SampleFiles, NumberFormatOfOneValue) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases pin four rules: zero and magnitudes from 1 up are written fixed, other magnitudes
  // below 1 scientific, values from FLT_MAX up become 1e50, and width pads on the left. Only the
  // positive side is replaced by 1e50: -1e39 is written out in full, and so is the largest double
  // below FLT_MAX.
  struct Case {
    double v;
    int prec, width;
    std::string expected;
  } cases[] = {
      {0.0, 6, 1, "0.000000"},
      {-0.0, 6, 1, "-0.000000"},
      {0.5, 6, 1, "5.000000e-01"},
      {-0.25, 6, 1, "-2.500000e-01"},
      {2.5, 6, 1, "2.500000"},
      {1.0, 6, 1, "1.000000"},
      {-1.0, 6, 1, "-1.000000"},
      {-123.456, 2, 1, "-123.46"},
      {1e-300, 3, 1, "1.000e-300"},
      {inf, 6, 1, "1e50"},
      {1e39, 6, 1, "1e50"},
      {double(FLT_MAX), 6, 1, "1e50"},
      {std::nextafter(double(FLT_MAX), 0.0), 0, 1,
       "340282346638528822032772320527355215872"},
      {-1e39, 0, 1, "-999999999999999939709166371603178586112"},
      {0.5, 3, 12, "   5.000e-01"},
      {2.5, 1, 6, "   2.5"},
      {inf, 6, 7, "   1e50"},
      {-inf, 6, 1, streamForm(-inf, 6)},
      {std::nan(""), 6, 1, streamForm(std::nan(""), 6)},
      {1.0 / 3.0, 30, 1, "3.333333333333333148296162562474e-01"},
  };
  for (const Case& c : cases) {
    const std::string p = path("/case.sim");
    std::ofstream f;
    In_Output::openFile(f, p, 'o');
    In_Output::writeToFile_1<double>(&c.v, 1, f, c.prec, c.width);
    f.close();
    // Three blanks follow each value, the last one included, before the line feed, so a reader of
    // these files has to cope with trailing blanks.
    EXPECT_EQ(contents(p), c.expected + "   \n")
        << "v=" << c.v << " prec=" << c.prec << " width=" << c.width;
  }
}

TEST_F(SampleFiles, RowsOfEachWriter) {
  const double a[] = {0.5, 2.5, 0.0};
  const int ia[] = {7, -3, 12345};
  const double b[] = {-1.0, 1e40};
  // Packed lower triangles: order 3 has its diagonal at 0, 3, 5; order 2 at 0, 2.
  const double lt3[] = {11, 21, 31, 22, 32, 33};
  // The diagonal is 0.25 and 4; the 9 between them is off the diagonal and must not show up in the
  // row.
  const double lt2[] = {0.25, 9, 4};
  const std::string p = path("/rows.sim");
  std::ofstream f;
  In_Output::openFile(f, p, 'a');
  In_Output::writeToFile_1<double>(a, 3, f, 6, 1);
  In_Output::writeToFile_1<int>(ia, 3, f, 6, 1);
  In_Output::writeToFile_1<int>(ia, 2, f, 0, 4);
  In_Output::writeToFile2_1<double>(a, 2, b, 2, f, 3, 1);
  In_Output::writeToFile2_1_diag<double>(lt3, 3, lt2, 2, f, 1, 1);
  In_Output::writeToFile_1<double>(a, 0, f, 6, 1);
  In_Output::writeToFile2_1<double>(a, 0, b, 1, f, 2, 1);
  f.close();
  EXPECT_EQ(contents(p),
            "5.000000e-01   2.500000   0.000000   \n"
            "7   -3   12345   \n"
            "   7     -3   \n"
            "5.000e-01   2.500   -1.000   1e50   \n"
            "11.0   22.0   33.0   2.5e-01   4.0   \n"
            "\n"
            "-1.00   \n");
}

TEST_F(SampleFiles, EveryRowIsFlushedAtOnce) {
  const std::string p = path("/iteration.sim");
  std::ofstream f;
  In_Output::openFile(f, p, 'a');
  for (int it = 1; it <= 3; it++) {
    In_Output::writeToFile_1<int>(&it, 1, f, 6, 1);
    std::string expected;
    for (int k = 1; k <= it; k++) expected += std::to_string(k) + "   \n";
    // contents opens the file separately, so text still waiting in the buffer of f would be
    // missing from what it reads.
    EXPECT_EQ(contents(p), expected) << "while the stream is still open";
  }
}

TEST_F(SampleFiles, FailedWriteIsReportedNotLost) {
  // /dev/full accepts the open and refuses every write with "no space left".
  std::ofstream f;
  In_Output::openFile(f, "/dev/full", 'a');
  const double a[] = {1, 2, 3};
  // So short a row fits into the stream buffer, and the error appears only when the buffer is
  // flushed. The writer has to look at the stream after flushing to report it.
  const Outcome o = guarded([&] { In_Output::writeToFile_1<double>(a, 3, f, 6, 1); });
  EXPECT_EQ(o.flag, 99);
  EXPECT_EQ(o.message, "Error in In_Output: a row could not be written to a sample file\n\n");

  // A stream that was never opened (a file the driver does not keep) takes nothing.
  std::ofstream never;
  // Writing to a stream without a file would set its fail state, so the writer has to tell an
  // unopened stream from a failed one; flag 0 shows that it skips the row.
  EXPECT_EQ(guarded([&] { In_Output::writeToFile_1<double>(a, 3, never, 6, 1); }).flag, 0);
}

TEST_F(SampleFiles, OneRowBufferGrowsOnlyForALongerRow) {
  const std::string p = path("/b.sim");
  std::ofstream f;
  In_Output::openFile(f, p, 'a');
  std::string row;
  const double three[] = {1, 2, 3}, one = 5;
  In_Output::writeToFile_1<double>(three, 3, f, 6, 1, row);
  // Capacity and address are both recorded: the next two rows hold one and three values, no more
  // than the first, so neither may change. Forty values of eleven characters, 440 in all, do not
  // fit and force a new allocation.
  const size_t capacity = row.capacity();
  const char* storage = row.data();
  In_Output::writeToFile_1<double>(&one, 1, f, 6, 1, row);
  In_Output::writeToFile2_1<double>(three, 2, &one, 1, f, 6, 1, row);
  EXPECT_EQ(row.capacity(), capacity);
  EXPECT_EQ(row.data(), storage) << "a shorter row reallocated the buffer";
  const std::vector<double> many(40, 1.5);
  In_Output::writeToFile_1<double>(many.data(), 40, f, 6, 1, row);
  EXPECT_GT(row.capacity(), capacity);
  f.close();
  std::string expected = "1.000000   2.000000   3.000000   \n5.000000   \n"
                         "1.000000   2.000000   5.000000   \n";
  for (int i = 0; i < 40; i++) expected += "1.500000   ";
  EXPECT_EQ(contents(p), expected + "\n");
}

// A stored iteration of the drivers spans several files: whole, or taken back
// in every file.
TEST_F(SampleFiles, AFailedIterationIsTakenBackInEveryFile) {
  using mcmc_output::fBetaF;
  using mcmc_output::fIteration;
  using mcmc_output::fLoglik;
  const double ll = -12.5, beta[] = {0.5, -2.0};
  struct Case {
    const char* what;
    bool loglikOnFullDevice;
    bool errorBeforeLoglik;
  } cases[] = {{"write refused", true, false}, {"other error between rows", false, true}};
  for (const Case& c : cases) {
    // remove takes away the link left by the first case, not the device it points to; the second
    // case needs a real file under that name.
    for (const char* name : {"/iteration.sim", "/loglik.sim", "/betaF.sim"}) fs::remove(path(name));
    put(path("/iteration.sim"), "1   \n");  // an earlier run's row stays
    if (c.loglikOnFullDevice) fs::create_symlink("/dev/full", path("/loglik.sim"));
    const Outcome o = guarded([&] {
      mcmc_output::SampleFiles files(dir, "/probability.sim", 6);
      files.open(fIteration);
      files.open(fLoglik);
      files.open(fBetaF);
      // On the full device even the first iteration would fail, so a complete one is stored first
      // only in the other case.
      if (!c.loglikOnFullDevice) {
        files.storeIteration([&] {  // a complete iteration first
          const int it = 2;
          files.write(fIteration, &it, 1);
          files.write(fLoglik, &ll, 1);
          files.write(fBetaF, beta, 2);
        });
      }
      // The iteration and betaF rows are written before the failure, so a row of iteration 3 may
      // already stand in both files and storeIteration has to remove it, back to the length each
      // file had before. Rows of earlier iterations and of the earlier run stay.
      files.storeIteration([&] {
        const int it = 3;
        files.write(fIteration, &it, 1);
        files.write(fBetaF, beta, 2);
        if (c.errorBeforeLoglik) errorR("Error in test: between two rows");
        files.write(fLoglik, &ll, 1);
      });
    });
    EXPECT_NE(o.flag, 0) << c.what;
    if (c.loglikOnFullDevice) {
      // loglik.sim is a link to /dev/full here, which reads as an endless run of zero bytes, so
      // its contents must not be fetched.
      EXPECT_EQ(contents(path("/iteration.sim")), "1   \n") << c.what;
      EXPECT_EQ(contents(path("/betaF.sim")), "") << c.what;
    } else {
      EXPECT_EQ(contents(path("/iteration.sim")), "1   \n2   \n") << c.what;
      EXPECT_EQ(contents(path("/loglik.sim")), "-12.500000   \n") << c.what;
      EXPECT_EQ(contents(path("/betaF.sim")), "5.000000e-01   -2.000000   \n") << c.what;
    }
  }
}

// ---------------------------------------------------------------- openFile

TEST_F(SampleFiles, OpenFileFlags) {
  const std::string p = path("/betaF.sim");
  const double one = 1.0, two = 2.0;
  // Flag n refuses an existing file, o replaces it and a adds to its end; all three create a
  // missing one. An unknown flag is refused before anything is touched, so the old row stays and
  // no file appears.
  struct Case {
    char flag;
    bool existing;
    int expectedFlag;
    std::string expectedContents;
  } cases[] = {
      {'n', false, 0, "2.000000   \n"},
      {'n', true, 99, "1.000000   \n"},
      {'o', false, 0, "2.000000   \n"},
      {'o', true, 0, "2.000000   \n"},
      {'a', false, 0, "2.000000   \n"},
      {'a', true, 0, "1.000000   \n2.000000   \n"},
      {'x', false, 99, ""},
      {'x', true, 99, "1.000000   \n"},
  };
  for (const Case& c : cases) {
    fs::remove(p);
    if (c.existing) {
      std::ofstream f;
      In_Output::openFile(f, p, 'o');
      In_Output::writeToFile_1<double>(&one, 1, f, 6, 1);
    }
    const Outcome o = guarded([&] {
      std::ofstream f;
      In_Output::openFile(f, p, c.flag);
      In_Output::writeToFile_1<double>(&two, 1, f, 6, 1);
    });
    const std::string what = std::string("flag '") + c.flag + "' existing " +
                             std::to_string(c.existing);
    EXPECT_EQ(o.flag, c.expectedFlag) << what;
    EXPECT_EQ(contents(p), c.expectedContents) << what;
    EXPECT_EQ(fs::exists(p), c.existing || c.expectedFlag == 0) << what;
    if (c.expectedFlag) {
      EXPECT_EQ(o.message, c.flag == 'x'
                               ? "C++ Error: Incorrect flag for writing to " + p + ". \n\n"
                               : "C++ Error: Could not open " + p + " for writing. \n\n")
          << what;
    }
  }
}

TEST_F(SampleFiles, OpenFileFailsWhereNoFileCanBeMade) {
  for (char flag : {'n', 'o', 'a'}) {
    for (const std::string& p : {path("/missing/loglik.sim"), dir}) {
      const Outcome o = guarded([&] {
        std::ofstream f;
        In_Output::openFile(f, p, flag);
      });
      EXPECT_EQ(o.flag, 99) << p << " flag " << flag;
      EXPECT_EQ(o.message, "C++ Error: Could not open " + p + " for writing. \n\n");
    }
  }
}

TEST_F(SampleFiles, NewFileNeverFollowsALink) {
  // A name that exists only as a dangling link is not free: writing through it
  // would create a file elsewhere.
  const std::string target = path("/elsewhere.sim"), link = path("/alloc.sim");
  fs::create_symlink(target, link);
  const Outcome o = guarded([&] {
    std::ofstream f;
    // An existence test that follows links would look at the missing target and take the name for
    // free. Exclusive creation fails on the link itself, and that is the behaviour expected here.
    In_Output::openFile(f, link, 'n');
  });
  EXPECT_EQ(o.flag, 99);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SampleFiles, AppendingAcrossTwoRuns) {
  const std::string p = path("/b.sim");
  const double run1[] = {0.5, 1.5}, run2[] = {-2.0, 0.0};
  for (const double* row : {run1, run2}) {
    std::ofstream f;
    In_Output::openFile(f, p, 'a');
    In_Output::writeToFile_1<double>(row, 1, f, 2, 1);
    In_Output::writeToFile_1<double>(row + 1, 1, f, 2, 1);
    f.close();
  }
  EXPECT_EQ(contents(p), "5.00e-01   \n1.50   \n-2.00   \n0.00   \n");
}

TEST_F(SampleFiles, SamplePathJoinsDirectoryAndFixedName) {
  EXPECT_EQ(In_Output::samplePath(dir, "/lambda.sim"), dir + "/lambda.sim");
  // With an empty directory the result would be /lambda.sim, a file at the root of the file
  // system, so the call must fail.
  const Outcome o = guarded([] { In_Output::samplePath("", "/lambda.sim"); });
  EXPECT_EQ(o.flag, 99);
  EXPECT_EQ(o.message, "Error in In_Output: samplePath(), the output directory is empty\n\n");
}

// ---------------------------------------------------------------- open_File_toRead

TEST_F(SampleFiles, OpenToReadSkipsHeaderRows) {
  // A negative skip counts as 0. Skipping all three rows is allowed and leaves the stream at the
  // end, while a fourth is an error. A row counts as skipped only with its line feed, so skipping
  // one row of a file without any fails.
  struct Case {
    std::string text;
    int skip;
    int expectedFlag;
    std::string nextRow;  // the row the stream stands at, or N of the message
  } cases[] = {
      {"h1\nr1\nr2\n", -1, 0, "h1"},
      {"h1\nr1\nr2\n", 0, 0, "h1"},
      {"h1\nr1\nr2\n", 1, 0, "r1"},
      {"h1\nr1\nr2\n", 3, 0, ""},
      {"h1\nr1\nr2\n", 4, 99, "4"},
      {"only row\n", 2, 99, "2"},
      {"no line feed", 1, 99, "1"},
      {"\n\nr\n", 2, 0, "r"},
      {"", 1, 99, "1"},
  };
  const std::string p = path("/weight.sim");
  for (const Case& c : cases) {
    put(p, c.text);
    std::ifstream f;
    const Outcome o = guarded([&] { In_Output::open_File_toRead(f, p, c.skip); });
    const std::string what = "text '" + c.text + "' skip " + std::to_string(c.skip);
    EXPECT_EQ(o.flag, c.expectedFlag) << what;
    if (c.expectedFlag) {
      EXPECT_EQ(o.message, "Error: Reached end of file " + p + " before " + c.nextRow +
                               " rows were skipped.\n\n")
          << what;
      // A failed call has to hand the stream back closed, so that no caller reads on from a
      // half-skipped file.
      EXPECT_FALSE(f.is_open()) << what;
    } else {
      std::string row;
      std::getline(f, row);
      EXPECT_EQ(row, c.nextRow) << what;
    }
  }
}

TEST_F(SampleFiles, OpenToReadMissingFile) {
  const std::string p = path("/knotInd.sim");
  std::ifstream f;
  const Outcome o = guarded([&] { In_Output::open_File_toRead(f, p, 0); });
  EXPECT_EQ(o.flag, 99);
  EXPECT_EQ(o.message, "Error: Could not open " + p + "\n\n");
}

// ---------------------------------------------------------------- readWeightsFromFiles1

TEST_F(SampleFiles, Reader1ReadsBackWhatTheWriterWrote) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string p = path("/logweight.sim");
  {
    std::ofstream f;
    In_Output::openFile(f, p, 'n');
    f << "header row\n";  // written by someone else, never interpreted
    const double rows[5][3] = {{0.5, -2.5, inf},       {1e39, 0.0, -1e-7},
                               {3.25, 1e-300, -1.0},   {7.0, 8.0, 9.0},
                               {-0.125, 100.0, 0.75}};
    for (const auto& r : rows) In_Output::writeToFile_1<double>(r, 3, f, 6, 1);
  }
  std::ifstream f;
  In_Output::open_File_toRead(f, p, 1);
  const int n = 2;  // fewer than the row holds: the rest of the row is dropped
  double x[2];
  // Every second row after the first, as a thinned pass reads them.
  const double expected[3][2] = {{0.5, -2.5}, {3.25, 1e-300}, {-0.125, 100.0}};
  for (int it = 0; it < 3; it++) {
    // skiprows counts from where the last read stopped, not from the start of the file: 0, 1 and 1
    // land on rows 0, 2 and 4.
    summary_Gspline1A::readWeightsFromFiles1(x, it ? 1 : 0, it, &n, f, p);
    EXPECT_EQ(x[0], expected[it][0]) << "set " << it;
    EXPECT_EQ(x[1], expected[it][1]) << "set " << it;
  }
  // The sentinel for +inf reads back as 1e50.
  std::ifstream g;
  In_Output::open_File_toRead(g, p, 1);
  const int three = 3;
  double y[3];
  summary_Gspline1A::readWeightsFromFiles1(y, 0, 0, &three, g, p);
  EXPECT_EQ(y[2], 1e50);
  summary_Gspline1A::readWeightsFromFiles1(y, 0, 1, &three, g, p);
  // 1e39 lies above FLT_MAX, so the writer turned it into 1e50 as well and the original value is
  // gone.
  EXPECT_EQ(y[0], 1e50);
  EXPECT_EQ(y[2], -1e-7);
}

TEST_F(SampleFiles, Reader1EndOfFileAndBadValues) {
  const std::string p = path("/lambda.sim");
  const std::string endMessage = "Error in summary_Gspline1: readWeightsFromFiles1(): "
                                 "Reached end of file " + p + " before 4 sets of "
                                 "G-spline weights were read.\n\n";
  const std::string badMessage = "Error in summary_Gspline1: readWeightsFromFiles1(): "
                                 "Malformed value 2 in set 4 of file " + p + ".\n\n";
  struct Case {
    std::string text;
    int skiprows;
    std::string expectedMessage;
    // True where the file ends before the row begins, in which case x must keep its start values.
    // In the other failures x may be partly filled, so nothing is asked of it.
    bool xUntouched;
  } cases[] = {
      {"1 2\n", 0, "", false},
      {"1 2", 0, "", false},       // last row without a line feed
      {"1\t\t2 \n", 0, "", false},  // any whitespace between values
      {"", 0, endMessage, true},
      {"1 2\n", 1, endMessage, true},
      {"1 2", 1, endMessage, true},       // the skipped row has no line feed
      {"1 2\n\n", 1, endMessage, false},   // a trailing empty line holds no values
      {"1\n", 0, endMessage, false},       // the file ends inside the row
      {"1 -inf\n", 0, badMessage, false},
      {"1 nan\n", 0, badMessage, false},
      {"1 x2\n", 0, badMessage, false},
      {"1 2.5x\n", 0, badMessage, false},
      {"1 2,\n", 0, badMessage, false},
  };
  const int n = 2;
  for (const Case& c : cases) {
    put(p, c.text);
    std::ifstream f;
    In_Output::open_File_toRead(f, p, 0);
    double x[2] = {-7, -7};
    // The third argument is the zero-based iteration 3, reported as set 4 in both messages.
    const Outcome o = guarded(
        [&] { summary_Gspline1A::readWeightsFromFiles1(x, c.skiprows, 3, &n, f, p); });
    const std::string what = "text '" + c.text + "'";
    if (c.expectedMessage.empty()) {
      EXPECT_EQ(o.flag, 0) << what;
      EXPECT_EQ(x[0], 1) << what;
      EXPECT_EQ(x[1], 2) << what;
    } else {
      EXPECT_EQ(o.flag, 99) << what;
      EXPECT_EQ(o.message, c.expectedMessage) << what;
    }
    if (c.xUntouched) {
      EXPECT_EQ(x[0], -7) << what;
      EXPECT_EQ(x[1], -7) << what;
    }
  }
}

TEST_F(SampleFiles, Reader1AfterTheLastRowReportsTheEnd) {
  const std::string p = path("/gmoment.sim");
  put(p, "1.5   2.5   \n");
  std::ifstream f;
  In_Output::open_File_toRead(f, p, 0);
  const int n = 2;
  double x[2];
  summary_Gspline1A::readWeightsFromFiles1(x, 0, 0, &n, f, p);
  const Outcome o =
      guarded([&] { summary_Gspline1A::readWeightsFromFiles1(x, 0, 1, &n, f, p); });
  EXPECT_EQ(o.flag, 99);
  EXPECT_EQ(o.message, "Error in summary_Gspline1: readWeightsFromFiles1(): Reached end of file " +
                           p + " before 2 sets of G-spline weights were read.\n\n");
}

// ---------------------------------------------------------------- readWeightsFromFilesBi

namespace {

struct BiResult {
  Outcome outcome;
  int nNonzero;
  std::vector<int> isNonzero;
  std::vector<double> w;
};

}  // namespace

class BiReader : public SampleFiles {
 protected:
  std::string ind, wts;
  // The streams are members, so successive calls of read go on from where the last one stopped.
  std::ifstream indFile, wFile;

  void SetUp() override {
    // The base must run first: path needs the directory it creates.
    SampleFiles::SetUp();
    ind = path("/knotInd.sim");
    wts = path("/weight.sim");
  }

  void files(const std::string& indText, const std::string& wText) {
    put(ind, indText);
    put(wts, wText);
    In_Output::open_File_toRead(indFile, ind, 0);
    In_Output::open_File_toRead(wFile, wts, 0);
  }

  // Reads one pair of rows into arrays with a guard element on either side.
  BiResult read(int skiprows, int iter, int total) {
    // The first and last elements stay outside the range given to the reader, which gets a pointer
    // to element 1. A write one step beyond either end would replace a -5, and this is checked
    // after failing reads too.
    std::vector<int> isNz(total + 2, -5);
    std::vector<double> w(total + 2, -5.0);
    int k = -1;
    const Outcome o = guarded([&] {
      summary_BiGsplineA::readWeightsFromFilesBi(&k, isNz.data() + 1, w.data() + 1, skiprows,
                                                 iter, &total, indFile, ind, wFile, wts);
    });
    EXPECT_EQ(isNz.front(), -5);
    EXPECT_EQ(isNz.back(), -5);
    EXPECT_EQ(w.front(), -5.0);
    EXPECT_EQ(w.back(), -5.0);
    return {o, k, std::vector<int>(isNz.begin() + 1, isNz.end() - 1),
            std::vector<double>(w.begin() + 1, w.end() - 1)};
  }
};

TEST_F(BiReader, ExampleRowPair) {
  // Bivariate G-spline rows separate their values with two blanks.
  files("3  0  4  7  \n", "2.000000e-01  5.000000e-01  3.000000e-01  \n");
  // The index row starts with the number of non-zero components, 3, followed by their zero-based
  // positions 0, 4 and 7. The weight row lists only these three, in the same order; the reader
  // spreads them over nine components and sets the rest to 0.
  const BiResult r = read(0, 0, 9);
  EXPECT_EQ(r.outcome.flag, 0);
  EXPECT_EQ(r.nNonzero, 3);
  EXPECT_EQ(r.isNonzero, std::vector<int>({1, 0, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(r.w, std::vector<double>({0.2, 0, 0, 0, 0.5, 0, 0, 0.3, 0}));
}

TEST_F(BiReader, ThinnedPassSkipsBothFilesInLockStep) {
  files("1  8  \n2  0  8  \n9  0  1  2  3  4  5  6  7  8  \n1  3  \n",
        "1.0e+00  \n4.0e-01  6.0e-01  \n1  2  3  4  5  6  7  8  9  \n1.0e+00  \n");
  BiResult r = read(0, 0, 9);
  EXPECT_EQ(r.outcome.flag, 0);
  EXPECT_EQ(r.isNonzero, std::vector<int>({0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(r.w, std::vector<double>({0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Skips the second row in both files. If only the index file moved on, its nine components would
  // meet the two weights 0.4 and 0.6.
  r = read(1, 1, 9);
  EXPECT_EQ(r.outcome.flag, 0);
  EXPECT_EQ(r.nNonzero, 9);
  EXPECT_EQ(r.isNonzero, std::vector<int>(9, 1));
  EXPECT_EQ(r.w, std::vector<double>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  r = read(0, 2, 9);
  EXPECT_EQ(r.nNonzero, 1);
  EXPECT_EQ(r.isNonzero, std::vector<int>({0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.w, std::vector<double>({0, 0, 0, 1, 0, 0, 0, 0, 0}));
  // Both files are at their end here; the message names the index file, so that end has to be
  // noticed first.
  r = read(0, 3, 9);
  EXPECT_EQ(r.outcome.flag, 99);
  EXPECT_EQ(r.outcome.message,
            "Error in summary_BiGspline: readWeightsFromFilesBi(): Reached end of file " + ind +
                " before 4 sets of G-spline indeces were read.\n\n");
}

TEST_F(BiReader, EndOfEitherFile) {
  const std::string indEnd = "Error in summary_BiGspline: readWeightsFromFilesBi(): "
                             "Reached end of file " + ind + " before 6 sets of G-spline "
                             "indeces were read.\n\n";
  const std::string wEnd = "Error in summary_BiGspline1: readWeightsFromFilesBi(): "
                           "Reached end of file " + wts + " before 6 sets of G-spline "
                           "weights were read.\n\n";
  struct Case {
    std::string indText, wText;
    int skiprows;
    std::string expected;
  } cases[] = {
      {"", "0.5 0.5\n", 0, indEnd},
      {"2 0 1\n", "", 0, wEnd},
      {"2 0 1\n", "0.5\n", 0, wEnd},       // too few weights
      {"2 0\n", "0.5 0.5\n", 0, indEnd},   // too few indices
      {"1 0\n2 0 1\n", "", 1, wEnd},      // the weight file ends while skipping
      {"1 0", "1\n0.5 0.5\n", 1, indEnd},  // the index file ends while skipping
  };
  for (const Case& c : cases) {
    // An ifstream that is still open refuses another open, so both are closed before files reuses
    // them. On the first pass nothing is open; close then only sets the fail bit, which a
    // successful open clears.
    indFile.close();
    wFile.close();
    files(c.indText, c.wText);
    const BiResult r = read(c.skiprows, 5, 2);
    EXPECT_EQ(r.outcome.flag, 99) << c.indText << " | " << c.wText;
    EXPECT_EQ(r.outcome.message, c.expected) << c.indText << " | " << c.wText;
  }
}

TEST_F(BiReader, NoNonzeroComponent) {
  files("0  \n", "\n");
  BiResult r;
  // read has to run inside the capture, as the notice goes to stderr before the error is raised.
  // The notice counts from 1, so iteration 1 appears as 2.
  const std::string printed = captureStderr([&] { r = read(0, 1, 4); });
  EXPECT_EQ(printed, "Iteration 2,  G-spline with 0 non-zero components.\n");
  EXPECT_EQ(r.outcome.flag, 99);
  EXPECT_EQ(r.outcome.message, "Error in summary_BiGspline: readWeightsFromFilesBi()\n\n");
}

TEST_F(BiReader, CorruptIndexRowsAreRefusedWithinBounds) {
  const std::string badIndex = "Error in summary_BiGspline: readWeightsFromFilesBi(): "
                               "Malformed row of G-spline indeces in set 1 of file " +
                               ind + ".\n\n";
  const std::string badWeight = "Error in summary_BiGspline: readWeightsFromFilesBi(): "
                                "Malformed row of G-spline weights in set 1 of file " +
                                wts + ".\n\n";
  // A valid index row has a count of at most total, here 4, and then strictly increasing whole
  // numbers from 0 to 3. The guard elements in read show that a refused row has not written just
  // outside the arrays.
  struct Case {
    std::string indText, wText, expected;
  } cases[] = {
      {"2  3  1  \n", "0.5 0.5\n", badIndex},      // decreasing
      {"2  1  1  \n", "0.5 0.5\n", badIndex},      // repeated
      {"2  1  4  \n", "0.5 0.5\n", badIndex},      // beyond the last component
      {"1  -1  \n", "1\n", badIndex},              // negative
      {"5  0  1  2  3  4  \n", "1 1 1 1 1\n", badIndex},  // more than total
      {"-2  0  1  \n", "0.5 0.5\n", badIndex},
      {"two  0  1  \n", "0.5 0.5\n", badIndex},
      {"2  0  1.5  \n", "0.5 0.5\n", badIndex},
      {"2  0  1  \n", "0.5 nan\n", badWeight},
  };
  for (const Case& c : cases) {
    indFile.close();
    wFile.close();
    files(c.indText, c.wText);
    const BiResult r = read(0, 0, 4);
    EXPECT_EQ(r.outcome.flag, 99) << c.indText;
    EXPECT_EQ(r.outcome.message, c.expected) << c.indText;
  }
}

TEST_F(BiReader, RowsWrittenWithTheWriterReadBack) {
  // One int row holds the count 2 and then the components 1 and 3. The writer puts three blanks
  // between values where the example rows have two, so the reader must take a run of blanks of
  // either length.
  const int comps[] = {2, 1, 3};
  const double weights[] = {0.125, 0.875};
  {
    std::ofstream fi, fw;
    In_Output::openFile(fi, ind, 'n');
    In_Output::openFile(fw, wts, 'n');
    In_Output::writeToFile_1<int>(comps, 3, fi, 6, 1);
    In_Output::writeToFile_1<double>(weights, 2, fw, 6, 1);
  }
  In_Output::open_File_toRead(indFile, ind, 0);
  In_Output::open_File_toRead(wFile, wts, 0);
  const BiResult r = read(0, 0, 4);
  EXPECT_EQ(r.outcome.flag, 0);
  EXPECT_EQ(r.isNonzero, std::vector<int>({0, 1, 0, 1}));
  EXPECT_EQ(r.w, std::vector<double>({0, 0.125, 0, 0.875}));
}
