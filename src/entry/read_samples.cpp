#include "entry/read_samples.h"

#include <climits>

#include "core/entryFrame.h"
#include "core/returnR.h"
#include "core/sampleTable.h"

namespace {

bool isInt(SEXP x) { return TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] != NA_INTEGER; }

}  // namespace

extern "C" {

void sample_file_shape(char** path, double* shape, const int* threads, int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 0, [&] {
    const SampleTable::Plan plan = SampleTable::plan(EntryFrame::ownedPath(path), *threads);
    shape[0] = static_cast<double>(plan.rows());
    shape[1] = static_cast<double>(plan.cols);
  });
}

// R is called only here, where no C++ object is alive: the work runs in two
// entry frames, one before the matrix is allocated and one after.
SEXP morvex_read_sample_file(SEXP path, SEXP skip, SEXP thin, SEXP threads) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING ||
      !isInt(skip) || !isInt(thin) || !isInt(threads) || INTEGER(skip)[0] < 0 ||
      INTEGER(thin)[0] < 1) {
    LastError::set("Error in read_samples: invalid arguments\n\n");
    return Rf_ScalarInteger(1);
  }
  const char* file = CHAR(STRING_ELT(path, 0));
  const int nSkip = INTEGER(skip)[0], nThin = INTEGER(thin)[0];
  SampleTable::Plan plan;
  long long kept = 0;
  int flag = EntryFrame::run(EntryFrame::noRandom, [&] {
    plan = SampleTable::plan(file, INTEGER(threads)[0]);
    kept = SampleTable::keptRows(plan.rows(), nSkip, nThin);
    if (kept > INT_MAX || plan.cols > INT_MAX || (plan.cols && kept > R_XLEN_T_MAX / plan.cols))
      errorR(("Error in read_samples: " + std::string(file) +
              " holds more values than a matrix can: use skip and thin").c_str(), 99);
  });
  if (flag) return Rf_ScalarInteger(flag);
  SEXP x = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(kept), static_cast<int>(plan.cols)));
  double* values = REAL(x);
  flag = EntryFrame::run(EntryFrame::noRandom, [&] {
    SampleTable::readValues(file, plan, nSkip, nThin, values, kept * plan.cols);
  });
  UNPROTECT(1);
  if (flag) return Rf_ScalarInteger(flag);
  return x;
}
}
