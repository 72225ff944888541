// Calls into R that may longjmp (console output acts on a pending interrupt,
// the interrupt check itself), made so that no jump crosses a C++ frame: each
// runs inside R_ToplevelExec, and an interrupt R acted on there is remembered
// here instead. The drivers look at interrupted() between stored iterations
// and end their run through the entry frame.
#ifndef MORVEX_CORE_HOSTGUARD_H
#define MORVEX_CORE_HOSTGUARD_H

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

// Whether the drivers print their own progress counter (on by default; the R
// wrappers show progress themselves and turn it off).
bool progressOn();
void setProgress(bool on);

}  // namespace Host

#endif
