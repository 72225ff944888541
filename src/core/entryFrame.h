// The frame every exported entry point runs its work in.
//
//   extern "C" void someEntryR(..., int* err) {
//     EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] { ...work... });
//   }
//   extern "C" void otherEntryR(...) {             // no error flag
//     if (EntryFrame::run(EntryFrame::drawsRandom, [&] { ...work... }))
//       EntryFrame::raiseHostError();
//   }
//
// The work runs in one guarded region: returnR, std::bad_alloc (flag 99) and
// any other std::exception (flag 1) are caught there, so no C++ exception
// reaches R. The RNG guard stores R's random-number state back on every path.
// Numbers are formatted and read in the C format throughout the work, whatever
// the session's LC_NUMERIC (numericLocale.h).
// raiseHostError() is called only once run() has returned, i.e. after every
// object of the call has been destroyed; the calling frame must hold no object
// with a destructor.
//
// R's own conditions (hostGuard.h): when R jumped out of a protected call, the
// C++ frames unwind up to run() (flag 1, message "Error in host: ..."), and
// the jump then goes on as R started it, for every kind of entry alike:
// withFlag() continues it itself, raiseHostError() does so instead of its
// Rf_error. Under options(warn = 2) a warning of R's gamma functions thus ends
// the .C call with R's own error "(converted from warning) ...", with nothing
// leaked, every sample file closed, the rows of completed iterations kept and
// the RNG state stored as the draws before the failure left it; the caller's R
// objects are unchanged (.C hands nothing back when it ends in an error).
#ifndef MORVEX_CORE_ENTRYFRAME_H
#define MORVEX_CORE_ENTRYFRAME_H

#include <exception>
#include <new>
#include <string>

#include "core/hostGuard.h"
#include "core/numericLocale.h"
#include "core/returnR.h"

namespace EntryFrame {

enum Rng { noRandom = 0, drawsRandom = 1 };

// GetRNGstate() on construction (throws Host::Jump when R jumps out of it, so
// nothing is drawn), PutRNGstate() on destruction (a jump there is left
// pending for the entry frame). Both are protected calls.
class RNGGuard {
  bool _on;

 public:
  explicit RNGGuard(Rng rng);
  ~RNGGuard();
  RNGGuard(const RNGGuard&) = delete;
  RNGGuard& operator=(const RNGGuard&) = delete;
};

void noteBadAlloc();
void noteStdException(const char* what);
void noteHostJump();

// Runs work() guarded; returns 0 on success, else the flag of the caught error
// (1 when R jumped, the jump then pending).
template <class Work>
int run(Rng rng, Work&& work) noexcept {
  LastError::clear();
  int flag = 0;
  try {
    NumericCLocale numbers;
    RNGGuard guard(rng);
    work();
  } catch (const Host::Jump&) {
    noteHostJump();
    flag = 1;
  } catch (const returnR& e) {
    flag = e.errflag();
  } catch (const std::bad_alloc&) {
    noteBadAlloc();
    flag = 99;
  } catch (const std::exception& e) {
    noteStdException(e.what());
    flag = 1;
  } catch (...) {
    noteStdException("unknown C++ exception");
    flag = 1;
  }
  if (Host::jumpPending() && !flag) {  // from PutRNGstate after the work succeeded
    noteHostJump();
    flag = 1;
  }
  return flag;
}

// For entries with an error flag: *err = 0 first, flag + offset on failure; a
// pending R jump is continued here, after everything was released.
template <class Work>
void withFlag(int* err, Rng rng, int offset, Work&& work) noexcept {
  *err = 0;
  const int flag = run(rng, static_cast<Work&&>(work));
  if (flag) *err = flag + offset;
  if (Host::jumpPending()) Host::continueJump();
}

// Owned copy of a directory argument (first element of a char**).
std::string ownedPath(char** dirP);

// Ends the current .C call: a pending R jump goes on, else an R error with the
// stored message (longjmp either way).
[[noreturn]] void raiseHostError();

}  // namespace EntryFrame

#endif
