# qb_file(index = TRUE): a checkpoint index recorded while the connection
# reads forward, seeks back through it, and the index taken out again.  A
# file of about 18 MB of text by gzip -6 (made here: three spans of the
# default 8 MiB spacing), the same followed by the four-member fixture, and
# the small fixtures of test-index.R (one span).

index_fixture <- function(name) test_path("fixtures", "index", name)

big_gzip <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    skip_if(!nzchar(Sys.which("gzip")), "gzip is not installed")
    text <- tempfile(fileext = ".txt")
    set.seed(36)
    lines <- sprintf("%07d,%s,%s", seq_len(700000),
                     sample(c("alpha", "beta", "gamma", "delta"), 700000, TRUE),
                     strrep("x", seq_len(700000) %% 13))
    writeLines(lines, text)
    gz <- paste0(text, ".gz")
    system2("gzip", c("-6", "-n", "-k", shQuote(text)))
    multi <- tempfile(fileext = ".gz")
    writeBin(c(readBin(gz, "raw", 1e8),
               readBin(index_fixture("multi.gz"), "raw", 1e6)), multi)
    whole <- readBin(text, "raw", 1e8)
    made <<- list(gz = gz, multi = multi, whole = whole,
                  whole_multi = c(whole, qb_decompress(
                    readBin(index_fixture("multi.gz"), "raw", 1e6))))
    made
  }
})

recording_cases <- function() {
  b <- big_gzip()
  small <- function(file, codec) {
    list(path = index_fixture(file), codec = codec,
         whole = qb_decompress(readBin(index_fixture(file), "raw", 1e6),
                               if (codec == "auto") "gzip" else codec))
  }
  list(big = list(path = b$gz, codec = "auto", whole = b$whole),
       big_multi = list(path = b$multi, codec = "auto", whole = b$whole_multi),
       multi = small("multi.gz", "auto"),
       zlib = list(path = index_fixture("text.zz"), codec = "auto",
                   whole = qb_decompress(readBin(index_fixture("text.zz"),
                                                 "raw", 1e6), "zlib")),
       deflate = small("text.deflate", "deflate-raw"))
}

test_that("a recording connection reads forward and seeks back to any offset", {
  for (name in names(cases <- recording_cases())) {
    case <- cases[[name]]
    whole <- case$whole
    n <- length(whole)
    con <- qb_file(case$path, "rb", codec = case$codec, index = TRUE)
    expect_true(isSeekable(con))
    # Forward in pieces, to past the first checkpoint of the big files.
    ahead <- min(n, 9e6)
    got <- list()
    at <- 0
    while (at < ahead) {
      k <- min(ahead - at, 1234567)
      got[[length(got) + 1L]] <- readBin(con, "raw", k)
      at <- at + k
    }
    expect_identical(unlist(got), whole[seq_len(ahead)], info = name)
    # Back inside the first span, at 0, across a member end (multi.gz's at
    # 100000 and 100001, after the big file's output in big_multi), across
    # the recording's end, forward past it, at and past the end.
    ends <- if (name == "big_multi") length(big_gzip()$whole) + 1e5 else 1e5
    offsets <- c(12345, 0, ends - 3, ahead - 10, min(n - 5, 1.7e7), 8388600,
                 n - 7, n, n + 10, 50)
    for (off in offsets) {
      seek(con, off)
      want <- if (off >= n) raw(0) else whole[(off + 1):min(n, off + 70000)]
      expect_identical(readBin(con, "raw", 70000), want,
                       info = sprintf("%s at %.0f", name, off))
    }
    seek(con, -20, origin = "end")
    expect_identical(readBin(con, "raw", 100), tail(whole, 20), info = name)
    # The index recorded is qb_index()'s, and serves qb_read_range().
    ix <- qb_index(con)
    expect_s3_class(ix, "qb_index")
    expect_identical(as.vector(unclass(ix)),
                     as.vector(unclass(qb_index(case$path, codec = case$codec))),
                     info = name)
    expect_identical(qb_read_range(case$path, n - 100, 50, index = ix),
                     whole[(n - 99):(n - 50)], info = name)
    close(con)
  }
})

test_that("the index is taken out mid-file and reading goes on where it was", {
  b <- big_gzip()
  n <- length(b$whole)
  con <- qb_file(b$gz, "rb", index = TRUE)
  expect_identical(readBin(con, "raw", 100), b$whole[1:100])
  ix <- qb_index(con)  # reads the rest of the file for it
  expect_identical(seek(con), 100)
  expect_identical(readBin(con, "raw", 1e5), b$whole[100 + seq_len(1e5)])
  expect_identical(as.vector(unclass(ix)), as.vector(unclass(qb_index(b$gz))))
  close(con)
  # After a seek back, reading from the index recorded so far.
  con <- qb_file(b$gz, "rb", index = TRUE)
  invisible(readBin(con, "raw", 9e6))
  seek(con, 8e6)
  ix <- qb_index(con)
  expect_identical(readBin(con, "raw", 2e6), b$whole[8e6 + seq_len(2e6)])
  close(con)
  # Not open: nothing recorded yet.
  con <- qb_file(b$gz, index = TRUE)
  expect_error(qb_index(con), class = "quibra_error_invalid_argument")
  close(con)
})

test_that("text is read by lines from a place seeked back to", {
  path <- index_fixture("text-9.gz")
  con <- qb_file(path, "r", index = TRUE)
  expect_length(readLines(con, 5000), 5000L)
  seek(con, 70011)
  expect_identical(readLines(con, 1), "004182,alpha,xxx")
  close(con)
})

test_that("without index = TRUE nothing is recorded and a gzip file cannot seek", {
  path <- index_fixture("text-9.gz")
  con <- qb_file(path, "rb")
  expect_false(isSeekable(con))
  invisible(readBin(con, "raw", 1000))
  expect_error(seek(con, 0), class = "quibra_error_unsupported")
  expect_error(qb_index(con), class = "quibra_error_invalid_argument")
  close(con)
  expect_error(qb_file(tempfile(fileext = ".gz"), "wb", index = TRUE),
               class = "quibra_error_invalid_argument")
  expect_error(qb_file(path, "rb", index = TRUE, trailing = "ignore"),
               class = "quibra_error_invalid_argument")
  expect_error(qb_file(path, "rb", index = TRUE, concatenated = FALSE),
               class = "quibra_error_invalid_argument")
  zst <- tempfile(fileext = ".zst")
  writeBin(qb_compress(as.raw(1:100), "zstd"), zst)
  expect_error(qb_file(zst, "rb", index = TRUE), class = "quibra_error_unsupported")
})

test_that("damaged data read with index = TRUE fails as one thread fails", {
  good <- readBin(index_fixture("text-9.gz"), "raw", 1e6)
  path <- tempfile(fileext = ".gz")
  crc_at <- length(good) - 7
  for (at in c(20000, 30000, crc_at)) {
    bad <- good
    bad[at] <- xor(bad[at], as.raw(1))
    writeBin(bad, path)
    one <- tryCatch(qb_decompress(bad), error = function(e) class(e)[[1]])
    expect_match(one, "^quibra_error_")
    con <- qb_file(path, "rb", index = TRUE)
    expect_error(readBin(con, "raw", 1e6), class = one, info = at)
    close(con)
    con <- qb_file(path, "rb", index = TRUE)
    expect_error(seek(con, 1e6), class = one, info = at)
    close(con)
  }
  # The connection's limits hold.
  writeBin(good, path)
  con <- qb_file(path, "rb", index = TRUE, max_output = 1000)
  expect_error(readBin(con, "raw", 1e6), class = "quibra_error_output_limit")
  close(con)
  con <- qb_file(path, "rb", index = TRUE, max_ratio = 2)
  expect_error(seek(con, 1e5), class = "quibra_error_ratio_limit")
  close(con)
  # Bytes after the last member.
  writeBin(c(good, as.raw(c(1, 2, 3))), path)
  one <- tryCatch(qb_decompress(readBin(path, "raw", 1e6)),
                  error = function(e) class(e)[[1]])
  con <- qb_file(path, "rb", index = TRUE)
  expect_error(readBin(con, "raw", 1e6), class = one)
  close(con)
})

test_that("a recording read abandoned in its interrupt check leaves the connection closable", {
  b <- big_gzip()
  con <- qb_file(b$gz, "rb", index = TRUE)
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  .Call(quibra:::quibra_r_test_unwind_after, 1)
  expect_error(readBin(con, "raw", 5e6), "abandoned")
  .Call(quibra:::quibra_r_test_unwind_after, 0)
  expect_error(readBin(con, "raw", 10), "abandoned")
  close(con)
  invisible(gc())
  con <- qb_file(b$gz, "rb", index = TRUE)
  expect_identical(readBin(con, "raw", 10), b$whole[1:10])
  close(con)
})
