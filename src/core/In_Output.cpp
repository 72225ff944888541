#include "core/In_Output.h"

#include <cfloat>
#include <charconv>
#include <cstddef>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <locale>

#include "core/returnR.h"

namespace {

// Appends printf-formatted text; long fields (a large precision) are sized
// exactly rather than cut.
void appendf(std::string& out, const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  const int len = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (len < 0) return;
  if (static_cast<size_t>(len) < sizeof buf) {
    out.append(buf, len);
    return;
  }
  const size_t start = out.size();
  out.resize(start + len + 1);
  // The first pass used up the argument list, so it is started again. The extra byte holds the
  // null that vsnprintf writes and is trimmed afterwards.
  va_start(ap, fmt);
  std::vsnprintf(&out[start], len + 1, fmt, ap);
  va_end(ap);
  out.resize(start + len);
}

const char* const separator = "   ";

void padded(std::string& out, const char* text, std::ptrdiff_t len, int width) {
  if (len < width) out.append(static_cast<size_t>(width - len), ' ');
  out.append(text, static_cast<size_t>(len));
}

// std::to_chars with a precision writes what printf's %.*e / %.*f write in
// the C locale (also nan, inf and -0), at a third of the cost: the sample
// files of large runs spend much of a sweep here. False where the text does
// not fit the buffer (huge values in fixed notation); then printf serves.
// Compilers without the floating-point to_chars always take printf.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
bool appendChars(std::string& out, double v, std::chars_format fmt, int prec, int width) {
  char buf[128];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, fmt, prec);
  if (r.ec != std::errc()) return false;
  padded(out, buf, r.ptr - buf, width);
  return true;
}
#else
bool appendChars(std::string&, double, std::chars_format, int, int) { return false; }
#endif

[[noreturn]] void cannotOpenForWriting(const std::string& path) {
  errorRf(99, "C++ Error: Could not open %s for writing. ", path.c_str());
}

// Creates path only if nothing of that name exists, in one step, so that an
// existing file (also one we could not read) is never truncated.
bool createNewFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

namespace In_Output {

std::string samplePath(const std::string& dir, const char* name) {
  if (dir.empty())
    errorR("Error in In_Output: samplePath(), the output directory is empty", 99);
  return dir + name;
}

void openFile(std::ofstream& file, const std::string& path, const char& flag) {
  std::ios::openmode mode = std::ios::out;
  switch (flag) {
    case 'n':
      if (!createNewFile(path)) cannotOpenForWriting(path);
      break;
    case 'o':
      mode |= std::ios::trunc;
      break;
    case 'a':
      mode |= std::ios::app;
      break;
    default:
      errorRf(99, "C++ Error: Incorrect flag for writing to %s. ", path.c_str());
  }
  file.open(path, mode);
  if (!file.is_open() || file.fail()) cannotOpenForWriting(path);
}

void open_File_toRead(std::ifstream& file, const std::string& path,
                      const int& skip) {
  // Values are read in the C format also if the program's global C++ locale
  // is another (C's LC_NUMERIC does not reach the streams).
  file.imbue(std::locale::classic());
  file.open(path, std::ios::in);
  if (!file.is_open() || file.fail())
    errorRf(99, "Error: Could not open %s", path.c_str());
  for (int i = 0; i < skip; i++) {
    if (!skipRow(file)) {
      file.close();
      errorRf(99, "Error: Reached end of file %s before %d rows were skipped.", path.c_str(),
              i + 1);
    }
  }
}

void appendValue(std::string& row, double v, int prec, int width) {
  if (v >= FLT_MAX) {
    appendf(row, "%*s", width, "1e50");
  } else {
    const bool sci = v != 0 && std::fabs(v) < 1;
    if (!appendChars(row, v, sci ? std::chars_format::scientific : std::chars_format::fixed,
                     prec, width))
      appendf(row, sci ? "%*.*e" : "%*.*f", width, prec, v);
  }
  row += separator;
}

void appendValue(std::string& row, int v, int /*prec*/, int width) {
  char buf[16];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  padded(row, buf, r.ptr - buf, width);
  row += separator;
}

void startRow(std::string& row, int n, int prec, int width) {
  row.clear();
  const size_t perValue = static_cast<size_t>(width > prec ? width : prec) + 16;
  const size_t need = static_cast<size_t>(n > 0 ? n : 0) * perValue + 1;
  // For n = 3, prec = 6 and width = 0 the need is 3 * 22 + 1 = 67 bytes, the last for the line
  // feed.
  if (row.capacity() < need) row.reserve(need);
}

void writeRow(std::ofstream& file, std::string& row) {
  if (!file.is_open()) return;
  row += '\n';
  file.write(row.data(), static_cast<std::streamsize>(row.size()));
  // Flushing before the test lets fail() also see errors that surface only when the buffer is
  // handed to the system.
  file.flush();
  if (file.fail())
    errorR("Error in In_Output: a row could not be written to a sample file", 99);
}

bool skipRow(std::istream& file) {
  file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  // A last row without a line feed sets eofbit and is not counted; one ending in a line feed is,
  // even when nothing follows it.
  return !file.fail() && !file.eof();
}

void discardRow(std::istream& file) {
  file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

bool atEnd(std::istream& file) {
  return file.peek() == std::char_traits<char>::eof();
}

// A value must end at whitespace or at the end of the file: "1.5" where an
// integer is due, or "0.2,0.3", is not taken for something else.
template <typename T>
static Read readNumber(std::istream& file, T& v) {
  typedef std::char_traits<char> traits;
  traits::int_type c;
  while ((c = file.peek()) != traits::eof() && c != '\n' && std::isspace(c)) file.get();
  if (c == traits::eof()) return Read::end;
  if (c == '\n') {
    // The line feed is consumed, so after rowEnd the stream already stands at the next row and a
    // discardRow would drop that one.
    file.get();
    return atEnd(file) ? Read::end : Read::rowEnd;
  }
  file >> v;
  if (file.fail()) return Read::malformed;
  if (file.eof()) return Read::ok;
  // Reading "1.5" as an int takes the 1 and stops at the point, hence malformed. Whitespace after
  // a good value stays unread, line feed included.
  const int next = file.peek();
  return std::isspace(next) ? Read::ok : Read::malformed;
}

Read readValue(std::istream& file, double& v) { return readNumber(file, v); }
Read readValue(std::istream& file, int& v) { return readNumber(file, v); }

}  // namespace In_Output
