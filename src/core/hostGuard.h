// Calls into R that may longjmp, made so that no jump crosses a C++ frame.
//
// Console output and the interrupt check run inside R_ToplevelExec: an
// interrupt R acts on there is remembered here instead, and the drivers end
// their run on purpose between stored iterations.
//
// The few other R calls that can raise an R condition go through protect():
// GetRNGstate/PutRNGstate (a malformed or locked .Random.seed) and R's gamma
// distribution functions (pgamma warns when its continued fraction does not
// converge, and under options(warn = 2) a warning is an R error). There
// R_UnwindProtect stops R's jump; a C++ exception, Host::Jump, then unwinds the
// library's frames, so every destructor runs (files close, storage is freed,
// the RNG state is stored back), up to the entry frame (entryFrame.h). The
// outermost extern "C" frame hands the jump back to R (continueJump(), i.e.
// R_ContinueUnwind) once nothing with a destructor is left: R goes on exactly
// as it would have without the library in between. The user sees R's own
// error, "(converted from warning) ...", or their own tryCatch handler runs;
// the .C call returns nothing, so the caller's R objects stay as they were.
// Each protected call costs one setjmp and one R context.
#ifndef MORVEX_CORE_HOSTGUARD_H
#define MORVEX_CORE_HOSTGUARD_H

struct SEXPREC;  // R's SEXP is SEXPREC*

namespace Host {

// Formatted console output (Rprintf / REprintf); never jumps. Text beyond
// 4095 characters per call is cut.
void print(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void printErr(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Asks R whether the user interrupted; true once an interrupt was noticed here
// or during guarded output since the last reset. The question is put to R at
// most every `periodMs` milliseconds (0: every call).
bool checkInterrupt(int periodMs = 50);
bool interrupted();
void resetInterrupt();

// A wall-clock deadline for the drivers' runs, `seconds` from now (R sets it
// for the length of a run and clears it after); none when seconds is not
// below 1e9 (Inf, NaN) and by default.
void setDeadline(double seconds);

// What ends a run before its last iteration: a user interrupt (asked of R as
// checkInterrupt(periodMs) does) before a passed deadline. One clock reading,
// about 20 ns: cheap enough to ask after every sweep.
enum class Stop { none, interrupt, deadline };
Stop stopDue(int periodMs = 50);

// Whether the drivers print their own progress counter (on by default; the R
// wrappers show progress themselves and turn it off).
bool progressOn();
void setProgress(bool on);

// Thrown by protect() after R jumped out of the call; only the entry frame
// catches it.
struct Jump {};

// Calls fn(data); true when it returned, false when R jumped out of it, the
// jump then being pending. Never throws and never jumps, so destructors may use
// it. While a jump is pending, fn runs under R_ToplevelExec instead and a
// second jump is dropped (R reported it already; the first one's target wins).
bool callR(void (*fn)(void* data), void* data) noexcept;

// Calls f(), which calls R and throws nothing itself; throws Jump when R
// jumped out of it. f must not use protect() in turn.
template <class F>
void protect(F f) {
  if (!callR([](void* d) { (*static_cast<F*>(d))(); }, &f)) throw Jump();
}

bool jumpPending();

// Continues the pending jump with R_ContinueUnwind. Only from a frame below
// which no object with a destructor remains (the outermost extern "C" frame).
[[noreturn]] void continueJump();

// Test seam: the n-th protected call from now (every one counts, the entry
// frame's GetRNGstate included) first evaluates expr in R's global environment,
// e.g. warning("..."), standing in for R's numerical functions, which raise a
// condition only in rare numerical cases. n <= 0 disarms.
void injectFault(int n, SEXPREC* expr);

}  // namespace Host

#endif
