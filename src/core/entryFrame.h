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
// raiseHostError() is called only once run() has returned, i.e. after every
// object of the call has been destroyed; the calling frame must hold no object
// with a destructor.
#ifndef MORVEX_CORE_ENTRYFRAME_H
#define MORVEX_CORE_ENTRYFRAME_H

#include <exception>
#include <new>
#include <string>

#include "core/returnR.h"

namespace EntryFrame {

enum Rng { noRandom = 0, drawsRandom = 1 };

// GetRNGstate() on construction, PutRNGstate() on destruction.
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

// Runs work() guarded; returns 0 on success, else the flag of the caught error.
template <class Work>
int run(Rng rng, Work&& work) noexcept {
  LastError::clear();
  try {
    RNGGuard guard(rng);
    work();
    return 0;
  } catch (const returnR& e) {
    return e.errflag();
  } catch (const std::bad_alloc&) {
    noteBadAlloc();
    return 99;
  } catch (const std::exception& e) {
    noteStdException(e.what());
    return 1;
  } catch (...) {
    noteStdException("unknown C++ exception");
    return 1;
  }
}

// For entries with an error flag: *err = 0 first, flag + offset on failure.
template <class Work>
void withFlag(int* err, Rng rng, int offset, Work&& work) noexcept {
  *err = 0;
  const int flag = run(rng, static_cast<Work&&>(work));
  if (flag) *err = flag + offset;
}

// Owned copy of a directory argument (first element of a char**).
std::string ownedPath(char** dirP);

// Ends the current .C call with the stored message (R error, longjmp).
[[noreturn]] void raiseHostError();

}  // namespace EntryFrame

#endif
