# Pictures of a cluster set: each drawn to a PNG in a child R process (a graphics device is the
# kind of thing that takes R down), its file checked, and the plot object's layers counted
# against the clusters drawn; then the choices and the messages, in this process.

plot_fixture <- c(
  "x <- data.frame(junction_aa = c('CASSLG', 'CASSLA', 'CASTLG', 'CASSLGE', 'CAWWQ', 'CAWWE',",
  "                                'CYYYY'),",
  "                epitope = c('E1', 'E1', 'E2', 'E1', 'E2', 'E2', NA))",
  "cl <- sequence_clusters(x, nthreads = 1)"
)

test_that("each picture is drawn to a PNG and holds what it shows", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("igraph")
  skip_if_not_installed("ggseqlogo")
  # one line per picture: file there, its size plausible, then the layers' rows
  out <- run_child(c(
    plot_fixture,
    "draw <- function(type, ...) {",
    "  path <- tempfile(fileext = '.png')",
    "  grDevices::png(path, width = 800, height = 600)",
    "  p <- plot(cl, type, ...)",
    "  grDevices::dev.off()",
    "  built <- ggplot2::ggplot_build(p)",
    "  cat(type, file.exists(path), file.size(path) > 2000,",
    "      vapply(built$data, nrow, 0L), '\\n')",
    "  p",
    "}",
    "net <- draw('network', color = 'epitope')",
    "cat('colours', sort(unique(as.character(net$layers[[2]]$data$group))), '\\n')",
    "invisible(draw('sizes'))",
    "logo <- draw('logo')",
    "cat('positions', length(unique(logo$layers[[1]]$data$position)), '\\n')"
  ), lines = 6L)
  expect_identical(out[-4], c(
    "network TRUE TRUE 4 6",  # 4 pairs among the 6 sequences of the clusters of 2 or more
    "colours E1 E2",
    "sizes TRUE TRUE 3",      # clusters of 4, 2 and 1 sequences: one bar per size
    "positions 7",            # CASSLG, CASSLA, CASTLG, CASSLGE centred in 7 positions
    "TRUE"
  ))
  # the logo's rows are the letters' polygons, whose points are the font's
  expect_match(out[4], "^logo TRUE TRUE")
})

test_that("the pictures choose their clusters and say what is wrong", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("igraph")
  eval(parse(text = plot_fixture))
  build <- function(...) ggplot2::ggplot_build(ggplot2::autoplot(cl, ...))$data
  cases <- list( # arguments, rows of the points (network) or bars (sizes)
    list(list("network"), 6L),
    list(list("network", top = 1), 4L),
    list(list("network", min_size = 1), 7L),
    list(list("network", clusters = c(2, 3)), 3L),
    list(list("sizes"), 3L)
  )
  for (case in cases) {
    data <- do.call(build, case[[1]])
    expect_identical(nrow(data[[length(data)]]), case[[2]], info = deparse(case[[1]]))
  }
  # rows of a cluster set are drawn as they are: a bar for each size among them
  sizes <- build("sizes")[[1]]
  expect_identical(sizes$y, c(1, 1, 1))
  expect_identical(nrow(ggplot2::ggplot_build(ggplot2::autoplot(cl[1:5, ], "sizes"))$data[[1]]),
                   2L)
  # the layout draws from a seed of its own and leaves the session's random numbers alone
  set.seed(3)
  first <- stats::runif(1)
  set.seed(3)
  a <- build("network")
  expect_identical(stats::runif(1), first)
  expect_identical(build("network")[[2]][c("x", "y")], a[[2]][c("x", "y")])
  errors <- list(
    list(quote(plot(cl, "pie")),
         "`type` must be one of \"network\", \"sizes\", or \"logo\", not \"pie\"."),
    list(quote(plot(cl, color = "donor")), "Column `donor` named in `color` not found in `x`."),
    list(quote(plot(cl, clusters = 9)), "Cluster 9 is not in `x`."),
    list(quote(plot(cl, clusters = c(1, 8, 9))), "Clusters 8 and 9 are not in `x`."),
    list(quote(plot(cl, min_size = 5)),
         "`x` has no cluster of `min_size` = 5 sequences or more."),
    list(quote(plot(cl, "logo", clusters = 1:2)),
         "With `type = \"logo\"`, `clusters` must be one cluster number."),
    list(quote(plot.quorvel_clusters(data.frame(cluster = 1))),
         "`x` must be a cluster set made by `sequence_clusters()`.")
  )
  for (case in errors) {
    expect_identical(error_line(eval(case[[1]])), case[[2]], info = case[[2]])
  }
})
