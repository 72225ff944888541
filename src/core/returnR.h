// The library's one exception type and its error helper.
//
// No code below an entry frame calls Rf_error: that longjmps over C++ frames
// and skips destructors. Errors are reported by errorR()/errorRFile(), which
// format the message as the host would, keep it as the last error message and
// throw returnR; the entry frame (entryFrame.h) catches it.
#ifndef MORVEX_CORE_RETURNR_H
#define MORVEX_CORE_RETURNR_H

class returnR {
  int _errflag;

 public:
  explicit returnR(int flag) : _errflag(flag) {}
  ~returnR() {}
  int errflag() const { return _errflag; }
};

// Stores "msg\n\n" as the last error message and throws returnR(flag).
[[noreturn]] void errorR(const char* msg, int flag = 1);

// Drivers' form: stores "File <module>: msg\n\n" and throws returnR(flag).
[[noreturn]] void errorRFile(const char* module, const char* msg, int flag = 1);

// printf forms of the two, formatted straight into the fixed buffer (nothing
// is allocated on the way): errorRf(99, "Error: Could not open %s", path).
[[noreturn]] void errorRf(int flag, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
[[noreturn]] void errorRFilef(const char* module, int flag, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

namespace LastError {
const char* message();            // "" when nothing has been reported
void set(const char* formatted);  // stored verbatim (truncated to the buffer)
void clear();
}  // namespace LastError

#endif
