# The first line of an error or message, without styling: what the user reads first (a second
# line, when there is one, is a hint).
first_line <- function(condition) sub("\n.*", "", cli::ansi_strip(conditionMessage(condition)))

error_line <- function(expr) {
  err <- tryCatch({
    expr
    NULL
  }, error = identity)
  if (is.null(err)) "no error" else first_line(err)
}
