library(testthat)
library(quibra)

test_check("quibra")
