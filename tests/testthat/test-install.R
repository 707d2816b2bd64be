# What `make install` (the README's install) puts in place beside the code.

test_that("the installed package carries its vignette", {
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "the sanitizer build installs from the tree")
  expect_true(file.exists(system.file("doc", "quorvel.html", package = "Quorvel")))
  expect_identical(unname(vignette(package = "Quorvel")$results[, "Item"]), "quorvel")
})
