test_that("raw and character data round-trip through every codec", {
  bytes <- api_bytes()
  text <- api_text()
  for (codec in api_codecs) {
    z <- qb_compress(bytes, codec)
    expect_type(z, "raw")
    expect_identical(qb_decompress(z, codec), bytes, info = codec)
    expect_identical(qb_decompress(qb_compress(text, codec), codec,
                                   as = "character"),
                     text, info = codec)
    expect_identical(qb_decompress(qb_compress(raw(), codec), codec), raw(),
                     info = codec)
  }
})

test_that("a character vector is joined with newlines, like memCompress", {
  z <- qb_compress(c("first", "second", NA), "gzip")
  expect_identical(qb_decompress(z, as = "character"), "first\nsecond\nNA")
  expect_identical(qb_decompress(z),
                   memDecompress(memCompress(c("first", "second", NA), "none"),
                                 "none"))
})

test_that("levels change the output and stay within the codec's range", {
  text <- api_text()
  fast <- qb_compress(text, "zstd", level = 1)
  best <- qb_compress(text, "zstd", level = 19)
  expect_lt(length(best), length(fast))
  expect_identical(qb_compress(text, "gzip", level = 6L),
                   qb_compress(text, "gzip"))
  expect_identical(qb_decompress(best, as = "character"), text)

  for (level in list(api_deflate_level_max + 1, -1, 1.5, NA, "9", c(1, 2),
                     Inf)) {
    err <- expect_quibra_error(qb_compress(text, "gzip", level = level),
                               "invalid_argument", codec = "gzip")
    expect_match(conditionMessage(err),
                 paste("from 0 to", api_deflate_level_max), fixed = TRUE)
  }
  expect_quibra_error(qb_compress(text, "identity", level = 1),
                      "invalid_argument", codec = "identity")
})

test_that("auto decompresses every detectable format made by the usual tools", {
  data <- charToRaw(api_text())
  made <- api_tool_outputs(data)
  expect_setequal(names(made), api_detectable)
  for (codec in names(made)) {
    expect_identical(qb_decompress(made[[codec]]), data, info = codec)
    expect_identical(qb_decompress(made[[codec]], codec), data, info = codec)
  }
})

test_that("auto refuses data without a signature and asks for a codec name", {
  data <- charToRaw(api_text())
  for (codec in c("deflate-raw", "lz4-block")) {
    err <- expect_quibra_error(qb_decompress(qb_compress(data, codec)),
                               "unsupported")
    expect_match(conditionMessage(err), "name the codec", fixed = TRUE)
    expect_identical(err$codec, NA_character_)
  }
  expect_quibra_error(qb_decompress(raw()), "unsupported")
})

test_that("concatenated gzip members and zstd frames decode as one output", {
  a <- charToRaw("first part, ")
  b <- charToRaw("second part")
  expect_identical(qb_decompress(c(qb_compress(a, "gzip"),
                                   qb_compress(b, "gzip"))), c(a, b))
  expect_identical(qb_decompress(c(qb_compress(a, "zstd"),
                                   qb_compress(b, "zstd"))), c(a, b))
})

test_that("max_output stops decompression at the limit, and Inf means none", {
  data <- raw(100000)
  z <- qb_compress(data, "gzip")
  expect_identical(qb_decompress(z, max_output = 100000), data)
  expect_identical(qb_decompress(z, max_output = Inf), data)
  err <- expect_quibra_error(qb_decompress(z, max_output = 99999),
                             "output_limit", codec = "gzip")
  expect_identical(err$status, 11L)
  expect_identical(err$output_bytes, 99999)
  expect_match(conditionMessage(err),
               "gzip decompression failed: output size limit exceeded (max_output = 99,999 bytes)",
               fixed = TRUE)
})

test_that("max_ratio stops data that expands too much", {
  z <- qb_compress(raw(100000), "zstd")
  err <- expect_quibra_error(qb_decompress(z, "zstd", max_ratio = 10),
                             "ratio_limit", codec = "zstd")
  expect_identical(err$status, 12L)
  expect_lte(err$output_bytes, 100000)
  expect_identical(qb_decompress(z, max_ratio = 100000), raw(100000))
})

test_that("as = \"character\" refuses output with an embedded NUL", {
  z <- qb_compress(as.raw(c(0x61, 0x00, 0x62)), "zstd")
  err <- expect_quibra_error(qb_decompress(z, as = "character"),
                             "invalid_argument", codec = "zstd")
  expect_match(conditionMessage(err), "byte 2 of 3 is NUL", fixed = TRUE)
  expect_identical(err$output_bytes, 3)
  expect_identical(qb_decompress(z, as = "raw"), as.raw(c(0x61, 0x00, 0x62)))
})

test_that("bad arguments fail before any work, with invalid_argument", {
  z <- qb_compress("some text", "gzip")
  corrupt <- as.raw(c(0x1f, 0x8b, 0x09, 0x00))
  cases <- list(
    function() qb_compress(1:10),
    function() qb_compress(list(as.raw(1))),
    function() qb_compress("x", codec = NA_character_),
    function() qb_compress("x", codec = c("gzip", "zstd")),
    function() qb_decompress("text"),
    function() qb_decompress(z, codec = 3),
    function() qb_decompress(z, as = "string"),
    function() qb_decompress(corrupt, "gzip", max_output = -1),
    function() qb_decompress(corrupt, "gzip", max_output = NA),
    function() qb_decompress(corrupt, "gzip", max_output = 0),
    function() qb_decompress(corrupt, "gzip", max_output = 1.5),
    function() qb_decompress(corrupt, "gzip", max_output = 2^53 + 2),
    function() qb_decompress(corrupt, "gzip", max_output = "100"),
    function() qb_decompress(corrupt, "gzip", max_ratio = -1),
    function() qb_decompress(corrupt, "gzip", max_ratio = NA_integer_),
    function() qb_decompress(corrupt, "gzip", max_ratio = 2^31),
    function() qb_decompress(corrupt, "gzip", max_ratio = c(10, 20))
  )
  for (i in seq_along(cases)) {
    err <- expect_quibra_error(cases[[i]](), "invalid_argument")
    expect_identical(err$status, 4L, info = i)
    expect_identical(err$output_bytes, 0, info = i)
  }
  expect_identical(qb_decompress(z, max_output = 2^53, max_ratio = 1000L),
                   charToRaw("some text"))
})

test_that("unknown and unavailable codecs fail with unsupported", {
  err <- expect_quibra_error(qb_compress("x", "GZIP"), "unsupported",
                             codec = "GZIP")
  expect_identical(err$status, 5L)
  expect_match(conditionMessage(err), "did you mean \"gzip\"", fixed = TRUE)
  expect_quibra_error(qb_decompress(raw(4), "no-such-codec"), "unsupported")
  expect_quibra_error(qb_compress("x", "brotli"), "unsupported",
                      codec = "brotli")
  expect_quibra_error(qb_compress("x", "auto"), "unsupported")
})

# --- the R functions' own path -------------------------------------------
# qb_compress() and qb_decompress() do not go through the runner of the
# registered routines; their results must still be those of the routines.

sizes_fixture <- function(name) {
  readBin(test_path("fixtures", "sizes", name), "raw", 1e6)
}

# The routine's verdict and qb_decompress()'s agree: same bytes, or the same
# status and count.
expect_same_as_routine <- function(z, codec, max_output = 0, info = NULL) {
  s <- decompress_r(z, codec, max_output)
  limit <- if (max_output == 0) Inf else max_output
  got <- tryCatch(qb_decompress(z, codec, max_output = limit),
                  quibra_error = function(e) e)
  if (identical(s$status, 3L)) {
    expect_identical(got, s$bytes, info = info)
  } else {
    expect_s3_class(got, "quibra_error")
    expect_identical(got$status, s$status, info = info)
    expect_identical(got$output_bytes, s$output_bytes, info = info)
  }
}

test_that("both paths give the same bytes across codecs and sizes", {
  set.seed(3)
  inputs <- list(raw(0), as.raw(7), api_text_bytes(),
                 rep(api_bytes(), 12),  # crosses 64 KiB steps
                 as.raw(sample(0:255, 300000, TRUE)))
  for (codec in api_codecs) {
    for (x in inputs) {
      info <- paste(codec, length(x))
      z <- qb_compress(x, codec)
      expect_same_output(z, compress_r(x, codec)$bytes, x, codec, info = info)
      expect_same_as_routine(z, codec, info = info)
      expect_identical(qb_decompress(z, codec), x, info = info)
    }
  }
})

test_that("real tools' files decode as the routine decodes them", {
  dir <- test_path("..", "native", "fixtures")
  skip_if_not(dir.exists(dir))
  files <- list.files(dir, "\\.(gz|zz|zst|lz4|bin|deflate)$", recursive = TRUE,
                      full.names = TRUE)
  for (f in files) {
    x <- readBin(f, "raw", file.size(f))
    codec <- switch(tools::file_ext(f), gz = "gzip", zz = "zlib",
                    zst = "zstd", lz4 = "lz4-frame", deflate = "deflate-raw",
                    bin = if (grepl("lz4", f)) "lz4-block" else "identity")
    expect_same_as_routine(x, codec, info = basename(f))
    expect_same_as_routine(x, codec, max_output = 100, info = basename(f))
  }
})

test_that("declared sizes that lie give the routine's error", {
  # larger, smaller, zero (for LZ4: "unknown") and beyond the limits.
  for (f in list.files(test_path("fixtures", "sizes"), "\\.(zst|lz4)$")) {
    codec <- if (grepl("zst$", f)) "zstd" else "lz4-frame"
    for (limit in c(0, 1e6, 8893, 8892, 100)) {
      expect_same_as_routine(sizes_fixture(f), codec, limit,
                             info = paste(f, limit))
    }
  }
  expect_quibra_error(qb_decompress(sizes_fixture("zstd_larger.zst")),
                      "invalid_data")
  expect_quibra_error(qb_decompress(sizes_fixture("lz4_smaller.lz4")),
                      "invalid_data")
  payload <- sizes_fixture("payload.txt")
  expect_identical(qb_decompress(sizes_fixture("lz4_zero.lz4")), payload)
})

test_that("a zstd window larger than max_output decodes when the output fits", {
  x <- sizes_fixture("window31_five.zst")
  expect_identical(qb_decompress(x, max_output = 1e6), charToRaw("hello"))
  expect_quibra_error(qb_decompress(x, max_output = 4), "output_limit")
})

test_that("expected_size is the exact output size", {
  x <- api_bytes()
  n <- length(x)
  for (codec in api_codecs) {
    z <- qb_compress(x, codec)
    expect_identical(qb_decompress(z, codec, expected_size = n), x,
                     info = codec)
    for (wrong in c(0, n - 1, n + 1, 2^40)) {
      s <- test_stream(z, codec, expected = wrong)
      err <- expect_quibra_error(qb_decompress(z, codec, expected_size = wrong),
                                 "invalid_data")
      expect_identical(err$status, s$status, info = paste(codec, wrong))
      expect_identical(err$output_bytes, s$output_bytes,
                       info = paste(codec, wrong))
    }
    # A smaller max_output governs.
    expect_quibra_error(qb_decompress(z, codec, max_output = n - 1,
                                      expected_size = n), "output_limit")
  }
  for (bad in list(-1, 1.5, NA, "10", c(1, 2), Inf)) {
    err <- expect_quibra_error(qb_decompress(qb_compress(x), expected_size = bad),
                               "invalid_argument")
    expect_match(conditionMessage(err), "`expected_size` must be", fixed = TRUE)
  }
})

test_that("an lz4 block of many pieces decodes whole under every limit", {
  set.seed(5)
  x <- c(charToRaw(strrep("lz4 block over many pieces of input. ", 4000)),
         as.raw(sample(0:255, 200000, TRUE)))
  n <- length(x)
  z <- qb_compress(x, "lz4-block")
  expect_gt(length(z), 200000)
  cases <- list(
    list(expected = n, max = Inf, kind = NA),
    list(expected = NULL, max = Inf, kind = NA),
    list(expected = NULL, max = n, kind = NA),
    list(expected = n, max = n - 1, kind = "output_limit"),
    list(expected = NULL, max = n - 1, kind = "output_limit"),
    list(expected = n - 1, max = Inf, kind = "invalid_data"),
    list(expected = n + 1, max = Inf, kind = "invalid_data")
  )
  for (case in cases) {
    call <- function(input) {
      qb_decompress(input, "lz4-block", expected_size = case$expected,
                    max_output = case$max)
    }
    info <- paste(format(case$expected), case$max)
    if (is.na(case$kind)) {
      expect_identical(call(z), x, info = info)
    } else {
      err <- expect_quibra_error(call(z), case$kind)
      s <- test_stream(z, "lz4-block", chunk = 4096,
                       max_output = if (is.finite(case$max)) case$max else 0,
                       expected = case$expected)
      expect_identical(err$status, s$status, info = info)
    }
  }
  # A cut block fails as the stream fails.
  cut <- z[seq_len(length(z) - 10)]
  expect_quibra_error(qb_decompress(cut, "lz4-block"), "invalid_data")
  expect_quibra_error(qb_decompress(cut, "lz4-block", expected_size = n),
                      "invalid_data")
})

test_that("max_ratio is judged on the whole input", {
  set.seed(4)
  x <- c(raw(1e6), as.raw(sample(0:255, 1e6, TRUE)))
  for (codec in c("gzip", "zlib", "deflate-raw", "zstd", "lz4-frame",
                  "lz4-block")) {
    z <- qb_compress(x, codec)
    expect_identical(qb_decompress(z, codec, max_ratio = 10), x, info = codec)
    err <- expect_quibra_error(qb_decompress(qb_compress(raw(1e5), codec),
                                             codec, max_ratio = 2),
                               "ratio_limit")
    expect_match(conditionMessage(err), "(max_ratio = 2)", fixed = TRUE)
  }
})

test_that("kept contexts work after an error and across levels", {
  x <- api_bytes()
  for (codec in c("zstd", "gzip", "lz4-frame")) {
    z <- qb_compress(x, codec)
    expect_error(qb_decompress(api_flip(z, length(z) %/% 2), codec),
                 class = "quibra_error")
    expect_identical(qb_decompress(z, codec), x)
    row <- qb_codecs()[qb_codecs()$name == codec, ]
    for (level in c(row$level_fast, row$level_best, row$level_fast)) {
      expect_same_output(qb_compress(x, codec, level),
                         compress_r(x, codec, level)$bytes, x, codec,
                         info = paste(codec, level))
    }
  }
})

test_that("an abandoned call leaves nothing half-used and nothing leaked", {
  # The hook unwinds (as an interrupt does) at the second check of a long
  # call; the next calls start clean.
  set.seed(5)
  big <- as.raw(sample(0:255, 4e6, TRUE))
  zeros <- raw(3e7)
  before <- live_counts()
  on.exit(rcall("quibra_r_test_unwind_after", 0))
  cases <- list(
    zstd = function() qb_compress(big, "zstd", 19),
    zstd_workers = function() qb_compress(big, "zstd", 19, threads = 2),
    gzip = function() qb_compress(big, "gzip", 9),
    lz4f = function() qb_compress(big, "lz4-frame", 12),
    zlib_blocks = function() qb_decompress(qb_compress(zeros, "zlib"), "zlib"),
    zstd_flat = function() qb_decompress(qb_compress(zeros, "zstd"), "zstd")
  )
  for (name in names(cases)) {
    rcall("quibra_r_test_unwind_after", 2)
    expect_error(cases[[name]](), "abandoned", info = name)
  }
  rcall("quibra_r_test_unwind_after", 0)
  invisible(gc())
  expect_identical(rcall("quibra_r_blocks_live"), 0)
  expect_identical(live_counts(), before)
  small <- api_bytes()
  for (codec in c("zstd", "gzip", "lz4-frame", "zlib")) {
    z <- qb_compress(small, codec)
    expect_same_output(z, compress_r(small, codec)$bytes, small, codec,
                       info = codec)
    expect_identical(qb_decompress(z, codec), small, info = codec)
  }
  expect_identical(qb_decompress(qb_compress(zeros, "zlib"), "zlib"), zeros)
  part <- big[1:3e5]
  expect_identical(qb_decompress(qb_compress(part, "zstd", 19, threads = 2)),
                   part)
})

test_that("an interrupted compression with workers gives its threads back", {
  tasks <- "/proc/self/task"
  skip_if_not(dir.exists(tasks), "no /proc/self/task to count threads")
  threads_now <- function() length(list.files(tasks))
  set.seed(6)
  big <- as.raw(sample(0:255, 3e7, TRUE))
  invisible(qb_compress(big[1:1e5], "zstd"))
  before <- threads_now()
  on.exit(rcall("quibra_r_test_unwind_after", 0))
  rcall("quibra_r_test_unwind_after", 3)
  expect_error(qb_compress(big, "zstd", 3, threads = 4), "abandoned")
  rcall("quibra_r_test_unwind_after", 0)
  # The context is released by a thread of its own once its workers finish
  # the job at hand; without another quibra call or gc() they all end.
  for (i in 1:600) {
    if (threads_now() <= before) break
    Sys.sleep(0.05)
  }
  expect_lte(threads_now(), before)
})

test_that("the zstd adapter gives the same results on the stable API", {
  # Made by the zstd and pzstd programs, and frames whose sizes lie.
  inputs <- list(
    pzstd = readBin(test_path("fixtures", "pzstd.zst"), "raw", 1e6),
    long28 = readBin(test_path("fixtures", "zstd_long28.zst"), "raw", 1e6),
    sized = sizes_fixture("zstd_sized.zst"),
    larger = sizes_fixture("zstd_larger.zst"),
    smaller = sizes_fixture("zstd_smaller.zst"),
    window31 = sizes_fixture("window31_five.zst"),
    own = qb_compress(rep(api_bytes(), 40), "zstd", level = 5))
  outcome <- function(x, limit) {
    tryCatch(qb_decompress(x, max_output = limit),
             quibra_error = function(e) list(e$status, e$output_bytes))
  }
  run <- function() {
    list(decoded = lapply(inputs, function(x)
           list(outcome(x, Inf), outcome(x, 1e6), outcome(x, 100),
                qb_info(x))),
         encoded = qb_compress(rep(api_bytes(), 40), "zstd", level = 5))
  }
  experimental <- run()
  previous <- rcall("quibra_r_test_zstd_stable", TRUE)
  on.exit(rcall("quibra_r_test_zstd_stable", previous), add = TRUE)
  stable <- run()
  for (name in names(inputs)) {
    expect_identical(stable$decoded[[name]], experimental$decoded[[name]],
                     info = name)
  }
  expect_identical(stable$encoded, experimental$encoded)
})
