# Encoding speed: encodeSequences_cpp at 1 thread and all cores on 10^5 and 10^6 CDR3s, one-hot
# over the 20 residues plus padding and property mode with a 20 x 5 matrix and the mean summary,
# L = 25, against the floor (R allocating and zero-filling outputs of the same size) and a
# vectorised base-R encoder. Each case runs in a child Rscript (see run.R) and hands back
# per-sequence signatures of its arrays; where memory allows, one more child compares the
# routine's arrays with the base-R encoder's element for element.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

alphabet <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
padding <- "-"
encoded_length <- 25L
property_matrix <- local({
  set.seed(7L)
  matrix(round(stats::rnorm(20 * 5), 2), 20, 5, dimnames = list(alphabet, NULL))
})

modes <- list(
  onehot = list(mode = "onehot", prop = NULL, summary = "none", features = 21L),
  property = list(mode = "property", prop = property_matrix, summary = "mean", features = 5L)
)

output_bytes <- function(n, m) {
  8 * (2 * as.numeric(n) * encoded_length * m$features + if (m$summary == "mean") n * 5 else 0)
}

# What an R user would write: each text cut or padded to L bytes, all of them pasted into one
# byte vector (position fastest), residues looked up through a 256-entry table, and the arrays
# filled by vectorised index assignment.
base_r_encode <- function(seqs, m, L) {
  n <- length(seqs)
  lut <- rep(NA_integer_, 256)
  lut[as.integer(charToRaw(paste(alphabet, collapse = ""))) + 1L] <- seq_along(alphabet) - 1L
  pad_index <- lut[as.integer(charToRaw(padding)) + 1L]
  if (is.na(pad_index)) pad_index <- length(alphabet)
  fixed <- substr(paste0(seqs, strrep(padding, L)), 1L, L)
  index <- lut[as.integer(charToRaw(paste(fixed, collapse = ""))) + 1L]
  position <- seq_len(n * L) - 1 # p + L * s, as a double so that offsets never overflow
  if (m$mode == "onehot") {
    f <- m$features
    index[is.na(index)] <- pad_index
    cube <- array(0, c(f, L, n))
    cube[index + f * position + 1] <- 1
    flat <- matrix(0, n, L * f)
    flat[position %/% L + n * ((position %% L) * f + index) + 1] <- 1
    return(list(cube = cube, flattened = flat))
  }
  p <- ncol(m$prop)
  keep <- !is.na(index) & index != pad_index
  cube <- matrix(0, p, n * L)
  cube[, keep] <- t(m$prop[index[keep] + 1L, , drop = FALSE])
  dim(cube) <- c(p, L, n)
  flat <- matrix(cube, nrow = n, byrow = TRUE)
  # Summed position by position, as the encoder does, so that the rounding is the same.
  acc <- matrix(0, p, n)
  for (pos in seq_len(L)) acc <- acc + matrix(cube[, pos, ], p, n)
  len <- nchar(seqs, type = "bytes")
  summary <- t(acc) / len
  summary[len == 0, ] <- 0
  list(cube = cube, flattened = flat, summary = summary)
}

floor_alloc <- function(n, m, L) {
  out <- list(cube = array(0, c(m$features, L, n)), flattened = matrix(0, n, L * m$features))
  if (m$summary == "mean") out$summary <- matrix(0, n, ncol(m$prop))
  out
}

quorvel_encode <- function(seqs, m, L, threads) {
  Quorvel::encodeSequences_cpp(seqs, m$mode, alphabet, m$prop, padding, m$summary, L, threads)
}

# Per-sequence weighted sums of the cube and the flattened matrix, with fixed random weights,
# plus the summary itself: small enough to hand back, and equal only for equal arrays.
signature <- function(res, L) {
  f <- dim(res$cube)[1]
  n <- dim(res$cube)[3]
  set.seed(11L)
  w <- stats::runif(f * L)
  cube_sig <- numeric(n)
  for (from in seq(1L, n, by = 20000L)) {
    idx <- from:min(n, from + 19999L)
    cube_sig[idx] <- drop(crossprod(w, matrix(res$cube[, , idx], f * L)))
  }
  list(cube = cube_sig, flattened = drop(res$flattened %*% w), summary = res$summary,
       shapes = lapply(res[c("cube", "flattened", "summary")], attributes))
}

compare_arrays <- function(a, b) {
  if (identical(a, b)) return("identical")
  if (is.numeric(a) && is.numeric(b) && length(a) == length(b) &&
      identical(attributes(a), attributes(b))) {
    return(sprintf("DIFFERENT (max diff %.3g)", max(abs(a - b))))
  }
  "DIFFERENT (shape)"
}

encode_case <- function(case) {
  loadNamespace("Quorvel")
  seqs <- readRDS(case$input)
  m <- modes[[case$mode]]
  L <- encoded_length
  if (case$impl == "check") {
    # Each sequence's encoding depends on that sequence alone, so slices compare as well as
    # the whole when the whole does not fit twice in memory.
    verdict <- NULL
    for (from in seq(1L, length(seqs), by = case$chunk)) {
      part <- seqs[from:min(length(seqs), from + case$chunk - 1L)]
      q <- quorvel_encode(part, m, L, all_cores())
      b <- base_r_encode(part, m, L)
      arrays <- intersect(c("cube", "flattened", "summary"), names(b))
      here <- vapply(arrays, function(p) compare_arrays(q[[p]], b[[p]]), "")
      if (is.null(verdict) || all(verdict == "identical")) verdict <- here
      q <- b <- NULL
    }
    return(list(check = verdict, names = names(quorvel_encode(seqs[1:2], m, L, 1L))))
  }
  fun <- switch(case$impl,
    quorvel = function() quorvel_encode(seqs, m, L, case$threads),
    floor = function() floor_alloc(length(seqs), m, L),
    base_r = function() base_r_encode(seqs, m, L)
  )
  rss <- start_measuring()
  timing <- time_reps(fun, case$reps)
  peak <- proc_status_mb("VmHWM")
  sig <- if (case$impl == "floor") NULL else signature(timing$value, L)
  list(seconds = timing$median, reps = timing$reps, busy = timing$busy, rss_mb = rss,
       timed_peak_mb = peak,
       signature = sig, names = names(timing$value))
}

same_signature <- function(a, b) {
  if (is.null(a) || is.null(b)) return("-")
  parts <- c("cube", "flattened", "summary")
  ok <- c(vapply(parts, function(p) identical(a[[p]], b[[p]]), TRUE),
          shapes = identical(a$shapes, b$shapes))
  if (all(ok)) "yes" else paste("NO:", paste(names(ok)[!ok], collapse = ","))
}

main <- function() {
  quick <- bench_quick()
  sizes <- if (quick) 10000L else c(100000L, 1000000L)
  reps <- if (quick) 1L else 3L
  pool <- load_sequences()
  bench_header("SEQUENCE ENCODING: encodeSequences_cpp", attr(pool, "source"), sprintf(paste(
    "%s sequences; alphabet: the 20 residues, padding \"%s\", L = %d; one-hot F = 21; property",
    "F = 5 (fixed random 20 x 5 matrix) with summary \"mean\"; the routine at %s threads, the",
    "floor and base R at 1; median of up to %d runs"),
    paste(format_count(sizes), collapse = " and "), padding, encoded_length,
    paste(thread_counts(), collapse = " and "), reps))

  impls <- rbind(data.frame(impl = "quorvel", threads = thread_counts()),
                 data.frame(impl = c("floor", "base_r"), threads = 1L))
  rows <- list()
  targets <- list()
  checks <- list()
  for (n in sizes) {
    seqs <- draw_sequences(pool, n, seed = 2L)
    input <- save_input(seqs, sprintf("encode-%d", n))
    for (mode in names(modes)) {
      m <- modes[[mode]]
      need_mb <- output_bytes(n, m) / 2^20
      res <- lapply(seq_len(nrow(impls)), function(r) {
        factor <- if (impls$impl[r] == "base_r") 1.5 else 1.1
        if (need_mb * factor > 0.8 * mem_available_mb()) {
          return(list(error = sprintf("skipped (needs about %.1f GB, %.1f GB available)",
                                      need_mb * factor / 1024, mem_available_mb() / 1024)))
        }
        run_case(list(input = input, mode = mode, impl = impls$impl[r],
                      threads = impls$threads[r], reps = reps))
      })
      ok <- vapply(res, function(x) is.null(x$error), TRUE)
      secs <- vapply(res, function(x) x$seconds %||% NA_real_, 0)
      floor_s <- secs[impls$impl == "floor"]
      r_s <- secs[impls$impl == "base_r"]
      base_sig <- res[[1]]$signature
      same <- vapply(seq_along(res), function(r) {
        if (!ok[r]) return(res[[r]]$error)
        if (impls$impl[r] == "floor") return("-")
        same_signature(res[[r]]$signature, base_sig)
      }, "")
      rows[[length(rows) + 1]] <- data.frame(
        n = format_count(n), mode = mode, impl = impls$impl, threads = impls$threads,
        out_MB = format_mb(need_mb),
        runs = vapply(res, function(x) x$reps %||% 0L, 0L),
        median_s = format_num(secs), x_floor = format_ratio(secs / floor_s),
        vs_base_r = format_ratio(r_s / secs),
        busy_cores = format_num(vapply(res, function(x) x$busy %||% NA_real_, 0), 2),
        rss_before_MB = format_mb(vapply(res, function(x) x$rss_mb %||% NA_real_, 0)),
        peak_MB = format_mb(vapply(res, function(x) x$timed_peak_mb %||% NA_real_, 0)),
        same_as_1_thread = same)
      one <- secs[impls$impl == "quorvel" & impls$threads == 1L]
      all <- secs[impls$impl == "quorvel" & impls$threads == all_cores()]
      targets[[length(targets) + 1]] <- data.frame(
        n = format_count(n), mode = mode, one_thread_x_floor = format_ratio(one / floor_s),
        all_cores_x_floor = format_ratio(all / floor_s), target_1 = "<= 2x",
        all_cores_vs_base_r = format_ratio(r_s / all), target_2 = ">= 20x",
        all_cores_vs_one_thread = format_ratio(one / all))
      chunk <- if (need_mb * 2.6 > 0.7 * mem_available_mb()) min(n, 100000L) else n
      check <- run_case(list(input = input, mode = mode, impl = "check", chunk = chunk))
      checks[[length(checks) + 1]] <- data.frame(
        n = format_count(n), mode = mode,
        compared = if (chunk < n) sprintf("in slices of %s", format_count(chunk)) else "whole",
        routine_vs_base_r = if (is.null(check$error)) {
          paste(names(check$check), check$check, sep = " ", collapse = ", ")
        } else {
          check$error
        },
        list_names = if (is.null(check$error)) paste(check$names, collapse = ",") else "-")
    }
  }
  print_table(do.call(rbind, rows), paste(
    "Encoding, one row per implementation (x_floor = time over the floor's; vs_base_r = speed-up",
    "over the base-R encoder; same_as_1_thread = per-sequence signatures of every array equal to",
    "the routine's at 1 thread; busy_cores = CPU time over wall time of the timed runs;",
    "peak_MB = the case's child process during the timed runs)"))
  print_table(do.call(rbind, targets), "Targets")
  print_table(do.call(rbind, checks), paste(
    "Element-for-element comparison of the routine (all cores) with the base-R encoder",
    "(slices when the whole would not fit in memory twice)"))
  bench_footer()
}

bench_entry(encode_case, main)
