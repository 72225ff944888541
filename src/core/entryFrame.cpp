/*
 * Brackets an entry's work with R's random-number state and turns failures into stored messages,
 * which raiseHostError() passes to R once run() has returned.
 */
#include "core/entryFrame.h"

#include <R.h>
#include <Rinternals.h>

namespace EntryFrame {

namespace {
void putRNGstate(void*) { PutRNGstate(); }
}  // namespace

RNGGuard::RNGGuard(Rng rng) : _on(rng == drawsRandom) {
  // A jump here throws out of the constructor, so the destructor does not run and no state is put
  // back.
  if (_on) Host::protect([] { GetRNGstate(); });
}

RNGGuard::~RNGGuard() {
  // Uses callR, not protect, because a destructor may run during unwinding and must not throw.
  if (_on) Host::callR(putRNGstate, nullptr);
}

void noteBadAlloc() { LastError::set("Not enough memory available.\n\n"); }

void noteStdException(const char* what) {
  char buf[1024];
  snprintf(buf, sizeof buf, "Unexpected C++ error: %s\n\n", what);
  LastError::set(buf);
}

void noteHostJump() {
  LastError::set(
      "Error in host: R raised an error or condition inside the library; R reports it\n\n");
}

std::string ownedPath(char** dirP) {
  if (!dirP || !dirP[0]) errorR("Error in entry frame: missing directory argument");
  return std::string(dirP[0]);
}

void raiseHostError() {
  if (Host::jumpPending()) Host::continueJump();
  const char* msg = LastError::message();
  Rf_error("%s", msg[0] ? msg : "unknown error in morvex\n\n");
}

}  // namespace EntryFrame
