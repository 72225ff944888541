// main() of the C++ test binary: start R once, then run every GoogleTest.
#include "embeddedR.h"

#include <gtest/gtest.h>

#include <Rembedded.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace testR {

namespace {
// Parses and evaluates every expression of `code`; returns the last value.
// An R error fails the test binary loudly rather than jumping over C++ frames.
SEXP parseEval(const std::string& code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) {
    std::fprintf(stderr, "testR: cannot parse: %s\n", code.c_str());
    std::abort();
  }
  SEXP val = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(exprs); i++) {
    int failed = 0;
    val = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
    if (failed) {
      std::fprintf(stderr, "testR: R error in: %s\n", code.c_str());
      std::abort();
    }
  }
  UNPROTECT(2);
  return val;
}
}  // namespace

void eval(const std::string& code) { parseEval(code); }

int evalDoubles(const std::string& code, double* out, int n) {
  SEXP v = PROTECT(Rf_coerceVector(parseEval(code), REALSXP));
  const int len = Rf_length(v);
  for (int i = 0; i < len && i < n; i++) out[i] = REAL(v)[i];
  UNPROTECT(1);
  return len;
}

// R's console and error stream write to the C stdout and stderr of the
// process in an embedded session.
static std::string capture(FILE* stream, void (*fn)(void*), void* data) {
  fflush(stream);
  char path[] = "/tmp/morvex_capture_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(fileno(stream));
  dup2(fd, fileno(stream));
  fn(data);
  fflush(stream);
  dup2(saved, fileno(stream));
  close(saved);
  std::string out;
  FILE* f = fdopen(fd, "r");
  rewind(f);
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
  fclose(f);
  unlink(path);
  return out;
}

std::string captureStdout(void (*fn)(void*), void* data) { return capture(stdout, fn, data); }
std::string captureStderr(void (*fn)(void*), void* data) { return capture(stderr, fn, data); }

}  // namespace testR

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("R_HOME", MORVEX_R_HOME, 0);
  char* rargv[] = {(char*)"R", (char*)"--vanilla", (char*)"--silent", (char*)"--no-echo"};
  Rf_initEmbeddedR(4, rargv);
  const int rc = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return rc;
}
