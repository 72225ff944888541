# Runs of the MCMC drivers from R: a chain proceeds in chunks of .C calls
# (a continuation is byte-identical, so chunks equal one long call); between
# chunks R shows progress, honours interrupts and writes the run record and
# the chain state, so that an interrupted run can be resumed and a directory
# never mixes two chains.

# The sample files the drivers write (the G-spline ones included), and the
# run record and chain state written next to them. A new chain refuses a
# directory holding any of these; overwrite = TRUE removes exactly these.
sim_stems <- c("iteration", "loglik", "betaF", "betaR", "varR", "accept", "probability",
               "expectcount", "b", "logweight", "weight", "knotInd", "alloc", "lambda",
               "gmoment", "betaRadj", "varRadj", "b_summary")
# The random-effect summary (b_summary_from) is rewritten whole, never
# appended to, so it is not among a record's files and their sizes.
b_summary_file <- "b_summary.sim"
record_file <- "morvex-run.rds"
state_file <- "morvex-state.rds"
run_file_names <- function() {
  c(paste0(sim_stems, ".sim"), record_file, state_file, fit_file,
    paste0(c(record_file, state_file, fit_file, b_summary_file), ".tmp"),
    paste0(b_summary_file, ".prev"))
}

# The data arguments of each model's wrapper: resume() evaluates them again
# from the recorded call; everything else is kept in the record.
run_models <- list(
  cumlogit = list(entry = "mcmc_cumlogit",
                  data = c("y", "C", "ni", "cluster", "X", "V", "XRE", "VRE", "terms")),
  poisson = list(entry = "mcmc_poisson",
                 data = c("y", "offset", "ni", "cluster", "X", "XRE", "terms")))

record_format <- 1L

# Library files present in dir (broken links included).
run_files_in <- function(dir) {
  found <- list.files(dir, all.files = TRUE, no.. = TRUE)
  c(intersect(run_file_names(), found), grep(term_file_pattern, found, value = TRUE))
}
# The files of further random-effect terms: betaR_2.sim, varR_2.sim, b_2.sim, ...
term_file_pattern <- "^(betaR|varR|b)_[0-9]+\\.sim$"

# md5 of the serialized value: equal values give equal fingerprints (format 2
# writes compact sequences out, so 1:3 and c(1L, 2L, 3L) agree). The digest
# is taken while R serialises, with no file: the values are those of the md5
# of a file holding serialize(x, con, xdr = TRUE, version = 2L), as stored
# run records have them.
fingerprint <- function(x) .Call(C_morvex_fingerprint, x)

fingerprints <- function(values) vapply(values, fingerprint, "")

# An identifier of a chain that draws no random number (the chain's stream
# must stay that of one uninterrupted run).
new_chain_id <- function(dir) {
  fingerprint(paste(format(Sys.time(), "%Y-%m-%d %H:%M:%OS6"), Sys.getpid(), dir,
                    proc.time()[["elapsed"]], basename(tempfile())))
}

# ---- records of the call, for resume() ----

runs_env <- new.env(parent = emptyenv())

unrecorded <- function() structure(list(), class = "morvex_unrecorded")

# The expressions of the data arguments of the wrapper's call, to be evaluated
# again by resume(). A value too large to keep (a call made by do.call with the
# data itself) is marked: resume() then needs it given again. A call made by
# resume() passes on the expressions it evaluated.
recorded_data_call <- function(call, model) {
  handed <- runs_env$exprs
  if (!is.null(handed)) {
    runs_env$exprs <- NULL
    return(handed)
  }
  args <- as.list(call)[-1L]
  args <- args[names(args) %in% run_models[[model]]$data]
  lapply(args, function(e) {
    keep <- is.null(e) || (is.language(e) || is.atomic(e)) && utils::object.size(e) < 1e4
    if (keep) e else unrecorded()
  })
}

# ---- run record and chain state ----

read_run_record <- function(dir) {
  path <- file.path(dir, record_file)
  if (!file.exists(path))
    stop(sprintf("'%s' holds no run record (%s)", dir, record_file), call. = FALSE)
  rec <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!is.list(rec) || !identical(rec$format, record_format) || is.null(rec$chain))
    stop(sprintf("'%s' in '%s' is not a run record this version can read", record_file, dir),
         call. = FALSE)
  rec
}

#' Chain state saved in an output directory
#'
#' Every chunk of a run of \code{\link{mcmc_cumlogit}} or
#' \code{\link{mcmc_poisson}} ends by saving the state of the chain next to
#' its sample files ("morvex-state.rds"), so that an interrupted or failed run
#' can be continued.
#'
#' @param dir an output directory of a run.
#' @return The result object of the last completed chunk (class
#'   \code{"morvex_mcmc"}, as the wrapper returns it: last values of the
#'   coefficients, random effects and their moments, \code{iter}), with one
#'   more element \code{random_seed}: the value of \code{.Random.seed} after
#'   that chunk. Passed as \code{init} to the wrapper (with the data, priors
#'   and settings of the run) it continues the chain with the session's
#'   random-number stream; \code{\link{resume}} also restores
#'   \code{random_seed}, so the files become those of one uninterrupted run.
#' @seealso \code{\link{resume}}
#' @export
read_state <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !dir.exists(dir))
    arg_fail("dir", "must be an existing directory")
  path <- file.path(dir, state_file)
  if (!file.exists(path))
    stop(sprintf("'%s' holds no chain state (%s)", dir, state_file), call. = FALSE)
  st <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!inherits(st, "morvex_mcmc") || is.null(st$chain))
    stop(sprintf("'%s' in '%s' is not a chain state this version can read", state_file, dir),
         call. = FALSE)
  st
}

# The message of the first warning or error of expr (a write the disk
# refuses shows only as a warning when the connection is closed), or NULL.
failure_of <- function(expr) {
  why <- NULL
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (is.null(why)) why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) if (is.null(why)) why <<- conditionMessage(e))
  why
}

# Writes the bytes to path: an error unless every one was written, the file
# closed without complaint, and it reads back as written.
write_file_checked <- function(bytes, path) {
  con <- NULL
  why <- failure_of(con <- file(path, "wb", raw = TRUE))
  if (is.null(why)) why <- c(failure_of(writeBin(bytes, con)), failure_of(close(con)))[1L]
  if (is.null(why) && !identical(file.size(path), as.double(length(bytes))))
    why <- sprintf("%.0f of its %.0f bytes were written", file.size(path), as.double(length(bytes)))
  if (is.null(why) && !identical(readBin(path, "raw", length(bytes) + 1), bytes))
    why <- "it does not read back as written"
  if (!is.null(why)) stop(sprintf("'%s' could not be written: %s", path, why), call. = FALSE)
  invisible(path)
}

# Writes each content (raw bytes) next to its target and renames them only
# once all are written: every target is the old or the new file, never a
# part, and when one cannot be written none changes.
write_files_atomic <- function(contents, paths) {
  tmps <- paste0(paths, ".tmp")
  done <- FALSE
  on.exit(if (!done) unlink(tmps))
  for (i in seq_along(paths)) write_file_checked(contents[[i]], tmps[i])
  for (i in seq_along(paths))
    if (!file.rename(tmps[i], paths[i])) stop(sprintf("could not write '%s'", paths[i]), call. = FALSE)
  done <- TRUE
  invisible(paths)
}

# The number in the last row of "iteration.sim" (0 for an empty file, NA for a
# file whose last row is incomplete or not a number).
last_iteration_row <- function(path) {
  size <- file.size(path)
  if (is.na(size) || size == 0) return(0L)
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, max(0, size - 256))
  tail <- rawToChar(readBin(con, "raw", 256L))
  if (!endsWith(tail, "\n")) return(NA_integer_)
  rows <- strsplit(tail, "\n", fixed = TRUE)[[1L]]
  suppressWarnings(as.integer(trimws(rows[length(rows)])))
}

# Record and state after a completed chunk (or the set-up call), kept in
# `committed` too. Interrupts wait until all three are in place.
commit_run <- function(committed, plan, result, chain, target) suspendInterrupts({
  paths <- file.path(plan$dir, plan$files)
  rec <- list(
    format = record_format, package = as.character(utils::packageVersion("morvex")),
    model = plan$model, chain = chain, sizes = plan$sizes, files = plan$files,
    iter = result$iter, last_row = last_iteration_row(file.path(plan$dir, "iteration.sim")),
    target = target, bytes = stats::setNames(file.size(paths), plan$files),
    fingerprints = plan$fingerprints, settings = plan$settings, columns = plan$columns,
    call = plan$call, args = plan$args, written = Sys.time())
  state <- result
  state$random_seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  check_lock_held(plan$dir)
  # as saveRDS(compress = FALSE) writes them
  rds <- lapply(list(state, rec), serialize, connection = NULL, xdr = TRUE)
  tryCatch(write_files_atomic(rds, file.path(plan$dir, c(state_file, record_file))),
           error = function(e) stop_unsaved(plan$dir, state, conditionMessage(e)))
  committed$record <- rec
  committed$result <- result
  invisible(rec)
})

# The chain state could not be saved (a full disk, say): the files go back to
# the record saved before, and the error carries the state, which continues
# the chain as init.
stop_unsaved <- function(dir, state, why) {
  saved <- tryCatch(read_run_record(dir), error = function(e) NULL)
  ours <- identical(saved$chain, state$chain)
  if (ours) restore_recorded_sizes(dir, saved)
  kept <- if (ours) sprintf(paste(
    "the sample files, the chain state and the run record there are still those of iteration %d,",
    "and resume(\"%s\") continues from there once there is space again."), saved$iter, dir)
    else "no state of this chain is saved there."
  stop(structure(class = c("morvex_unsaved_state", "error", "condition"), list(
    message = sprintf(paste(
      "the chain state of iteration %d could not be saved in '%s' (%s; is the disk full?): %s",
      "The state of iteration %d is kept in this error: st <- tryCatch(<the call>,",
      "morvex_unsaved_state = function(e) e$state) gets it, and .Random.seed <- st$random_seed",
      "with init = st continues the chain (in another directory, say)"),
      state$iter, dir, why, kept, state$iter),
    call = NULL, state = state, dir = dir)))
}

# Cuts files that grew after the record back to their recorded sizes (rows of
# a chunk whose state was never saved), under the directory's lock.
restore_recorded_sizes <- function(dir, rec, wait = 0) suspendInterrupts({
  on.exit(unlock_run_dir(dir))
  lock_run_dir(dir, wait)
  for (f in names(rec$bytes)) {
    path <- file.path(dir, f)
    size <- file.size(path)
    if (!is.na(size) && size > rec$bytes[[f]]) {
      con <- file(path, "r+b")
      seek(con, rec$bytes[[f]], rw = "write")
      truncate(con)
      close(con)
    }
  }
  restore_b_summary(dir, rec$iter)
})

# The random-effect summary back at the recorded iteration: the one it
# replaced, when it got ahead of the record.
restore_b_summary <- function(dir, iter) {
  path <- file.path(dir, b_summary_file)
  prev <- paste0(path, ".prev")
  through <- function(p) tryCatch(read_b_summary_header(p)[["through"]], error = function(e) NA)
  if (!file.exists(path) || !file.exists(prev) || !isTRUE(through(path) > iter) ||
      !isTRUE(through(prev) == iter)) return(invisible(FALSE))
  invisible(file.rename(prev, path))
}

# ---- the directory of a run ----

list_names <- function(x) paste(sQuote(x, FALSE), collapse = ", ")

# A path given as an output directory must not name a file, or lie under one:
# dir.create() would only say that it could not create it.
check_dir_path <- function(path, arg = "dir") {
  p <- path
  while (!file.exists(p) && dirname(p) != p) p <- dirname(p)
  if (file.exists(p) && !dir.exists(p))
    arg_fail(arg, sprintf("'%s' is a file, not a directory%s: give a directory", p,
                          if (p == path) "" else sprintf(" (in the path '%s')", path)))
  invisible(path)
}

# ---- the lock of a run's directory ----

# A run holds its directory from its first check to its last write: a lock
# directory, made atomically by dir.create(), with a file naming the host,
# process and start time of its holder. A lock whose process is gone (same
# host) is stale and taken over; another host's lock cannot be checked and is
# honoured. The locks this process holds are counted (resume() holds the lock
# its run takes again) and released by their outermost holder.
lock_name <- "morvex-lock"
lock_fields <- c("host", "pid", "since", "token")

runs_env$locks <- list()

# Differs between processes forked from one parent (tempfile() names follow
# the C library's generator, which they share), and draws nothing from R's.
unique_token <- function() {
  paste(Sys.getpid(), sprintf("%.6f", as.double(Sys.time())), basename(tempfile("")), sep = "-")
}

lock_key <- function(dir) normalizePath(dir, mustWork = FALSE)

this_host <- function() Sys.info()[["nodename"]]

# The holder's fields, or NULL while the lock has none (being made, or left
# by a run that died making it).
read_lock <- function(path) {
  f <- file.path(path, "owner")
  x <- tryCatch(read.dcf(f, fields = lock_fields), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(x) || nrow(x) != 1L || anyNA(x)) return(NULL)
  h <- as.list(x[1L, ])
  h$pid <- suppressWarnings(as.integer(h$pid))
  if (is.na(h$pid)) NULL else h
}

# Whether a process of this host runs (tools::pskill() with signal 0 asks
# only on Unix; Windows has no such signal).
pid_alive <- function(pid) {
  if (.Platform$OS.type == "windows") {
    out <- tryCatch(system2("tasklist", c("/NH", "/FI", shQuote(sprintf("PID eq %d", pid))),
                            stdout = TRUE, stderr = FALSE), error = function(e) NULL)
    return(is.null(out) || any(grepl(sprintf("\\b%d\\b", pid), out)))
  }
  stat <- file.path("/proc", pid, "stat")
  if (file.exists(stat)) {
    # A killed process whose parent has not reaped it yet (a zombie) still
    # answers signal 0, but runs no more.
    line <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
    state <- substr(sub("^.*\\) ", "", line), 1L, 1L)
    return(!state %in% c("Z", "X"))
  }
  isTRUE(tools::pskill(pid, 0L))
}

# "free", "mine" (a lock of this process), "stale", "live" or "foreign"
# (another host's), with the holder.
lock_status <- function(dir) {
  path <- file.path(dir, lock_name)
  if (!dir.exists(path)) return(list(status = "free"))
  h <- read_lock(path)
  if (is.null(h)) {
    # A run writes its name just after making the lock.
    age <- as.double(Sys.time()) - as.double(file.mtime(path))
    return(list(status = if (is.na(age) || age > 10) "stale" else "live", holder = h))
  }
  status <- if (!identical(h$host, this_host())) "foreign" else if (h$pid == Sys.getpid()) "mine"
            else if (pid_alive(h$pid)) "live" else "stale"
  list(status = status, holder = h)
}

holder_text <- function(h) {
  if (is.null(h)) return("a run that is starting")
  sprintf("process %d on host %s since %s", h$pid, h$host, h$since)
}

# The error for a directory another run holds.
stop_locked <- function(dir, st) {
  dir <- normalizePath(dir)
  path <- file.path(dir, lock_name)
  dead <- if (st$status == "foreign")
    "The lock cannot be checked from this host: if that run has ended without removing it (its R session crashed),"
    else "If that process is not a morvex run (its run ended and the id went to another program),"
  stop(sprintf(paste(
    "'%s' is in use by another run (%s): two runs in one directory would mix their rows. Use",
    "another directory, or wait for that run to end. %s remove the lock with unlink(\"%s\",",
    "recursive = TRUE)"), dir, holder_text(st$holder), dead, path), call. = FALSE)
}

# Takes the lock of dir for this process (again, when it holds it already).
lock_run_dir <- function(dir, wait = 0) suspendInterrupts({
  key <- lock_key(dir)
  held <- runs_env$locks[[key]]
  # A forked worker inherits the count of its parent, whose lock it is not.
  if (!is.null(held) && held$pid == Sys.getpid()) {
    held$depth <- held$depth + 1L
    runs_env$locks[[key]] <- held
    return(invisible(key))
  }
  path <- file.path(dir, lock_name)
  # `wait`: seconds a live holder is given to end (a worker just killed can
  # take a moment to leave the process table).
  deadline <- proc.time()[["elapsed"]] + wait
  attempt <- 0L
  while (attempt < 5L) {
    attempt <- attempt + 1L
    if (dir.create(path, showWarnings = FALSE) || lock_status(dir)$status == "mine") {
      me <- list(host = this_host(), pid = Sys.getpid(),
                 since = format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"), token = unique_token())
      text <- paste0(lock_fields, ": ", unlist(me[lock_fields]), "\n", collapse = "")
      tryCatch(write_files_atomic(list(charToRaw(text)), file.path(path, "owner")), error = function(e) {
        unlink(path, recursive = TRUE)
        stop(sprintf("could not lock '%s' for the run: %s", dir, conditionMessage(e)), call. = FALSE)
      })
      runs_env$locks[[key]] <- list(pid = Sys.getpid(), token = me$token, depth = 1L)
      return(invisible(key))
    }
    if (!dir.exists(path)) stop(sprintf("could not lock '%s' for the run: '%s' could not be created",
                                        dir, path), call. = FALSE)
    st <- lock_status(dir)
    if (st$status %in% c("live", "foreign")) {
      waiting <- st$status == "live" && proc.time()[["elapsed"]] < deadline
      if (is.null(st$holder) && attempt < 5 || waiting) {
        if (waiting) attempt <- attempt - 1L
        Sys.sleep(0.1)
        next
      }
      stop_locked(dir, st)
    }
    if (st$status == "stale") take_stale_lock(dir, st$holder)
  }
  stop(sprintf("could not lock '%s' for the run: other runs keep taking it", dir), call. = FALSE)
})

# Moves a stale lock aside, and back when it turns out to be another run's
# that took it over meanwhile.
take_stale_lock <- function(dir, holder) {
  path <- file.path(dir, lock_name)
  aside <- paste0(path, "-stale-", unique_token())
  if (!file.rename(path, aside)) return(invisible(FALSE))
  if (!identical(read_lock(aside), holder)) {
    file.rename(aside, path)
    return(invisible(FALSE))
  }
  unlink(aside, recursive = TRUE)
  message(sprintf("'%s': the lock left by %s, which no longer runs, is taken over", dir,
                  if (is.null(holder)) "a run that ended while taking it" else holder_text(holder)))
  invisible(TRUE)
}

# Releases one hold of this process on dir's lock; the last removes it.
unlock_run_dir <- function(dir, wait = 0) suspendInterrupts({
  key <- lock_key(dir)
  held <- runs_env$locks[[key]]
  if (is.null(held) || held$pid != Sys.getpid()) return(invisible(NULL))
  if (held$depth > 1L) {
    held$depth <- held$depth - 1L
    runs_env$locks[[key]] <- held
    return(invisible(NULL))
  }
  runs_env$locks[[key]] <- NULL
  path <- file.path(dir, lock_name)
  if (identical(read_lock(path)$token, held$token)) unlink(path, recursive = TRUE)
  invisible(NULL)
})

# Before each write of the record: the lock must still be this run's (it was
# not removed by hand, nor taken over as stale).
check_lock_held <- function(dir) {
  held <- runs_env$locks[[lock_key(dir)]]
  h <- read_lock(file.path(dir, lock_name))
  if (is.null(held) || !identical(h$token, held$token))
    stop(sprintf(paste(
      "the lock of '%s' is no longer this run's (%s): the run stops rather than mix its rows",
      "with another's"), dir, if (is.null(h)) "it was removed" else paste("now held by", holder_text(h))),
      call. = FALSE)
}

# Refuses a directory that another live run holds (before a fit starts).
check_not_locked <- function(dir) {
  st <- lock_status(dir)
  if (st$status %in% c("live", "foreign")) stop_locked(dir, st)
  invisible(dir)
}

# Removes the library's files from dir, under its lock.
remove_run_files <- function(dir) {
  on.exit(unlock_run_dir(dir))
  lock_run_dir(dir)
  unlink(file.path(dir, run_files_in(dir)))
  left <- run_files_in(dir)
  if (length(left)) stop(sprintf("could not remove %s from '%s'", list_names(left), dir), call. = FALSE)
  invisible(dir)
}

# Makes dir ready for the run: a new chain needs a directory without library
# files (or overwrite = TRUE, which removes exactly those); a continuation
# appends only to the files its own chain wrote, up to its iteration, with the
# same model, data, priors and row settings.
prepare_run_dir <- function(plan, prev, overwrite, chain) {
  dir <- plan$dir
  present <- run_files_in(dir)
  if (overwrite && length(present)) {
    remove_run_files(dir)
    return(invisible(NULL))
  }
  if (is.null(prev)) {
    if (length(present))
      stop(sprintf(paste(
        "'dir' (%s) already holds files of a run: %s. A new chain does not mix its rows with",
        "them: use another directory, continue that chain (init = its result, or resume(dir)),",
        "or set overwrite = TRUE to remove them"), dir, list_names(present)), call. = FALSE)
    return(invisible(NULL))
  }
  sims <- setdiff(present[endsWith(present, ".sim")], b_summary_file)
  # A continuation may start a new set of files (after a burn-in, say): stale
  # records of files no longer there are replaced.
  if (!length(sims)) {
    unlink(file.path(dir, present))
    return(invisible(NULL))
  }
  if (!(record_file %in% present))
    stop(sprintf(paste(
      "'dir' (%s) holds sample files (%s) but no run record, so it cannot be checked that they",
      "belong to this chain: use another directory or set overwrite = TRUE"), dir,
      list_names(sims)), call. = FALSE)
  rec <- read_run_record(dir)
  why <- continuation_problems(plan, prev, chain, rec, sims)
  if (length(why))
    stop(sprintf(paste(
      "'dir' (%s) holds sample files that this call cannot continue: %s. Use another",
      "directory (the chain can continue there from init), or set overwrite = TRUE"),
      dir, paste(why, collapse = "; ")), call. = FALSE)
  invisible(rec)
}

continuation_problems <- function(plan, prev, chain, rec, sims) {
  if (!identical(rec$chain, chain))
    return("they were written by another chain than the one given as init")
  why <- character(0)
  if (!identical(rec$model, plan$model))
    why <- c(why, sprintf("they hold a %s model, this call fits a %s model", rec$model, plan$model))
  differ <- names(plan$fingerprints)[!mapply(identical, plan$fingerprints[names(plan$fingerprints)],
                                             rec$fingerprints[names(plan$fingerprints)])]
  if (length(differ))
    why <- c(why, sprintf("they were written with different %s", paste(differ, collapse = ", ")))
  # both ways: a setting recorded only when on must not be dropped silently
  shown <- function(x) if (is.null(x)) "(unset)" else format(x)
  for (s in union(names(plan$settings), names(rec$settings)))
    if (!identical(plan$settings[[s]], rec$settings[[s]]))
      why <- c(why, sprintf("they were written with %s = %s, this call has %s", s,
                            shown(rec$settings[[s]]), shown(plan$settings[[s]])))
  if (!setequal(plan$files, rec$files))
    why <- c(why, sprintf("this call writes %s, the run record lists %s",
                          list_names(plan$files), list_names(rec$files)))
  if (length(setdiff(rec$files, sims)))
    why <- c(why, sprintf("%s of the run are missing", list_names(setdiff(rec$files, sims))))
  if (length(setdiff(sims, rec$files)))
    why <- c(why, sprintf("%s do not belong to the run", list_names(setdiff(sims, rec$files))))
  if (!identical(as.integer(rec$iter), as.integer(prev$iter)))
    why <- c(why, sprintf("the files end at iteration %d, the chain given as init is at iteration %d",
                          rec$iter, prev$iter))
  if (length(why)) return(why)
  paths <- file.path(plan$dir, rec$files)
  grown <- rec$files[file.size(paths) != rec$bytes[rec$files]]
  if (length(grown))
    why <- c(why, sprintf(paste(
      "%s changed since the record of iteration %d (rows of a call that failed or was killed;",
      "resume(dir, discard_unfinished = TRUE) cuts rows written after the record)"),
      list_names(grown), rec$iter))
  last <- last_iteration_row(file.path(plan$dir, "iteration.sim"))
  if (!length(grown) && !identical(last, as.integer(rec$last_row)))
    why <- c(why, sprintf("the last row of 'iteration.sim' is %s, the record says %d",
                          format(last), rec$last_row))
  why
}

# ---- sizes and limits ----

# Stored rows of iterations first+1 .. last: every one, or the checkpoints
# (multiples of nwrite and the last).
stored_rows <- function(first, last, nwrite, every) {
  if (last <= first) return(0)
  if (every) return(last - first)
  floor(last / nwrite) - floor(first / nwrite) + (last %% nwrite != 0)
}

# Bytes the run adds to its files: each number takes about prec + 7
# characters ("-1.234560e-01" for prec = 6) and three blanks.
run_bytes <- function(plan, first, last) {
  s <- plan$settings
  rows <- stored_rows(first, last, s$nwrite, s$write_all)
  b_rows <- stored_rows(first, last, s$nwrite, s$write_all && s$store_b)
  per_value <- s$prec + 10
  bytes <- vapply(names(plan$row_values), function(f) {
    nval <- plan$row_values[[f]]
    r <- if (grepl("^b(_[0-9]+)?\\.sim$", f)) b_rows else rows
    if (f == "iteration.sim") r * (nchar(format(last)) + 4) else r * (nval * per_value + 1)
  }, 0)
  bytes
}

format_bytes <- function(b) format(structure(b, class = "object_size"), units = "auto", standard = "SI")

format_secs <- function(s) {
  if (!is.finite(s)) return("an unknown time")
  if (s < 1) return("< 1 s")
  if (s < 60) return(sprintf("%.0f s", s))
  if (s < 3600) return(sprintf("%d min %02d s", s %/% 60, round(s %% 60)))
  if (s < 86400 * 2) return(sprintf("%d h %02d min", s %/% 3600, round((s %% 3600) / 60)))
  if (s < 86400 * 365 * 2) return(sprintf("%.1f days", s / 86400))
  sprintf("%.1f years", s / (86400 * 365.25))
}

check_run_limits <- function(plan, first, niter, max_size) {
  if (as.numeric(first) + niter > .Machine$integer.max - 1)
    stop(sprintf(paste(
      "the iteration counter would pass the largest integer (%d): the chain is at iteration %d",
      "and niter = %d; start a new chain (init = list of its values, without iter)"),
      .Machine$integer.max, first, niter), call. = FALSE)
  bytes <- run_bytes(plan, first, first + niter)
  if (sum(bytes) > max_size) {
    big <- sort(bytes, decreasing = TRUE)[seq_len(min(3L, length(bytes)))]
    stop(sprintf(paste(
      "the sample files of this run would grow by about %s (%s), more than max_size = %s:",
      "store fewer rows (nthin, write_all = FALSE, store_* = FALSE) or fewer digits (prec),",
      "or raise max_size (Inf for no limit)"), format_bytes(sum(bytes)),
      paste(sprintf("%s %s", names(big), vapply(big, format_bytes, "")), collapse = ", "),
      format_bytes(max_size)), call. = FALSE)
  }
}

check_limit_args <- function(max_size, max_time) {
  for (a in list(list(max_size, "max_size"), list(max_time, "max_time"))) {
    v <- a[[1L]]
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v <= 0)
      arg_fail(a[[2L]], "must be a positive number (Inf for no limit)")
  }
}

# ---- progress ----

# Progress is written to the standard error stream: in a terminal (or the
# RStudio console) one line rewritten in place; elsewhere (logs, knitr) plain
# message lines, one after each tenth of the run or a minute, at most one
# every 5 s, so a log gets a few readable lines. Nothing is shown for runs
# shorter than a second.
progress_display <- function(on, label, first, target) {
  silent <- list(update = function(i) invisible(NULL), done = function(i, how) invisible(NULL))
  if (!on || target <= first) return(silent)
  dynamic <- getOption("morvex.progress_dynamic",
                       isatty(stderr()) || identical(Sys.getenv("RSTUDIO"), "1"))
  after <- getOption("morvex.progress_after", 1)
  t0 <- proc.time()[["elapsed"]]
  total <- target - first
  shown <- FALSE
  last_t <- -Inf
  last_i <- first
  width <- 0L
  text <- function(i) {
    done <- i - first
    secs <- proc.time()[["elapsed"]] - t0
    rate <- if (secs > 0) done / secs else NA
    speed <- if (is.na(rate)) "" else if (rate >= 1) sprintf(", %.3g it/s", rate) else
      sprintf(", %.3g s/it", 1 / rate)
    sprintf("%s: %d/%d iterations (%d%%)%s, %s left", label, done, total,
            as.integer(floor(100 * done / total)), speed,
            format_secs(if (done > 0) secs * (total - done) / done else NA))
  }
  show <- function(line) {
    if (dynamic) {
      cat("\r", formatC(line, width = -width), file = stderr(), sep = "")
      width <<- max(width, nchar(line))
    } else message(line)
    shown <<- TRUE
  }
  list(
    update = function(i) {
      now <- proc.time()[["elapsed"]]
      if (now - t0 < after) return(invisible(NULL))
      due <- if (dynamic) now - last_t >= 0.2 else
        (i - last_i >= total / 10 || now - last_t >= 60) && now - last_t >= 5
      if (!due || i >= target) return(invisible(NULL))
      show(text(i))
      last_t <<- now
      last_i <<- i
    },
    done = function(i, how) {
      if (!shown && proc.time()[["elapsed"]] - t0 < after) return(invisible(NULL))
      secs <- proc.time()[["elapsed"]] - t0
      line <- if (how == "done") sprintf("%s: %d iterations done in %s", label, total, format_secs(secs))
              else sprintf("%s: %s after %d/%d iterations (%s)", label, how, i - first, total,
                           format_secs(secs))
      show(line)
      if (dynamic) cat("\n", file = stderr())
    })
}

# ---- the chunked run ----

# What a chunk that ended within iteration `iter` left behind.
within_note <- function(iter) {
  sprintf(paste(
    "; it ended within iteration %d: the state saved is that after some of its sweeps, a valid",
    "state of the chain to go on from, but the chain is no longer the one an uninterrupted run",
    "draws"), iter)
}

max_time_stop <- function(why, iter, dir, within) {
  stop(sprintf(paste(
    "%s; stopped after iteration %d with the chain state saved in '%s': resume(dir, max_time =",
    "Inf) goes on, or run fewer iterations (niter, nthin)%s"), why, iter, dir,
    if (within) within_note(iter + 1L) else ""), call. = FALSE)
}

# Runs iterations state$iter + 1 .. state$iter + niter in chunks. `chunk(st, k)`
# is one .C call of k iterations from state st (arrays ThetaF, ThetaRE,
# REMeanInvVar and iter, the last iteration done); `plan$result(res)` builds the
# result object from what .C handed back. Chunk ends fall on multiples of nwrite
# or the last iteration, where a single call puts its checkpoints, so the files
# are those of one call.
run_chain <- function(plan, chunk, state, niter, prev, overwrite, progress, max_size, max_time) {
  first <- state$iter
  target <- first + niter
  check_run_limits(plan, first, niter, max_size)
  chain <- if (is.null(prev)) new_chain_id(plan$dir) else prev$chain
  finish <- function(res) {
    out <- plan$result(res)
    out$chain <- chain
    out$model <- plan$model
    out$dir <- plan$dir
    out$fingerprints <- plan$fingerprints
    out$settings <- plan$settings
    out
  }
  next_state <- function(res) {
    list(ThetaF = res$ThetaF, ThetaRE = res$ThetaRE, REMeanInvVar = res$REMeanInvVar,
         lambdaA = res$lambdaA, alloc = res$alloc, abscis = res$abscis, iter = res$iter - 1L,
         terms = res$terms)
  }

  old <- .Call(C_morvex_set_progress, FALSE)
  on.exit(.Call(C_morvex_set_progress, old), add = TRUE)
  on.exit(unlock_run_dir(plan$dir), add = TRUE)
  lock_run_dir(plan$dir)
  prepare_run_dir(plan, prev, overwrite, chain)

  bar <- progress_display(progress, plan$entry, first, target)
  nwrite <- plan$settings$nwrite
  seconds <- getOption("morvex.chunk_seconds", 0.5)
  # Set-up call without iterations: the driver checks the model and creates
  # the files, so the record exists before the first row. No interrupt comes
  # between the files it creates and their record.
  committed <- new.env(parent = emptyenv())
  t_setup <- suspendInterrupts({
    t0 <- proc.time()[["elapsed"]]
    res <- chunk(state, 0L)
    t0 <- proc.time()[["elapsed"]] - t0
    if (res$err != early_ends[["interrupted"]]) stop_on_flag(res$err, plan$entry)
    commit_run(committed, plan, finish(res), chain, target)
    t0
  })

  # The library ends a chunk within an iteration once max_time has passed.
  .Call(C_morvex_set_deadline, max_time)
  on.exit(.Call(C_morvex_set_deadline, Inf), add = TRUE)
  how <- "done"
  within <- FALSE
  tryCatch({
    st <- next_state(res)
    want <- 1
    t_start <- proc.time()[["elapsed"]]
    timed <- FALSE
    while (st$iter < target) {
      end <- min(target, ceiling((st$iter + want) / nwrite) * nwrite)
      t0 <- proc.time()[["elapsed"]]
      res <- chunk(st, as.integer(end - st$iter))
      t1 <- proc.time()[["elapsed"]]
      # For tests: runs where an interrupt would do the most harm, after the
      # library wrote a chunk's rows and before they are recorded.
      if (is.function(hook <- getOption("morvex.chunk_hook"))) hook(res$iter - 1L)
      if (!res$err %in% early_ends) stop_on_flag(res$err, plan$entry)
      done <- res$iter - 1L - st$iter
      st <- next_state(res)
      commit_run(committed, plan, finish(res), chain, target)
      commit_secs <- proc.time()[["elapsed"]] - t1
      within <- res$err %in% early_ends[c("interrupted_within", "max_time_within")]
      if (res$err %in% early_ends[c("interrupted", "interrupted_within")]) {
        how <- "interrupted"
        break
      }
      if (res$err %in% early_ends[c("max_time", "max_time_within")] && st$iter < target)
        max_time_stop(sprintf("this run has taken max_time = %s", format_secs(max_time)),
                      st$iter, plan$dir, within)
      bar$update(st$iter)
      elapsed <- proc.time()[["elapsed"]] - t_start
      if (!timed && elapsed >= 1 && st$iter < target) {
        timed <- TRUE
        projected <- elapsed / (st$iter - first) * (target - first)
        if (projected > max_time)
          max_time_stop(sprintf(paste(
            "at the speed of its first %d iterations this run would take about %s, more than",
            "max_time = %s"), st$iter - first, format_secs(projected), format_secs(max_time)),
            st$iter, plan$dir, FALSE)
      }
      # About `seconds` a chunk, and at least 100 times what a chunk's set-up
      # (timed by the call without iterations) and record cost, so that they
      # take about 1% of the run; seconds = 0 (tests) gives one checkpoint
      # period a chunk. A chunk's first estimate of the time an iteration
      # takes is rough: chunks grow at most 100-fold.
      per_iter <- ((t1 - t0) - t_setup) / max(1, done)
      target_secs <- max(seconds, 100 * (t_setup + commit_secs))
      grown <- 100 * max(want, done)
      want <- if (seconds <= 0) 1 else if (per_iter <= 0) grown else
        max(1, min(target_secs / per_iter, grown))
    }
  }, interrupt = function(e) {
    # Between chunks: anything written after the last record goes.
    restore_recorded_sizes(plan$dir, committed$record)
    how <<- "interrupted"
  }, error = function(e) {
    bar$done(committed$result$iter, "stopped")
    stop(e)
  })
  last <- committed$result
  bar$done(last$iter, how)
  if (how == "interrupted")
    warning(structure(class = c("morvex_interrupted", "warning", "condition"), list(
      message = sprintf(paste(
        "%s: interrupted after iteration %d (%d of the %d iterations of this call done); the",
        "sample files and the chain state in '%s' agree: resume(\"%s\") continues the chain,",
        "as does passing the result as init%s"),
        plan$entry, last$iter, last$iter - first, niter, plan$dir, plan$dir,
        if (within) within_note(last$iter + 1L) else ""),
      call = NULL, iter = last$iter, target = target, within = within)))
  last
}

#' Continue an interrupted or finished run
#'
#' Continues the chain whose state and run record are saved in \code{dir},
#' with the model, priors and settings of the run, restoring the random-number
#' state saved after its last completed chunk: the sample files then are those
#' that one uninterrupted run would have written.
#'
#' The data are not stored in the directory (they can be large). The run
#' record keeps the expressions of the data arguments of the call that started
#' the run (\code{y}, \code{X}, \code{cluster}, ...), and \code{resume()}
#' evaluates them again in \code{envir} (by default where \code{resume()} is
#' called), unless they are given in \code{...}. Fingerprints of the data in
#' the record make sure that they are the data the chain was run with; if they
#' are not (a variable changed, or the call gave the data as values, as
#' \code{do.call()} does), it is an error that names the argument, and the
#' data can be given in \code{...}.
#'
#' @param dir the output directory of the run.
#' @param niter number of iterations to run; by default those the interrupted
#'   call had left.
#' @param ... arguments of \code{\link{mcmc_cumlogit}} or
#'   \code{\link{mcmc_poisson}}: data arguments (used instead of the recorded
#'   expressions) and run limits (\code{max_size}, \code{max_time}). Model,
#'   prior and row settings that differ from the run's are refused.
#' @param progress show progress (see \code{\link{mcmc_cumlogit}}).
#' @param discard_unfinished rows written after the last saved state (by a
#'   call that was killed or failed) make the files disagree with the record;
#'   \code{TRUE} cuts them off before continuing.
#' @param envir environment in which the recorded data expressions are
#'   evaluated.
#' @return The result of the continued run, as the wrapper returns it.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' out <- tempfile(); dir.create(out)
#' fit <- mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster,
#'                     X = cbind(1, d$x1, d$x2), XRE = matrix(1, nrow(d), 1),
#'                     niter = 100, dir = out)
#' # (an interrupted run is continued the same way) 100 more iterations:
#' fit <- resume(out, niter = 100)
#' fit$iter
#' @seealso \code{\link{read_state}}
#' @export
resume <- function(dir, niter = NULL, ..., progress = interactive(), discard_unfinished = FALSE,
                   envir = parent.frame()) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !dir.exists(dir))
    arg_fail("dir", "must be an existing directory")
  # Held from the reading of the state to the run's last write (the run takes
  # it again): two resume() calls would both continue the same state.
  on.exit(unlock_run_dir(dir), add = TRUE)
  lock_run_dir(dir)
  rec <- read_run_record(dir)
  state <- read_state(dir)
  if (!identical(state$chain, rec$chain) || !identical(state$iter, rec$iter))
    stop(sprintf("the chain state and the run record in '%s' disagree (iterations %d and %d)",
                 dir, state$iter, rec$iter), call. = FALSE)
  model <- run_models[[rec$model]]
  if (is.null(model)) stop(sprintf("unknown model '%s' in the run record", rec$model), call. = FALSE)
  discard_unfinished <- check_flag(discard_unfinished, "discard_unfinished")
  if (is.null(niter)) {
    niter <- rec$target - rec$iter
    if (niter <= 0)
      stop(sprintf("the run in '%s' did all its %d iterations: give niter to run more", dir,
                   rec$iter), call. = FALSE)
  }
  dots <- list(...)
  dot_exprs <- as.list(substitute(list(...)))[-1L]
  if (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots)))))
    arg_fail("...", "must be named arguments")
  fixed <- intersect(names(dots), c("init", "dir", "niter", "progress"))
  if (length(fixed))
    arg_fail("...", sprintf("must not set %s: resume() continues the chain saved in 'dir'",
                            paste(fixed, collapse = ", ")))
  given <- intersect(names(dots), model$data)
  data <- list()
  for (a in setdiff(names(rec$call), given)) {
    e <- rec$call[[a]]
    if (inherits(e, "morvex_unrecorded"))
      stop(sprintf(paste(
        "the call that started the run gave '%s' as a value, which the record does not keep:",
        "give %s = ... to resume()"), a, a), call. = FALSE)
    data[a] <- list(tryCatch(eval(e, envir), error = function(err) stop(sprintf(paste(
      "could not evaluate '%s' = %s of the call that started the run (%s): give %s = ... to",
      "resume()"), a, paste(deparse(e, width.cutoff = 60L)[1L], collapse = ""),
      conditionMessage(err), a), call. = FALSE)))
  }
  data[given] <- dots[given]
  exprs <- rec$call[setdiff(names(rec$call), given)]
  exprs[given] <- dot_exprs[given]
  args <- utils::modifyList(current_move_args(rec$args, rec$model),
                            current_move_args(dots[setdiff(names(dots), model$data)], rec$model),
                            keep.null = TRUE)
  if (discard_unfinished) restore_recorded_sizes(dir, rec)
  # Handed to the wrapper, which records them for the next resume().
  runs_env$exprs <- exprs
  on.exit(runs_env$exprs <- NULL, add = TRUE)
  if (!is.null(state$random_seed)) assign(".Random.seed", state$random_seed, envir = globalenv())
  do.call(model$entry, c(data, args, list(init = state, niter = niter, dir = dir,
                                          progress = progress)))
}

# ---- pieces the wrappers share ----

# re_dist by default follows the arguments: normal random effects when
# random-effect covariates are given, none otherwise. A model without random
# effects refuses clusters or random-effect covariates rather than ignore them.
resolve_re_dist <- function(re_dist, has_re, clustered, re_args) {
  if (!is.null(re_dist)) {
    re_dist <- check_code(re_dist, "re_dist", c("none", "normal", "gspline"))
  }
  if (is.null(re_dist)) re_dist <- if (has_re) "normal" else "none"
  if (re_dist == "none" && has_re)
    arg_fail("re_dist", sprintf(paste(
      "is \"none\" but random-effect covariates (%s) were given: a model without random effects",
      "would ignore them; use re_dist = \"normal\" (the default when they are given) or drop them"),
      re_args))
  if (re_dist == "none" && clustered)
    arg_fail("re_dist", sprintf(paste(
      "is \"none\" but clusters ('ni' or 'cluster') were given: only random effects use them;",
      "give random-effect covariates (%s, e.g. a column of ones for a random intercept) or drop",
      "the clusters"), re_args))
  if (re_dist != "none" && !has_re)
    arg_fail("re_dist", sprintf("is \"%s\" but no random-effect covariates (%s) were given",
                                re_dist, re_args))
  re_dist
}

# With hier_center the random effects' mean acts as a fixed coefficient of
# their covariates: columns also spanned by the fixed design are then
# identified only by the priors.
warn_hier_alias <- function(blocks, pr) {
  vague <- pr$types[["mean"]] == "normal" && any(pr$mean[-seq_len(length(pr$mean) / 2)] < 0.01)
  if (!vague) return(invisible(NULL))
  aliased <- aliased_columns(blocks)
  if (length(aliased))
    warning(sprintf(paste(
      "with hier_center = TRUE the mean of the random effects and the fixed coefficients are",
      "aliased (%s linearly dependent on the columns before in %s): only the vague priors",
      "separate them and the chain drifts; drop the fixed columns that the random-effect",
      "covariates repeat, or use hier_center = FALSE"), paste(aliased, collapse = ", "),
      paste(names(blocks), collapse = ", ")), call. = FALSE)
}

# The files the drivers write for a run without G-spline random effects.
run_file_set <- function(nF, nR, hier_center, fitted_file, store_fitted) {
  c("iteration.sim", "loglik.sim", if (nF) "betaF.sim",
    if (nR) c(if (hier_center) "betaR.sim", "varR.sim", "b.sim"),
    if (store_fitted) fitted_file)
}

# Names of the packed lower triangle of a matrix with these row names, column
# by column: "var[a,a]", "var[b,a]", "var[b,b]".
packed_names <- function(prefix, nm) {
  d <- length(nm)
  ij <- which(lower.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  sprintf("%s[%s,%s]", prefix, nm[ij[, 1L]], nm[ij[, 2L]])
}

cluster_labels <- function(ni, cluster) {
  if (is.null(ni) && !is.null(cluster)) return(rle(as.character(cluster))$values)
  as.character(seq_along(if (is.null(ni)) cluster else ni))
}

# Column names of each sample file: read_samples() labels its matrices with them.
run_columns <- function(files, fixed_names, re_names, clusters, fitted_names) {
  cols <- list(iteration = "iteration", loglik = "loglik", betaF = fixed_names,
               betaR = re_names,
               varR = c(packed_names("var", re_names), packed_names("invvar", re_names)),
               b = if (length(re_names)) paste0(rep(clusters, each = length(re_names)), ":", re_names),
               probability = fitted_names, expectcount = fitted_names)
  cols[intersect(sub("\\.sim$", "", files), names(cols))]
}

# Values per row of each file, for the size estimate.
run_row_values <- function(files, nF, nR, N, nfitted) {
  v <- c(iteration.sim = 1, loglik.sim = 1, betaF.sim = nF, betaR.sim = nR,
         varR.sim = nR * (nR + 1), b.sim = nR * N, probability.sim = nfitted,
         expectcount.sim = nfitted)
  v[intersect(files, names(v))]
}

# The previous result a call continues, or NULL for a new chain.
continued_chain <- function(init, model, fp) {
  if (!inherits(init, "morvex_mcmc") || is.null(init$chain)) return(NULL)
  if (!identical(init$model, model))
    arg_fail("init", sprintf("is the result of a %s chain, not of a %s chain", init$model, model))
  differ <- names(fp)[!mapply(identical, fp, init$fingerprints[names(fp)])]
  if (length(differ))
    arg_fail("init", sprintf(paste(
      "is a chain run with different %s: continuing it with other data, design, priors or",
      "model would mix two models in one chain (start a new chain: init = list of values)"),
      paste(differ, collapse = ", ")))
  init
}
