// Sample files: opening them for writing and reading, writing one row of
// numbers per stored iteration, and the reading helpers of the row readers.
//
// A row is formatted completely before any of it reaches the stream, goes out
// in one write and is flushed, so every row is on disk once its writer returns.
// A write the stream rejects (disk full, say) is reported with flag 99 rather
// than lost silently; what part of that row reached the disk is for the caller
// to cut back (the drivers' SampleFiles keep a stored iteration whole across
// files). A stream that was never opened receives nothing.
#ifndef MORVEX_CORE_IN_OUTPUT_H
#define MORVEX_CORE_IN_OUTPUT_H

#include <fstream>
#include <istream>
#include <string>

namespace In_Output {

// dir + name, where name is one of the fixed sample-file names ("/b.sim", ...).
// An empty directory is refused: it would put the files at the file-system root.
std::string samplePath(const std::string& dir, const char* name);

// flag 'n': new file (an existing one is never touched), 'o': truncate,
// 'a': append. Errors carry flag 99.
void openFile(std::ofstream& file, const std::string& path, const char& flag);

// Opens path for reading and skips its first `skip` rows (none when skip <= 0).
void open_File_toRead(std::ifstream& file, const std::string& path,
                      const int& skip);

// Reading helpers of the row readers. A stream that can no longer be read
// counts as being at its end. A value is looked for in the current row only:
// a row that ends early (rowEnd) must not take its values from the next one.
// A row that ends early at the end of the file counts as the end.
enum class Read { ok, end, rowEnd, malformed };
bool skipRow(std::istream& file);     // false unless a whole row, line feed included, was passed
void discardRow(std::istream& file);  // up to and including the next line feed
bool atEnd(std::istream& file);
Read readValue(std::istream& file, double& v);  // blanks, tabs, CR may precede the value
Read readValue(std::istream& file, int& v);

// Number format of the rows. Values are followed by three blanks each.
void appendValue(std::string& row, double v, int prec, int width);
void appendValue(std::string& row, int v, int prec, int width);

// Terminates `row` with a line feed, writes it in one piece and flushes.
void writeRow(std::ofstream& file, std::string& row);

template <typename T>
void appendValues(std::string& row, const T* a, int n, int prec, int width) {
  for (int i = 0; i < n; i++) appendValue(row, a[i], prec, width);
}

// The n diagonal elements of a packed lower triangle of order n.
template <typename T>
void appendDiagLT(std::string& row, const T* aLT, int n, int prec, int width) {
  for (int j = 0, diag = 0; j < n; diag += n - j, j++)
    appendValue(row, aLT[diag], prec, width);
}

// Clears `row` and makes room for n values of ordinary size; its storage only
// ever grows, so a caller that keeps one buffer for all its rows allocates
// only for a row longer than any before.
void startRow(std::string& row, int n, int prec, int width);

// The row writers. The forms with a `row` argument format into that buffer;
// the others into one of their own.
template <typename T>
void writeToFile_1(const T* a, const int& n, std::ofstream& file, const int& prec,
                   const int& width, std::string& row) {
  startRow(row, n, prec, width);
  appendValues(row, a, n, prec, width);
  writeRow(file, row);
}

template <typename T>
void writeToFile2_1(const T* a, const int& na, const T* b, const int& nb, std::ofstream& file,
                    const int& prec, const int& width, std::string& row) {
  startRow(row, na + nb, prec, width);
  appendValues(row, a, na, prec, width);
  appendValues(row, b, nb, prec, width);
  writeRow(file, row);
}

template <typename T>
void writeToFile2_1_diag(const T* a, const int& na, const T* b, const int& nb,
                         std::ofstream& file, const int& prec, const int& width,
                         std::string& row) {
  startRow(row, na + nb, prec, width);
  appendDiagLT(row, a, na, prec, width);
  appendDiagLT(row, b, nb, prec, width);
  writeRow(file, row);
}

template <typename T>
void writeToFile_1(const T* a, const int& n, std::ofstream& file, const int& prec,
                   const int& width) {
  std::string row;
  writeToFile_1(a, n, file, prec, width, row);
}

template <typename T>
void writeToFile2_1(const T* a, const int& na, const T* b, const int& nb, std::ofstream& file,
                    const int& prec, const int& width) {
  std::string row;
  writeToFile2_1(a, na, b, nb, file, prec, width, row);
}

template <typename T>
void writeToFile2_1_diag(const T* a, const int& na, const T* b, const int& nb,
                         std::ofstream& file, const int& prec, const int& width) {
  std::string row;
  writeToFile2_1_diag(a, na, b, nb, file, prec, width, row);
}

}  // namespace In_Output

#endif
