#include "core/hostGuard.h"

#include <R.h>
#include <Rinternals.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace {

bool g_interrupted = false;
bool g_progress = true;
std::chrono::steady_clock::time_point g_lastCheck;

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

bool checkInterrupt(int periodMs) {
  if (g_interrupted) return true;
  const auto now = std::chrono::steady_clock::now();
  if (periodMs > 0 && now - g_lastCheck < std::chrono::milliseconds(periodMs)) return false;
  g_lastCheck = now;
  if (!R_ToplevelExec(askR, nullptr)) g_interrupted = true;
  return g_interrupted;
}

bool interrupted() { return g_interrupted; }
void resetInterrupt() { g_interrupted = false; }

bool progressOn() { return g_progress; }
void setProgress(bool on) { g_progress = on; }

}  // namespace Host
