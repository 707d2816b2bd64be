# Speed benchmarks of the three routines and the network functions. Run as a script (what
# `make bench` does) it runs every script of bench/ in turn, each in a fresh Rscript; sourced by
# one of them it only defines the harness they share: the input sequences (and the synthetic
# sets of generate.R), child processes that time one case and report its peak memory and busy
# cores, plain-text tables, and the results file. Every case runs in a child Rscript of its own,
# so a peak is that case's alone. `Rscript bench/run.R motif encode` runs a subset;
# BENCH_QUICK=1 gives a short smoke run with small inputs and one repetition.
#
# Every script appends one block to bench/results.md (QUORVEL_BENCH_RESULTS names another
# file): the date, the commit and whether the tree was dirty, the machine and its load at the
# start, the case set, then the script's tables, so that a run reads against the last one.

# The script Rscript runs (a bench script or its child); NA when sourced into a session.
script_file <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) normalizePath(sub("^--file=", "", arg[1])) else NA_character_
})
bench_dir <- if (is.na(script_file)) normalizePath("bench") else dirname(script_file)
repo_root <- dirname(bench_dir)
rscript <- file.path(R.home("bin"), "Rscript")
source(file.path(bench_dir, "generate.R"))

bench_quick <- function() !Sys.getenv("BENCH_QUICK") %in% c("", "0", "false", "FALSE")
all_cores <- function() max(1L, parallel::detectCores(), na.rm = TRUE)
thread_counts <- function() unique(c(1L, all_cores()))

# Cases stop repeating once their time adds up to this; the table says how many ran.
max_case_seconds <- 30

data_dir <- function() {
  dir <- Sys.getenv("QUORVEL_DATA")
  if (!nzchar(dir)) dir <- file.path(repo_root, "..", "shared", "data")
  dir
}

# The real CDR3s are read where they lie on every run; their licence forbids shipping a changed
# copy, so nothing derived from them is written anywhere but the run's temporary directory.
load_sequences <- function() {
  path <- file.path(data_dir(), "cdr3.tsv")
  if (file.exists(path)) {
    tab <- utils::read.delim(path, quote = "", comment.char = "", na.strings = character(),
                             colClasses = "character")
    seqs <- tab$cdr3
    attr(seqs, "source") <- sprintf("%s CDR3s read from %s", format_count(length(seqs)),
                                    normalizePath(path))
    return(seqs)
  }
  generated_sequences(75280L)
}

# Stand-in with the shape of the real data: C...F, mostly 10 to 19 of the 20 residues, where
# a third of the sequences are copies of earlier ones with one or two edits and some are exact
# repeats, so that the edge list finds neighbours as it does in real repertoires.
generated_sequences <- function(n) {
  set.seed(20240601L)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  len <- sample(8:20, n, replace = TRUE, prob = stats::dnorm(8:20, 14, 1.8))
  seqs <- vapply(len - 2L, function(m) paste(sample(aa, m, replace = TRUE), collapse = ""), "")
  mutate <- function(s) {
    for (e in seq_len(sample(2L, 1L))) {
      at <- sample(nchar(s), 1L)
      piece <- switch(sample(3L, 1L), sample(aa, 1L), "", paste0(sample(aa, 1L), substr(s, at, at)))
      s <- paste0(substr(s, 1L, at - 1L), piece, substr(s, at + 1L, nchar(s)))
    }
    s
  }
  copied <- sort(sample(2:n, n %/% 3))
  for (i in copied) {
    src <- seqs[sample(i - 1L, 1L)]
    seqs[i] <- if (stats::runif(1) < 0.25) src else mutate(src)
  }
  seqs <- paste0("C", seqs, "F")
  attr(seqs, "source") <- sprintf(paste("%s sequences GENERATED with a fixed seed: %s not",
                                        "found (set QUORVEL_DATA to the data folder)"),
                                  format_count(n), file.path(data_dir(), "cdr3.tsv"))
  seqs
}

# n sequences from the pool: a random subset when the pool is large enough, else drawn with
# replacement. The description says which, for the table headers.
draw_sequences <- function(pool, n, seed) {
  set.seed(seed)
  replace <- n > length(pool)
  seqs <- if (n == length(pool)) as.vector(pool) else sample(as.vector(pool), n, replace = replace)
  attr(seqs, "how") <- if (n == length(pool)) {
    "all of them"
  } else if (replace) {
    "drawn with replacement"
  } else {
    "a random subset"
  }
  seqs
}

work_dir <- local({
  dir <- NULL
  function() {
    if (is.null(dir)) {
      dir <<- tempfile("qv-bench-")
      dir.create(dir)
    }
    dir
  }
})

# Inputs go to the run's temporary directory only; a vector is saved without its attributes.
save_input <- function(x, name) {
  if (is.atomic(x)) attributes(x) <- NULL
  path <- file.path(work_dir(), paste0(name, ".rds"))
  saveRDS(x, path, compress = FALSE)
  path
}

is_child <- function() identical(commandArgs(TRUE)[1], "--case")

# Parent side: runs `script` (by default the running one) with one case description and
# returns what the case reported, or list(error = ...) when the child failed. With `timed`, the
# child runs under /usr/bin/time -v and the report starts with the whole process's figures:
# process_s, peak_mb (its maximum resident set) and busy_cores (CPU time over wall time).
run_case <- function(case, timed = FALSE, script = script_file) {
  id <- basename(tempfile("case-", work_dir()))
  case_file <- file.path(work_dir(), paste0(id, "-in.rds"))
  out_file <- file.path(work_dir(), paste0(id, "-out.rds"))
  log_file <- file.path(work_dir(), paste0(id, ".log"))
  time_file <- file.path(work_dir(), paste0(id, ".time"))
  saveRDS(case, case_file)
  child <- c(shQuote(script), "--case", shQuote(case_file), shQuote(out_file))
  rc <- if (timed) {
    system2("/usr/bin/time", c("-v", "-o", shQuote(time_file), rscript, child),
            stdout = log_file, stderr = log_file)
  } else {
    system2(rscript, child, stdout = log_file, stderr = log_file)
  }
  if (rc != 0 || !file.exists(out_file)) {
    log <- if (file.exists(log_file)) readLines(log_file, warn = FALSE) else character()
    return(list(error = paste(utils::tail(log, 3), collapse = " | ")))
  }
  report <- readRDS(out_file)
  if (timed) report <- c(time_report(readLines(time_file)), report)
  report
}

# The whole-process figures of a /usr/bin/time -v report.
time_report <- function(lines) {
  field <- function(pattern) sub(".*: ", "", grep(pattern, lines, value = TRUE, fixed = TRUE)[1])
  wall <- as.numeric(rev(strsplit(field("Elapsed (wall clock) time"), ":")[[1]]))
  wall <- sum(wall * c(1, 60, 3600)[seq_along(wall)])
  list(process_s = wall, peak_mb = as.numeric(field("Maximum resident set size")) / 1024,
       busy_cores = (as.numeric(field("User time")) + as.numeric(field("System time"))) / wall)
}

# Child side: runs one case and writes its report, with the process's peak resident memory.
child_main <- function(case_fun) {
  args <- commandArgs(TRUE)
  case <- readRDS(args[2])
  report <- case_fun(case)
  report$peak_mb <- proc_status_mb("VmHWM")
  saveRDS(report, args[3])
  invisible(NULL)
}

# The last line of every script: a child runs the one case it was given and a script run by
# Rscript its main(); a script sourced into a session only defines its functions.
bench_entry <- function(case_fun, main) {
  if (is_child()) {
    child_main(case_fun)
  } else if (sys.nframe() == 1L) {
    main()
  }
  invisible(NULL)
}

proc_status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Called by a case once its inputs are ready: the peak is restarted from the present resident
# size (where the kernel allows it), so the reported peak covers the timed work and the inputs
# it holds, not the reading of them. Returns the resident size at that moment.
start_measuring <- function() {
  restart_peak()
  proc_status_mb("VmRSS")
}

# Self-contained, like proc_status_mb(), so that parallel::clusterCall() can run it on workers.
restart_peak <- function() {
  gc()
  try(cat("5\n", file = "/proc/self/clear_refs"), silent = TRUE)
}

# Median of up to `reps` timings of fun(), the process's CPU time over those runs, and its busy
# cores: CPU time over wall time, summed over the runs, or NA under a tenth of a second, where
# the CPU clock's ticks of 10 ms would make it noise. Stops repeating once `max_seconds` have
# passed. The previous value is dropped before each run, so only one result is alive at a time.
time_reps <- function(fun, reps, max_seconds = max_case_seconds) {
  times <- numeric(0)
  cpu_s <- 0
  value <- NULL
  for (r in seq_len(reps)) {
    value <- NULL
    gc()
    cpu <- proc.time()
    t0 <- Sys.time()
    value <- fun()
    wall <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    cpu <- proc.time() - cpu
    times <- c(times, wall)
    cpu_s <- cpu_s + cpu[["user.self"]] + cpu[["sys.self"]]
    if (sum(times) > max_seconds) break
  }
  busy <- if (sum(times) >= 0.1) cpu_s / sum(times) else NA_real_
  list(median = stats::median(times), busy = busy, cpu = cpu_s, reps = length(times),
       value = value)
}

mem_available_mb <- function() {
  line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
  if (!length(line)) return(Inf)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

`%||%` <- function(a, b) if (is.null(a)) b else a

format_count <- function(x) formatC(x, format = "d", big.mark = ",")

format_num <- function(x, digits = 3) {
  ifelse(is.na(x), "-", formatC(signif(x, digits), format = "fg", digits = digits))
}

format_ratio <- function(x) ifelse(is.na(x), "-", sprintf("%.2fx", x))

format_mb <- function(x) ifelse(is.na(x), "-", sprintf("%.0f", x))

load_average <- function() {
  load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                   error = function(e) rep("?", 3))
  paste(load, collapse = " ")
}

cpu_model <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo", warn = FALSE), error = function(e) character())
  name <- sub("^[^:]*:[[:space:]]*", "", grep("^(model name|Model|Hardware)[[:space:]]*:", info,
                                               value = TRUE))
  if (!length(name) || !nzchar(name[1])) {
    lscpu <- tryCatch(suppressWarnings(system2("lscpu", stdout = TRUE, stderr = FALSE)),
                      error = function(e) character())
    name <- sub("^Model name:[[:space:]]*", "", grep("^Model name:", lscpu, value = TRUE))
  }
  if (length(name) && nzchar(name[1])) name[1] else "unknown CPU"
}

machine_line <- function() {
  sprintf(paste("machine: %d cores (detectCores), load average %s (1, 5, 15 min), %.1f GB",
                "available, %s"), all_cores(), load_average(), mem_available_mb() / 1024,
          format(Sys.time(), "%Y-%m-%d %H:%M:%S"))
}

print_table <- function(df, title) {
  out <- df
  out[] <- lapply(out, as.character)
  old <- options(width = 250)
  on.exit(options(old))
  lines <- utils::capture.output(print(out, row.names = FALSE, right = TRUE))
  cat("\n", paste(strwrap(title, 100), collapse = "\n"), "\n", sep = "")
  cat(lines, sep = "\n")
  record_table(title, lines)
}

# Prints lines that describe the run and keeps them for the results block.
bench_note <- function(...) {
  text <- paste0(...)
  cat(text, "\n", sep = "")
  results$notes <- c(results$notes, trimws(text))
  invisible(text)
}

# Starts a script's output and its results block. `cases` says which cases this run holds;
# `data` where its sequences come from.
bench_header <- function(title, data = NULL, cases = NULL) {
  start_results(title, data, cases)
  cat(strrep("=", 100), "\n", title, "\n", sep = "")
  cat(machine_line(), "\n")
  if (!is.null(data)) cat("data: ", data, "\n", sep = "")
  cat(software_line(), "\n", sep = "")
  cat("cases: ", paste(c(run_kind(), cases), collapse = "; "), "\n", sep = "")
}

bench_footer <- function() {
  cat("\n", machine_line(), "\n", sep = "")
  write_results()
}

# A script that cannot run here says why, on the console and in the results file.
bench_skip <- function(title, reason) {
  cat(strrep("=", 100), "\n", title, ": skipped, ", reason, "\n", sep = "")
  start_results(title, cases = paste("skipped:", reason))
  write_results()
}

software_line <- function() {
  installed <- tryCatch({
    desc <- utils::packageDescription("Quorvel")
    sprintf("Quorvel %s (installed in %s, built %s)", desc$Version,
            dirname(find.package("Quorvel")),
            sub("^[^;]*; [^;]*; ([^;]*);.*$", "\\1", desc$Built))
  }, error = function(e) "Quorvel not installed")
  paste0("R ", R.version$major, ".", R.version$minor, ", ", installed)
}

run_kind <- function() if (bench_quick()) "QUICK smoke run (BENCH_QUICK)" else "full run"

results_path <- function() {
  path <- Sys.getenv("QUORVEL_BENCH_RESULTS")
  if (nzchar(path)) path else file.path(bench_dir, "results.md")
}

# The block being filled by this script: its header fields are taken when it starts.
results <- new.env()

start_results <- function(title, data = NULL, cases = NULL, script = NULL) {
  results$script <- script %||% if (is.na(script_file)) "(session)" else basename(script_file)
  results$started <- Sys.time()
  results$title <- title
  ceiling <- Sys.getenv("QUORVEL_BENCH_CEILING")
  run <- Sys.getenv("QUORVEL_BENCH_RUN")
  results$fields <- c(
    commit = commit_line(),
    machine = sprintf(paste("%d cores (parallel::detectCores()), %s, load average %s at the",
                            "start (1, 5, 15 min), %.1f GB available"),
                      all_cores(), cpu_model(), load_average(), mem_available_mb() / 1024),
    software = software_line(),
    cases = paste(c(run_kind(), cases, settings_line()), collapse = "; "),
    data = data,
    ceiling = if (nzchar(ceiling)) ceiling,
    run = if (nzchar(run)) run)
  results$notes <- character()
  results$tables <- list()
}

record_table <- function(title, lines) {
  results$tables[[length(results$tables) + 1L]] <- list(title = title, lines = lines)
}

# The environment variables that choose cases or threads, as they were set for this run.
settings_line <- function() {
  vars <- Sys.getenv()
  keep <- grepl("^(BENCH_|QUORVEL_|OMP_)", names(vars)) &
    !names(vars) %in% c("QUORVEL_BENCH_CEILING", "QUORVEL_BENCH_RUN", "QUORVEL_BENCH_RESULTS")
  if (!any(keep)) return("no BENCH_, QUORVEL_ or OMP_ variables set")
  paste("set:", paste0(names(vars)[keep], "=", vars[keep], collapse = " "))
}

git_lines <- function(...) {
  out <- tryCatch(suppressWarnings(system2("git", c("-C", shQuote(repo_root), ...),
                                           stdout = TRUE, stderr = FALSE)),
                  error = function(e) structure(character(), status = 1L))
  if (!is.null(attr(out, "status"))) return(NULL)
  out
}

# The short hash of HEAD and whether tracked files differ from it (the results file aside,
# which every run changes).
commit_line <- function() {
  head <- git_lines("rev-parse", "--short", "HEAD")
  if (!length(head)) return("unknown (not a git checkout)")
  own <- normalizePath(results_path(), mustWork = FALSE)
  root <- normalizePath(repo_root)
  exclude <- if (startsWith(own, paste0(root, "/"))) {
    shQuote(paste0(":(exclude)", substring(own, nchar(root) + 2L)))
  }
  changed <- git_lines("status", "--porcelain", "--untracked-files=no", "--", ".", exclude)
  if (is.null(changed)) return(paste(head, "(tree state unknown)"))
  if (!length(changed)) return(paste(head, "(clean)"))
  sprintf("%s (dirty: %d tracked file%s changed)", head, length(changed),
          if (length(changed) == 1L) "" else "s")
}

# Appends the block to the results file, which starts with a line on what it holds.
write_results <- function() {
  path <- results_path()
  took <- as.numeric(difftime(Sys.time(), results$started, units = "secs"))
  fields <- results$fields
  lines <- c(
    sprintf("## %s %s: %s", format(results$started, "%Y-%m-%d %H:%M"), results$script,
            results$title),
    "",
    sprintf("- %s: %s", names(fields), fields),
    sprintf("- took %.0f s; load average %s at the end", took, load_average()),
    if (length(results$notes)) c("", paste("-", results$notes)),
    unlist(lapply(results$tables, function(t) {
      c("", paste(strwrap(t$title, 100), collapse = "\n"), "", "```text", t$lines, "```")
    })),
    "")
  if (!file.exists(path)) {
    writeLines(c("# Benchmark results",
                 "",
                 paste("Appended by the scripts of bench/ (`make bench`, `Rscript bench/run.R`),",
                       "one block per script and run, newest last."),
                 ""), path)
  }
  cat(lines, file = path, sep = "\n", append = TRUE)
  cat("results appended to ", path, "\n", sep = "")
}

# What this machine gives a perfectly parallel loop: a pure-arithmetic OpenMP loop timed at 1
# thread and at all cores. No routine can scale better than this, so it is the yardstick for
# the speed-ups below (a shared or virtual machine often has fewer real cores than it shows).
machine_ceiling <- function() {
  code <- '
    #include <Rcpp.h>
    #ifdef _OPENMP
    #include <omp.h>
    #endif
    // [[Rcpp::plugins(openmp)]]
    // [[Rcpp::export]]
    double spin(int threads, double total) {
      double acc = 0;
    #ifdef _OPENMP
      omp_set_num_threads(threads);
    #endif
      const long n = static_cast<long>(total / threads);
    #pragma omp parallel reduction(+ : acc)
      {
        unsigned long x = 88172645463325252UL;
        for (long i = 0; i < n; ++i) {
          x = x * 6364136223846793005UL + 1442695040888963407UL;
          acc += static_cast<double>(x >> 60);
        }
      }
      return acc;
    }'
  Rcpp::sourceCpp(code = code, env = environment())
  work <- if (bench_quick()) 2e8 else 2e9
  one <- stats::median(replicate(3, system.time(spin(1L, work))[["elapsed"]]))
  all <- stats::median(replicate(3, system.time(spin(all_cores(), work))[["elapsed"]]))
  text <- sprintf(paste("a pure-arithmetic loop runs %.2fx faster at %d threads than at 1",
                        "(%.2f per core)"), one / all, all_cores(), one / all / all_cores())
  cat(strrep("=", 100), "\nmachine ceiling: ", text,
      "; read the routines' speed-ups against this\n", sep = "")
  text
}

run_all <- function(which) {
  started <- format(Sys.time(), "%Y-%m-%d %H:%M:%S")
  load <- load_average()
  scripts <- c(motif = "motif.R", encode = "encode.R", edge_list = "edge_list.R",
               motif_groups = "motif_groups.R", onehot_sparse = "onehot_sparse.R",
               onehot_dense = "onehot_dense.R",
               scale = "scale.R", networks = "networks.R", shards = "shards.R",
               field_distances = "field_distances.R")
  if (length(which)) scripts <- scripts[names(scripts) %in% sub("\\.R$", "", which)]
  Sys.setenv(QUORVEL_BENCH_CEILING = machine_ceiling(),
             QUORVEL_BENCH_RUN = sprintf("part of `run.R %s` started %s at load average %s",
                                         paste(names(scripts), collapse = " "), started, load))
  failed <- character()
  for (name in names(scripts)) {
    t0 <- proc.time()[["elapsed"]]
    rc <- system2(rscript, shQuote(file.path(bench_dir, scripts[[name]])))
    cat(sprintf("\n[%s finished in %.0f s%s]\n\n", scripts[[name]],
                proc.time()[["elapsed"]] - t0, if (rc != 0) ", FAILED" else ""))
    if (rc != 0) {
      failed <- c(failed, name)
      start_results("FAILED", script = scripts[[name]],
                    cases = sprintf("exited with status %d after %.0f s; its tables are lost",
                                    rc, proc.time()[["elapsed"]] - t0))
      write_results()
    }
  }
  if (length(failed)) {
    cat("failed:", paste(failed, collapse = ", "), "\n")
    quit(status = 1)
  }
}

if (sys.nframe() == 0L) run_all(commandArgs(TRUE))
