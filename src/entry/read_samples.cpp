/*
 * Gives R the shape of a sample file, a check of its path, and its values as a matrix. Shape and
 * matrix both start from a SampleTable plan, whose row and column counts must be known before the
 * matrix can be allocated and filled. Failures inside the guarded region come back as a flag, so
 * no R error cuts through live C++ objects.
 */
#include "entry/read_samples.h"

#include <climits>

#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "core/sampleTable.h"

namespace {

bool isInt(SEXP x) { return TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] != NA_INTEGER; }

}  // namespace

extern "C" {

void sample_file_shape(char** path, double* shape, const int* threads, int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 0, [&] {
    const SampleTable::Plan plan = SampleTable::plan(EntryFrame::ownedPath(path), *threads);
    // Counts go out as doubles because an R integer stops at 2147483647.
    shape[0] = static_cast<double>(plan.rows());
    shape[1] = static_cast<double>(plan.cols);
  });
}

void check_sample_file(char** path, char** reader, int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 0, [&] {
    SampleTable::regularFileSize(EntryFrame::ownedPath(path), *reader);
  });
}

// The matrix is allocated by R inside the guarded region (an allocation
// failure is an R error: it unwinds the plan's storage first) and kept from
// the collector until this frame, which holds no C++ object, returns it.
SEXP morvex_read_sample_file(SEXP path, SEXP skip, SEXP thin, SEXP threads) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING ||
      !isInt(skip) || !isInt(thin) || !isInt(threads) || INTEGER(skip)[0] < 0 ||
      INTEGER(thin)[0] < 1) {
    LastError::set("Error in read_samples: invalid arguments\n\n");
    return Rf_ScalarInteger(1);
  }
  // The characters belong to the path argument, which R keeps alive for the whole .Call.
  const char* file = CHAR(STRING_ELT(path, 0));
  const int nSkip = INTEGER(skip)[0], nThin = INTEGER(thin)[0], nThreads = INTEGER(threads)[0];
  SEXP x = R_NilValue;
  const int flag = EntryFrame::run(EntryFrame::noRandom, [&] {
    const SampleTable::Plan plan = SampleTable::plan(file, nThreads);
    const long long kept = SampleTable::keptRows(plan.rows(), nSkip, nThin);
    // Each matrix dimension must fit an int. The total is tested by division because kept * cols
    // could overflow, and cols = 0 skips the division.
    if (kept > INT_MAX || plan.cols > INT_MAX || (plan.cols && kept > R_XLEN_T_MAX / plan.cols))
      errorRf(99, "Error in read_samples: %s holds more values than a matrix can: use skip and thin",
              file);
    Host::protect([&] {
      x = Rf_allocMatrix(REALSXP, static_cast<int>(kept), static_cast<int>(plan.cols));
      R_PreserveObject(x);
    });
    SampleTable::readValues(file, plan, nSkip, nThin, REAL(x), kept * plan.cols);
  });
  if (x != R_NilValue) R_ReleaseObject(x);
  if (Host::jumpPending()) Host::continueJump();
  if (flag) return Rf_ScalarInteger(flag);
  return x;
}
}  // extern "C"
