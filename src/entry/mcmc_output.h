// What the two MCMC drivers (mcmc_cumlogit, mcmc_poisson) share around their
// sweeps: the run settings taken from nsimul, store, writeAll and prec, the
// table of sample files and the streams of a run, the loop of stored
// iterations with its progress counter, the rows of normal random effects,
// their running summary (BSummary) and the random-effect state handed back at
// the end. Which rows a driver writes,
// and in which order, stays with the driver.
#ifndef MORVEX_ENTRY_MCMC_OUTPUT_H
#define MORVEX_ENTRY_MCMC_OUTPUT_H

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/In_Output.h"
#include "core/MatrixRect.h"
#include "core/hostGuard.h"

namespace mcmc_output {

struct RunSettings {
  int niter;        // stored iterations of the run
  int nthin;        // sweeps per stored iteration
  int nwrite;       // period of the progress counter and the checkpoints
  int storeFitted;  // store[0]: rows of the fitted values (probabilities, expected counts)
  int storeB;       // store[1]: a row of b at every stored iteration, not only at checkpoints
  int writeAll;     // every iteration stored, not only the checkpoints
  int prec;         // digits of the numbers in the sample files
  int bSummaryFrom;  // first iteration of the random-effect summary (BSummary); 0: none
};

// The positional arrays, and bSummaryFrom as setBSummaryFrom() left it.
RunSettings runSettings(const int* nsimul, const int* store, const int* writeAll,
                        const int* prec);

// The first iteration the driver runs that follow summarise in
// "b_summary.sim" (0: none). R sets it around each driver call, as it sets the
// deadline: the drivers' positional arrays have no free slot.
void setBSummaryFrom(int from);

// niter >= 0, nwrite >= 1 (the progress printer divides by it), prec in
// 1..17, and an iteration counter iter >= 0 that stays an int after the run;
// errors are reported in the driver's module.
void checkRunSettings(const RunSettings& r, int iter, const char* module);

// The random-effect codes both drivers share: REdist 0, 1 or 2, and with
// random-effect coefficients the prior codes of their
// mean (0..1) and inverse variance (0..3; 3 not with normal random effects).
void checkREdist(int REdist, const char* module);
void checkREPriorCodes(int REdist, int nRandom, const int* mean_ivarPrior, const char* module);

// Sample files of the drivers, in the order of their paths. fFitted holds the
// model's fitted values: "/probability.sim" or "/expectcount.sim".
enum SimFile {
  fIteration, fLoglik, fBetaF, fBetaR, fVarR, fAccept, fFitted, fB,
  fLogweight, fWeight, fKnotInd, fAlloc, fLambda, fGmoment, fBetaRadj, fVarRadj,
  nSimFiles
};

const int kFieldWidth = 1;  // of the numbers in the sample files

// The streams of one run, all closed until opened; they close when the object
// goes. Rows are written with the run's precision, all through one row buffer
// of the object, so storing a row allocates only when it is longer than any
// before.
//
// The rows of one stored iteration go to several files and are kept all or
// none: storeIteration() remembers every file's length after the last complete
// iteration, and when anything fails before the iteration's rows are all
// written (a write the disk refuses, any other error) it closes the streams,
// cuts every file back to that length and lets the error go on. Every file
// then holds the same number of complete rows, and a continuation from the
// caller's state lines up. Files that are not regular files (a device, a pipe)
// are never cut.
class SampleFiles {
 public:
  // groups: 1 + the further random-effect terms; group g >= 1 holds the files
  // of a term, named with the suffix "_<g + 1>" before ".sim" (b_2.sim, ...).
  SampleFiles(const std::string& dir, const char* fittedName, int prec, int groups = 1);
  SampleFiles(const SampleFiles&) = delete;
  SampleFiles& operator=(const SampleFiles&) = delete;

  // dir + the file's name, opened for appending (errors carry flag 99).
  void open(SimFile f, int group = 0);
  // The files of a run without G-spline random effects, in this order:
  // iteration and loglik, betaF when there are fixed coefficients; with
  // random-effect coefficients betaR (when hierCenter), varR and b; the
  // fitted values when they are stored.
  void openRun(bool fixed, bool random, bool hierCenter, bool fitted);
  // The files of the term of group g: betaR (when hierCenter), varR and b.
  void openTerm(int group, bool hierCenter);

  // Runs rows(), which writes the rows of one stored iteration.
  template <class Rows>
  void storeIteration(Rows&& rows) {
    try {
      rows();
    } catch (...) {
      cutBack();
      throw;
    }
    commit();
  }

  template <typename T>
  void write(SimFile f, const T* a, int n, int group = 0) {
    const int k = slot(f, group);
    if (!_file[k].is_open()) return;
    In_Output::writeToFile_1(a, n, _file[k], _prec, kFieldWidth, _row);
    _pending[k] += static_cast<long long>(_row.size());
  }
  template <typename T>
  void write2(SimFile f, const T* a, int na, const T* b, int nb, int group = 0) {
    const int k = slot(f, group);
    if (!_file[k].is_open()) return;
    In_Output::writeToFile2_1(a, na, b, nb, _file[k], _prec, kFieldWidth, _row);
    _pending[k] += static_cast<long long>(_row.size());
  }

  // Rows that a writer of their own puts straight into the streams (the
  // G-spline objects' log-weight rows): every open file's growth during fn(),
  // by its stream position, counts as written.
  template <class Fn>
  void writeDirect(Fn fn) {
    std::vector<std::streamoff> before(_file.size());
    for (size_t f = 0; f < _file.size(); f++)
      before[f] = _file[f].is_open() ? static_cast<std::streamoff>(_file[f].tellp()) : 0;
    fn();
    for (size_t f = 0; f < _file.size(); f++)
      if (_file[f].is_open() && before[f] >= 0)
        _pending[f] += static_cast<long long>(_file[f].tellp()) - before[f];
  }
  std::ofstream& stream(SimFile f) { return _file[f]; }
  int prec() const { return _prec; }

 private:
  static int slot(SimFile f, int group) { return group * nSimFiles + f; }
  void commit();
  void cutBack() noexcept;

  const std::string _dir;
  const char* const _fittedName;
  const int _prec;
  std::vector<std::ofstream> _file;
  std::vector<std::string> _path;
  std::vector<long long> _committed;  // length after the last complete iteration; -1: never cut
  std::vector<long long> _pending;    // bytes written since
  std::string _row;
};

// Running posterior means and standard deviations of every cluster's random
// effects over the stored iterations from `from` on, in dir's
// "b_summary.sim": a header row
//   # morvex b_summary from=F through=T draws=D clusters=N effects=d
// (T: the chain's last iteration when it was written; D: the iterations
// summarised), then, when D > 0, one row per cluster: the d means, then the
// d standard deviations (divisor D - 1; 0 for one draw), in "b.sim" order.
//
// The state is the file's numbers themselves, doubles written with 17 digits
// after the point, which read back exactly: a chain continued from the
// file summarises as one run (k + k iterations give the file of 2k). The
// means are Welford's; each SD update goes through the sum of squared
// deviations from the mean, free of the cancellation of sums of squares.
// The file is replaced whole (a temporary, then a rename), so it always holds
// a complete summary; the one it replaces stays as "b_summary.sim.prev".
class BSummary {
 public:
  // Takes dir's file when there is one: it must be of this from, N and d and
  // written at iteration iter, the chain's counter; without a file the chain
  // must not have passed `from` yet.
  BSummary(const std::string& dir, int from, int N, int d, int iter, const char* module);
  void add(int iter, const double* b);
  void write(int through) const;

 private:
  void read(std::ifstream& in, int iter, const char* module);

  std::string _path;
  int _from, _N, _d;
  int _draws = 0;
  std::vector<double> _mean, _sd;  // d x N
};

// Prints the iteration number in place (backspacing over the last one) when
// iter is a multiple of nwrite or the last iteration, and then sets *flag.
void printProgress(int* flag, int* backs, const int* iter, const int* nwrite,
                   const int* lastIter);

// How a driver run ended before its last iteration, and the *err it gives
// then. The state is handed back as after a completed run, the counter one past
// the last completed iteration.
//  - After a completed iteration (90: the user interrupted, 92: the deadline
//    passed), the state is that of the iteration: the chain goes on as if the
//    run had been shorter.
//  - Within an iteration (91, 93), when its remaining sweeps would have taken
//    more than kFinishSeconds: the state is the one after the sweeps done, a
//    valid state of the chain (every sweep leaves one), which the next call
//    takes as the state of the last completed iteration. The chain goes on
//    from it with the right distribution, but it is no longer the chain an
//    uninterrupted run draws. (Going back to the state of the last completed
//    iteration would need a copy of every part of the chain and of R's
//    random-number state at every iteration.)
struct Ending {
  Host::Stop why = Host::Stop::none;
  bool withinIteration = false;
  explicit operator bool() const { return why != Host::Stop::none; }
};
const int kInterrupted = 90;
const int kInterruptedInIteration = 91;
const int kDeadline = 92;
const int kDeadlineInIteration = 93;
int endingFlag(const Ending& e);  // 0 for a run that did all its iterations

// A stop asked for within an iteration waits for its end when the remaining
// sweeps are projected to take at most this long.
const double kFinishSeconds = 0.5;

// The nthin sweeps of one iteration, asking after each but the last whether
// the run must stop (Host::stopDue). Returns the stop that ended the
// iteration early, or none: all its sweeps were done, either without a stop
// asked for or because the rest was projected to take at most kFinishSeconds
// (the stop is then still due after the iteration).
template <class Sweep>
Host::Stop sweepIteration(int nthin, Sweep& sweep) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point start = nthin > 1 ? Clock::now() : Clock::time_point();
  for (int t = 1; t <= nthin; t++) {
    sweep();
    if (t == nthin) break;
    const Host::Stop stop = Host::stopDue();
    if (stop == Host::Stop::none) continue;
    const double spent = std::chrono::duration<double>(Clock::now() - start).count();
    if (spent / t * (nthin - t) > kFinishSeconds) return stop;
    for (; t < nthin; t++) sweep();
    break;
  }
  return Host::Stop::none;
}

// Iterations iter+1 .. iter+niter after "Iteration ": each is nthin calls of
// sweep() (sweepIteration), the progress counter, and store(iteration,
// checkpoint), which writes the iteration's rows to files, when every
// iteration is stored or at a checkpoint. A user interrupt or the deadline
// ends the loop after a completed iteration or within one (*ending says which;
// no row is added for an iteration the loop ends within, nor for the last one
// done). Returns the counter the caller gets back, one past the last
// iteration completed.
template <class Sweep, class Store>
int iterate(const RunSettings& r, int iter, SampleFiles& files, Sweep sweep, Store store,
            Ending* ending) {
  int backs = 0, checkpoint = 0;
  const int lastIter = iter + r.niter;
  Host::resetInterrupt();
  *ending = Ending();
  if (Host::progressOn()) Host::print("Iteration ");
  int it = iter + 1;
  for (; it <= lastIter; it++) {
    ending->why = sweepIteration(r.nthin, sweep);
    if (*ending) {
      ending->withinIteration = true;
      return it;
    }
    printProgress(&checkpoint, &backs, &it, &r.nwrite, &lastIter);
    if (r.writeAll || checkpoint) {
      files.storeIteration([&] { store(it, checkpoint); });
      checkpoint = 0;
    }
    ending->why = Host::stopDue();
    if (*ending) return it + 1;
  }
  return it;
}

// The rows every stored iteration begins with: iteration, loglik, and betaF
// with the nFixed coefficients when there are any.
void writeFirstRows(SampleFiles& f, int iter, double ll, const MatrixRect<double>& ThetaF,
                    int nFixed);

// The rows of normal random effects (RandomCL, RandomPoiss): betaR with the
// means when hierCenter; varR with the variance, recomputed from the current
// Cholesky factor, then the inverse variance; b with all random effects when
// withB.
template <class RE>
void writeNormalRE(SampleFiles& f, RE& R, bool hierCenter, bool withB, int group = 0) {
  if (hierCenter) f.write(fBetaR, R._REMean.aP(), R._nTheta, group);
  R.invert_REInvVarFromL();
  f.write2(fVarR, R._REVar.aP(), R._REVar.length(), R._REInvVar.aP(), R._REInvVar.length(),
           group);
  if (withB) f.write(fB, R._Theta.aP(), R._Theta.length(), group);
}

// The random-effect state handed back after a completed run: the random
// effects into ThetaRE; into REMeanInvVar their mean (when hierCenter) and,
// after the nTheta means, their packed inverse variance.
template <class RE>
void returnRandomEffects(const RE& R, bool hierCenter, double* ThetaRE, double* REMeanInvVar) {
  static const int columnMajor = 0;
  R._Theta.mat2array(ThetaRE, columnMajor);
  if (hierCenter) R._REMean.mat2array(REMeanInvVar, columnMajor);
  R._REInvVar.mat2array(REMeanInvVar + R._nTheta, columnMajor);
}

}  // namespace mcmc_output

#endif
