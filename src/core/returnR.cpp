#include "core/returnR.h"

#include <cstdio>
#include <cstring>

namespace {
// A fixed buffer: the error path must not allocate.
char g_message[8192] = "";
}  // namespace

namespace LastError {
const char* message() { return g_message; }

void set(const char* formatted) {
  std::snprintf(g_message, sizeof g_message, "%s", formatted);
}

void clear() { g_message[0] = '\0'; }
}  // namespace LastError

void errorR(const char* msg, int flag) {
  std::snprintf(g_message, sizeof g_message, "%s\n\n", msg);
  throw returnR(flag);
}

void errorRFile(const char* module, const char* msg, int flag) {
  std::snprintf(g_message, sizeof g_message, "File %s: %s\n\n", module, msg);
  throw returnR(flag);
}
