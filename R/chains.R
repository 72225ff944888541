# Several chains of one model, each with its own L'Ecuyer-CMRG stream and
# output directory, run one after the other or in parallel through R's own
# `parallel` package. A chain's files depend only on its stream, so they are
# the same whichever process runs it and however many there are.

# One stream per chain: chain 1 gets the state set.seed(seed) gives under
# L'Ecuyer-CMRG, chain k + 1 parallel::nextRNGStream() of chain k's. Without
# a seed one is drawn from the session's stream (which set.seed() fixes).
# The session's generator is left as it was, apart from that draw.
chain_streams <- function(chains, seed) {
  seed <- if (is.null(seed)) sample.int(.Machine$integer.max, 1L) else
    check_int(seed, "seed", len = 1L)
  saved <- saved_rng()
  on.exit(restore_rng(saved))
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = saved$kinds[2L])
  s <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", chains)
  for (k in seq_len(chains)) {
    streams[[k]] <- s
    s <- parallel::nextRNGStream(s)
  }
  list(seed = seed, streams = streams)
}

# The session's generator: its state (NULL when it has none yet) and kinds.
saved_rng <- function() {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  list(seed = seed, kinds = RNGkind())
}

# Back to a saved generator: the kinds first (R reads .Random.seed again only
# at the next draw), then the state.
restore_rng <- function(saved) {
  suppressWarnings(RNGkind(saved$kinds[1L], saved$kinds[2L], saved$kinds[3L]))
  if (!is.null(saved$seed)) assign(".Random.seed", saved$seed, envir = globalenv())
  else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    rm(".Random.seed", envir = globalenv())
}

# Runs one chain: the low-level wrapper `entry` with `args`, from the stream
# `seed_state`. Also what each worker runs. The fit checks the moves of its
# whole chains once they are done, so the wrapper does not check its call.
run_chain_job <- function(job) {
  assign(".Random.seed", job$seed_state, envir = globalenv())
  without_call_moves_check(do.call(job$entry, job$args))
}

# Runs the jobs: in this process (cores = 1, no cluster), by forking
# (mclapply, where R can fork), on a PSOCK cluster of `cores` local workers
# made for the call, on the cluster `cl` the caller passes (any cluster
# of package parallel, e.g. spanning several hosts; morvex must be installed
# on its workers and the output directories reachable from them), or, with
# cl = "future", on the caller's future::plan(). Returns
# the chains' results. A chain that failed in a worker is a
# "morvex_chain_error" saying why, with `ended` FALSE when its worker may
# still be running it; in this process an error keeps its condition, and a
# chain stopped by an interrupt, or not run after one, has no result (NULL).
run_chain_jobs <- function(jobs, cores, cl) {
  saved <- saved_rng()
  on.exit(restore_rng(saved))
  n <- length(jobs)
  if (identical(cl, "future")) return(future_results(jobs))
  if (!is.null(cl)) return(cluster_results(jobs, cl, own = FALSE))
  if (cores <= 1L || n == 1L) {
    # The chain's own warning about an interrupt names resume(): the fit's
    # says how to go on.
    res <- vector("list", n)
    for (k in seq_len(n)) {
      res[k] <- list(withCallingHandlers(
        tryCatch(run_chain_job(jobs[[k]]), interrupt = function(e) NULL),
        morvex_interrupted = function(w) invokeRestart("muffleWarning")))
      if (is.null(res[[k]]) || res[[k]]$iter < jobs[[k]]$target) break
    }
    return(res)
  }
  if (.Platform$OS.type == "unix") return(fork_results(jobs, min(cores, n)))
  cl <- parallel::makePSOCKcluster(min(cores, n))
  on.exit(stop_nodes(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  cluster_results(jobs, cl, own = TRUE)
}

# Node by node: a node that died (or was stopped) does not keep the others
# running.
stop_nodes <- function(cl) for (i in seq_along(cl)) try(parallel::stopCluster(cl[i]), silent = TRUE)

# A job's result, or its error message.
safe_chain_job <- function(job) {
  tryCatch(run_chain_job(job), error = function(e) chain_error(conditionMessage(e)))
}

chain_error <- function(message, ended = TRUE) {
  structure(list(message = trimws(message), ended = ended), class = "morvex_chain_error")
}

# One forked process per chain. A process that dies (killed, out of memory)
# gives no result: its chain failed and the others stand. mclapply's own
# warning about it is replaced by the fit's.
fork_results <- function(jobs, cores) {
  res <- withCallingHandlers(
    parallel::mclapply(jobs, safe_chain_job, mc.cores = cores, mc.preschedule = FALSE,
                       mc.set.seed = FALSE),
    warning = function(w) invokeRestart("muffleWarning"))
  lapply(seq_along(jobs), function(k) {
    r <- if (k <= length(res)) res[[k]]
    if (inherits(r, "morvex_mcmc") || inherits(r, "morvex_chain_error")) return(r)
    chain_error(if (inherits(r, "try-error")) as.character(r) else
      "its worker process ended without a result (killed, or out of memory?)")
  })
}

# The chains on a cluster. When a worker dies the cluster fails as a whole
# ("error reading from connection") and the results it had not yet handed
# back are lost: each chain's outcome is then read from its directory, where
# a finished chain left its state. The workers of a cluster made for the call
# are first told to stop and awaited, so that no chain is still running; on
# the caller's cluster a chain not finished may still be running.
cluster_results <- function(jobs, cl, own) {
  pids <- if (own) unlist(parallel::clusterCall(cl, Sys.getpid))
  failure <- NULL
  res <- tryCatch(parallel::clusterApplyLB(cl, jobs, safe_chain_job),
                  error = function(e) { failure <<- conditionMessage(e); NULL })
  if (is.null(failure)) return(res)
  if (own) {
    stop_nodes(cl)
    while (any(!is.na(tools::psnice(pids)))) Sys.sleep(0.1)
  }
  lapply(jobs, function(job) {
    st <- finished_state(job)
    if (!is.null(st)) return(st)
    chain_error(sprintf("not finished when the cluster failed (%s)%s", trimws(failure),
                        if (own) "" else paste(
                          "; if a worker of 'cl' still runs it, let it end before update(fit)")),
                ended = own)
  })
}

# One future per chain on the session's plan, so that a worker lost (killed,
# or a scheduler's job gone) loses only its chain: its outcome is then read
# from its directory, as on a cluster. Each job carries its own stream
# (seed = FALSE); the worker finds morvex in this session's libraries ahead
# of its own and gets its generator back, which future checks. The chains'
# conditions stay in the workers, as on a cluster.
future_results <- function(jobs) {
  run <- function(job, lib) {
    .libPaths(c(lib, .libPaths()))
    ns <- asNamespace("morvex")
    saved <- ns$saved_rng()
    on.exit(ns$restore_rng(saved))
    ns$safe_chain_job(job)
  }
  # Not the namespace: a worker could not read the function before its
  # library paths are set.
  environment(run) <- baseenv()
  lib <- .libPaths()
  lost <- function(e) chain_error(sprintf(paste(
    "its future failed (%s); if a worker still runs it, let it end before update(fit)"),
    trimws(conditionMessage(e))), ended = FALSE)
  fs <- lapply(jobs, function(job) tryCatch(
    future::future(run(job, lib), substitute = TRUE, seed = FALSE, stdout = NA,
                   conditions = character(0), packages = NULL,
                   globals = list(run = run, job = job, lib = lib), label = basename(job$args$dir)),
    error = lost))
  lapply(seq_along(jobs), function(k) {
    f <- fs[[k]]
    r <- if (inherits(f, "morvex_chain_error")) f else tryCatch(future::value(f), error = lost)
    if (inherits(r, "morvex_mcmc") || !isFALSE(r$ended)) return(r)
    st <- finished_state(jobs[[k]])
    if (is.null(st)) r else st
  })
}

# The state a job's chain saved at its target, or NULL. A continued chain
# keeps its identifier (job$chain); a new one has another than the chain it
# replaced (job$replaced).
finished_state <- function(job) {
  st <- tryCatch(read_state(job$args$dir), error = function(e) NULL)
  if (is.null(st) || st$iter < job$target) return(NULL)
  ours <- if (is.null(job$chain)) !identical(st$chain, job$replaced) else identical(st$chain, job$chain)
  if (!ours) return(NULL)
  st$random_seed <- NULL
  st
}

# Output directories of the chains: `dir` itself for one chain, its
# subdirectories "chain1", "chain2", ... for several; by default a fresh
# directory under tempdir(). A directory holds one fit: directories holding
# files of a run, of this layout or of the other one (a one-chain fit's files
# in `dir`, or "chain<k>" subdirectories beside a one-chain fit), are refused
# here (before any chain starts) unless overwrite = TRUE; then those of the
# other layout are removed here and each chain removes those of its own
# directory when it starts. A directory that another live run holds is
# refused either way.
chain_dirs <- function(dir, chains, overwrite) {
  if (is.null(dir)) dir <- tempfile("morvex-")
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    arg_fail("dir", "must be a single directory path (or NULL for a new one under tempdir())")
  dirs <- if (chains == 1L) dir else file.path(dir, paste0("chain", seq_len(chains)))
  for (d in unique(c(dir, dirs))) check_dir_path(d)
  other <- other_fit_dirs(dir, dirs)
  for (d in c(dirs, other)) check_not_locked(d)
  if (!overwrite) {
    busy <- Filter(function(d) dir.exists(d) && length(chain_files_in(d)), dirs)
    if (length(busy))
      stop(sprintf(paste(
        "%s already %s files of a run (%s): a new fit does not mix its rows with them; use",
        "another 'dir' (or NULL for a new one), continue the fit with update(), or set",
        "overwrite = TRUE"), list_names(busy), if (length(busy) == 1L) "holds" else "hold",
        list_names(run_files_in(busy[[1L]]))), call. = FALSE)
    if (length(other)) {
      held <- if (dir %in% other) sprintf("the files of a one-chain fit (%s)", list_names(run_files_in(dir)))
              else sprintf("a fit of %s chains (%s)", if (chains == 1L) "several" else "more",
                           list_names(basename(other)))
      stop(sprintf(paste(
        "'dir' (%s) holds %s: a directory holds one fit, and this fit of %d chain%s would put",
        "its files beside them; use another 'dir' (or NULL for a new one), continue that fit",
        "with update(), or set overwrite = TRUE to remove its files"),
        dir, held, chains, if (chains == 1L) "" else "s"), call. = FALSE)
    }
    # Only a saved fit, its chains gone: still another fit's directory.
    if (file.exists(file.path(dir, fit_file)))
      stop(sprintf(paste(
        "'dir' (%s) already holds a saved fit ('%s', which read_fit() restores): a new fit does",
        "not replace it; use another 'dir' (or NULL for a new one), continue that fit with",
        "update(), or set overwrite = TRUE"), dir, fit_file), call. = FALSE)
  }
  for (d in other) remove_run_files(d)
  if (overwrite) unlink(file.path(dir, c(fit_file, paste0(fit_file, ".tmp"))))
  for (d in dirs) if (!dir.exists(d) && !dir.create(d, recursive = TRUE) && !dir.exists(d))
    arg_fail("dir", sprintf("'%s' could not be created", d))
  normalizePath(dirs)
}

# The directories of a fit of another layout in dir that hold files of a
# run: dir itself (a one-chain fit) and its "chain<k>" subdirectories,
# other than this fit's own `dirs`.
other_fit_dirs <- function(dir, dirs) {
  subs <- list.files(dir, pattern = "^chain[0-9]+$", full.names = TRUE)
  found <- setdiff(c(dir, subs[dir.exists(subs)]), dirs)
  Filter(function(d) length(chain_files_in(d)) > 0L, found)
}

# The library's files of a chain in d: all but a saved fit, which lies above
# the chains' directories of a fit of several.
chain_files_in <- function(d) setdiff(run_files_in(d), c(fit_file, paste0(fit_file, ".tmp")))

check_cluster <- function(cl) {
  if (identical(cl, "future")) {
    if (!requireNamespace("future", quietly = TRUE))
      arg_fail("cl", "is \"future\", which needs package future: install it, or leave cl = NULL")
    return(invisible(cl))
  }
  if (!is.null(cl) && !inherits(cl, "cluster"))
    arg_fail("cl", paste("must be a cluster of package parallel (makeCluster()), or \"future\"",
                         "to run the chains on the session's future::plan()"))
  invisible(cl)
}

# Number of processes: `cores`, at most 2 under R CMD check's core limit.
check_cores <- function(cores) {
  cores <- check_count(cores, "cores", lower = 1L)
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(limit) && limit != "false") cores <- min(cores, 2L)
  cores
}

# The chain identifier of the state saved in each directory (NA for none).
saved_chain_ids <- function(dirs) {
  vapply(dirs, function(d) {
    p <- file.path(d, state_file)
    if (!file.exists(p)) return(NA_character_)
    id <- tryCatch(readRDS(p)$chain, error = function(e) NULL)
    if (is.character(id) && length(id) == 1L) id else NA_character_
  }, "", USE.NAMES = FALSE)
}
