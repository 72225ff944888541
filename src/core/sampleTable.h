// A whole sample file read as a table of numbers, one row per line, for the
// host's reader of a run's files.
//
// Stricter than the row readers of the drivers' post-processing: every row
// must hold the same number of values and every value must be a decimal
// number ("1.5", "-2.0e-07", "1e50", "inf", "nan" in any case, with an
// optional sign); any whitespace separates values, so CRLF line ends are
// fine, and the last row needs no line feed. Values are the doubles nearest
// to their text; values beyond the range of a double read as +-inf, as R's
// own readers give them. Errors carry flag 99 and name the file and the first
// offending row (1-based line number).
//
// Large files are cut into parts at row boundaries and read by several
// threads side by side. The threads touch nothing but the file, their own
// buffers and their own rows of the output; errors are reported once they
// are all done.
#ifndef MORVEX_CORE_SAMPLETABLE_H
#define MORVEX_CORE_SAMPLETABLE_H

#include <string>

namespace SampleTable {

const int kMaxParts = 64;

// The parts of a file: byte offsets (each part starts a row) and the number
// of the first row of each. Plain data, so that an entry can keep it in its
// own frame between two calls.
struct Plan {
  int parts;
  long long cols;                     // values in the first row (0 for an empty file)
  long long start[kMaxParts + 1];     // start[parts] = size of the file
  long long firstRow[kMaxParts + 1];  // 1-based; firstRow[parts] = rows + 1
  long long rows() const { return firstRow[parts] - 1; }
};

// Counts the rows of the file (lines, a last line without line feed
// included) and the values of its first row; reads no number. `threads`:
// the most threads to use, 0 for half the processor's (at most 8).
Plan plan(const std::string& path, int threads);

// Number of rows kept from `rows` when the first `skip` are dropped and every
// `thin`-th of the rest is kept (the first of them included).
long long keptRows(long long rows, long long skip, long long thin);

// Checks every row of the file against plan.cols values and stores the kept
// rows (skip, thin as above) column by column into x, which holds nx values.
// The file must not have changed since the plan was made.
void readValues(const std::string& path, const Plan& plan, long long skip, long long thin,
                double* x, long long nx);

// Size of the regular file at `path` (links followed). Anything else (a
// directory, a device such as /dev/zero, a pipe) is an error (flag 99,
// "Error in <reader>: ..."): a reader of sample files would never reach its
// end.
long long regularFileSize(const std::string& path, const char* reader);

// Parses one value [s, e); false unless the whole range is a number.
bool parseNumber(const char* s, const char* e, double& v);

}  // namespace SampleTable

#endif
