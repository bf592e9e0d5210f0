test_that("the package loads its shared object", {
  expect_true("quibra" %in% loadedNamespaces())
  expect_true("quibra" %in% names(getLoadedDLLs()))
})
