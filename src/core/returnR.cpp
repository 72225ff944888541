#include "core/returnR.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// A fixed buffer: the error path must not allocate.
char g_message[8192] = "";

// "File <module>: " when module is given, then the formatted text, cut where
// the closing "\n\n" still fits.
void store(const char* module, const char* fmt, va_list ap) {
  const size_t room = sizeof g_message - 2;  // for the text and its terminating NUL
  size_t len = 0;
  auto advance = [&](int k) {
    if (k > 0) len += static_cast<size_t>(k) < room - len ? static_cast<size_t>(k) : room - len - 1;
  };
  if (module) advance(std::snprintf(g_message, room, "File %s: ", module));
  advance(std::vsnprintf(g_message + len, room - len, fmt, ap));
  std::memcpy(g_message + len, "\n\n", 3);
}
}  // namespace

namespace LastError {
const char* message() { return g_message; }

void set(const char* formatted) {
  std::snprintf(g_message, sizeof g_message, "%s", formatted);
}

void clear() { g_message[0] = '\0'; }
}  // namespace LastError

void errorR(const char* msg, int flag) { errorRf(flag, "%s", msg); }

void errorRFile(const char* module, const char* msg, int flag) {
  errorRFilef(module, flag, "%s", msg);
}

void errorRf(int flag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  store(nullptr, fmt, ap);
  va_end(ap);
  throw returnR(flag);
}

void errorRFilef(const char* module, int flag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  store(module, fmt, ap);
  va_end(ap);
  throw returnR(flag);
}
