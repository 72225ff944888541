#include "core/hostGuard.h"

#include <R.h>
#include <Rinternals.h>

#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>

namespace {

typedef std::chrono::steady_clock Clock;

bool g_interrupted = false;
bool g_progress = true;
Clock::time_point g_lastCheck;
bool g_hasDeadline = false;
Clock::time_point g_deadline;

// Continuation token of R_UnwindProtect, made once and kept from the garbage
// collector, so that a protected call allocates nothing in R.
SEXP g_cont = nullptr;
bool g_pending = false;

int g_faultCountdown = 0;
SEXP g_faultExpr = nullptr;

struct Text {
  const char* s;
  bool toErr;
};

void writeText(void* data) {
  const Text* t = static_cast<const Text*>(data);
  if (t->toErr)
    REprintf("%s", t->s);
  else
    Rprintf("%s", t->s);
}

void vprint(bool toErr, const char* fmt, va_list ap) {
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  Text t{buf, toErr};
  if (!R_ToplevelExec(writeText, &t)) g_interrupted = true;
}

void askR(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt is cheap in Rscript (15 ns) but runs the GUI's event
// handlers in some sessions (50 us with tcltk loaded): asked at most every
// periodMs.
bool interruptAt(Clock::time_point now, int periodMs) {
  if (g_interrupted) return true;
  if (periodMs > 0 && now - g_lastCheck < std::chrono::milliseconds(periodMs)) return false;
  g_lastCheck = now;
  if (!R_ToplevelExec(askR, nullptr)) g_interrupted = true;
  return g_interrupted;
}

struct Call {
  void (*fn)(void*);
  void* data;
};

void releaseFault() {
  if (g_faultExpr) R_ReleaseObject(g_faultExpr);
  g_faultExpr = nullptr;
  g_faultCountdown = 0;
}

SEXP protectedBody(void* data) {
  if (g_faultCountdown > 0 && --g_faultCountdown == 0) {
    SEXP expr = PROTECT(g_faultExpr);
    releaseFault();
    Rf_eval(expr, R_GlobalEnv);
    UNPROTECT(1);
  }
  const Call* c = static_cast<const Call*>(data);
  c->fn(c->data);
  return R_NilValue;
}

void plainBody(void* data) {
  const Call* c = static_cast<const Call*>(data);
  c->fn(c->data);
}

// R calls this after it stopped its jump at our R_UnwindProtect context (R's
// own state is then as before the call); leaving through longjmp skips
// R_UnwindProtect's own R_ContinueUnwind.
void stopJump(void* buf, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
}

void makeToken(void*) {
  SEXP t = PROTECT(R_MakeUnwindCont());
  R_PreserveObject(t);
  UNPROTECT(1);
  g_cont = t;
}

// The frame of the jump buffer holds nothing with a destructor.
bool unwindProtect(Call* c) {
  std::jmp_buf buf;
  if (setjmp(buf)) {
    g_pending = true;
    return false;
  }
  R_UnwindProtect(protectedBody, c, stopJump, &buf, g_cont);
  return true;
}

}  // namespace

namespace Host {

void print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(false, fmt, ap);
  va_end(ap);
}

void printErr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(true, fmt, ap);
  va_end(ap);
}

bool checkInterrupt(int periodMs) { return interruptAt(Clock::now(), periodMs); }

bool interrupted() { return g_interrupted; }
void resetInterrupt() { g_interrupted = false; }

void setDeadline(double seconds) {
  g_hasDeadline = seconds < 1e9;
  if (g_hasDeadline)
    g_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

Stop stopDue(int periodMs) {
  const Clock::time_point now = Clock::now();
  if (interruptAt(now, periodMs)) return Stop::interrupt;
  if (g_hasDeadline && now >= g_deadline) return Stop::deadline;
  return Stop::none;
}

bool progressOn() { return g_progress; }
void setProgress(bool on) { g_progress = on; }

bool callR(void (*fn)(void*), void* data) noexcept {
  Call c{fn, data};
  if (!g_cont && !g_pending) R_ToplevelExec(makeToken, nullptr);
  // Without a token (R could not allocate one) the call is still made where
  // no jump leaves it.
  if (g_pending || !g_cont) return R_ToplevelExec(plainBody, &c);
  return unwindProtect(&c);
}

bool jumpPending() { return g_pending; }

void continueJump() {
  g_pending = false;
  R_ContinueUnwind(g_cont);
}

void injectFault(int n, SEXP expr) {
  releaseFault();
  if (n <= 0) return;
  R_PreserveObject(expr);
  g_faultExpr = expr;
  g_faultCountdown = n;
}

}  // namespace Host
