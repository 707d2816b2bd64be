# Runs code in a fresh Rscript with Quorvel attached, for calls that could take R down (a crash,
# a memory cap, a signal). `limits` are shell commands run first (ulimit, exported variables);
# the child ends by checking that a small call still works, and the last `lines` lines it printed
# come back trimmed.
run_child <- function(body, limits = "", lines = 2L, timeout = 120) {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(Quorvel))", "set.seed(1)",
               "rss_mb <- function() {",
               "  line <- grep('^VmRSS:', readLines('/proc/self/status'), value = TRUE)",
               "  as.numeric(gsub('[^0-9]', '', line)) / 1024",
               "}",
               body,
               "small <- calculateMotif_cpp('CASS', 2L, FALSE, 'X', 2L)",
               "cat(identical(small$frequency, c(1L, 1L, 1L)), '\\n')"), script)
  command <- sprintf("%s R_LIBS=%s %s --vanilla %s", limits,
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE,
                                  stderr = TRUE, timeout = timeout))
  trimws(tail(out, lines))
}

# The address-space cap of a child, in KB, or none under the sanitizers, which reserve far more
# address space than they use.
address_cap <- function(kb) {
  if (nzchar(Sys.getenv("QUORVEL_SANITIZE"))) "" else sprintf("ulimit -v %d;", kb)
}
