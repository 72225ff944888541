#include "core/entryFrame.h"

#include <R.h>
#include <Rinternals.h>

namespace EntryFrame {

RNGGuard::RNGGuard(Rng rng) : _on(rng == drawsRandom) {
  if (_on) GetRNGstate();
}

RNGGuard::~RNGGuard() {
  if (_on) PutRNGstate();
}

void noteBadAlloc() { LastError::set("Not enough memory available.\n\n"); }

void noteStdException(const char* what) {
  char buf[1024];
  snprintf(buf, sizeof buf, "Unexpected C++ error: %s\n\n", what);
  LastError::set(buf);
}

std::string ownedPath(char** dirP) {
  if (!dirP || !dirP[0]) errorR("Error in entry frame: missing directory argument");
  return std::string(dirP[0]);
}

void raiseHostError() {
  const char* msg = LastError::message();
  Rf_error("%s", msg[0] ? msg : "unknown error in morvex\n\n");
}

}  // namespace EntryFrame
