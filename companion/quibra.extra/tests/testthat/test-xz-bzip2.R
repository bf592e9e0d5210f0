# xz and bzip2 against the programs of the same names and against base R's
# memCompress() and memDecompress().

tool_path <- function(program) {
  path <- Sys.which(program)
  skip_if_not(nzchar(path), paste(program, "is not installed"))
  path
}

# Runs `program args < input > output` on bytes; returns the output.
run_tool <- function(program, args, input) {
  a <- tempfile()
  b <- tempfile()
  on.exit(unlink(c(a, b)))
  writeBin(input, a)
  status <- system2(tool_path(program), args, stdin = a, stdout = b)
  expect_identical(status, 0L)
  readBin(b, "raw", file.size(b))
}

set.seed(27)
lines <- charToRaw(paste(sprintf("row %d,%f,%s", 1:20000, runif(20000),
                                 sample(letters, 20000, TRUE)), collapse = "\n"))
noise <- as.raw(sample(0:255, 300000, TRUE))

formats <- list(
  list(codec = "xz", program = "xz", mem = "xz", levels = c(0, 6, 9)),
  list(codec = "bzip2", program = "bzip2", mem = "bzip2", levels = c(1, 9))
)

test_that("the programs read what quibra writes, and quibra what they write", {
  for (f in formats) {
    for (x in list(lines, noise, raw(0))) {
      for (level in f$levels) {
        z <- qb_compress(x, f$codec, level = level)
        expect_identical(run_tool(f$program, c("-d", "-c"), z), x,
                         info = paste(f$codec, level))
        made <- run_tool(f$program, c(paste0("-", level), "-c"), x)
        expect_identical(qb_decompress(made), x, info = paste(f$codec, level))
        expect_identical(qb_detect(made), f$codec)
      }
    }
    # Concatenated streams, as `cat a.xz b.xz` makes; the programs read
    # them as one, and so does quibra (unless asked not to).
    a <- run_tool(f$program, "-c", lines)
    b <- qb_compress(noise, f$codec)
    expect_identical(qb_decompress(c(a, b)), c(lines, noise), info = f$codec)
    expect_identical(run_tool(f$program, c("-d", "-c"), c(a, b)), c(lines, noise))
    expect_error(qb_decompress(c(a, b), concatenated = FALSE),
                 class = "quibra_error_trailing")
    expect_error(qb_decompress(c(a, as.raw(1:9))), class = "quibra_error_trailing")
    expect_identical(qb_decompress(c(a, as.raw(1:9)), trailing = "ignore"), lines)
  }
})

test_that("xz stream padding is part of the stream, and the next stream follows it", {
  # `xz -d` reads NUL bytes in groups of four after a stream as its padding.
  a <- run_tool("xz", "-c", lines)
  b <- run_tool("xz", "-c", charToRaw("second stream"))
  both <- c(lines, charToRaw("second stream"))
  expect_identical(run_tool("xz", c("-d", "-c"), c(a, raw(8), b)), both)
  cases <- list(
    list(x = c(a, raw(4)), want = lines),
    list(x = c(a, raw(4)), want = lines, concatenated = FALSE),
    list(x = c(a, raw(12), b, raw(4)), want = both),
    list(x = c(a, raw(4), b), want = both, trailing = "ignore"),
    list(x = c(a, raw(4), b), kind = "trailing", concatenated = FALSE),
    list(x = c(a, raw(3)), kind = "trailing"),
    list(x = c(a, raw(6)), want = lines, trailing = "ignore")
  )
  for (case in cases) {
    args <- list(case$x, "xz",
                 trailing = if (is.null(case$trailing)) "error" else case$trailing,
                 concatenated = !isFALSE(case$concatenated))
    label <- paste(length(case$x), args$trailing, args$concatenated)
    if (is.null(case$kind)) {
      expect_identical(do.call(qb_decompress, args), case$want, info = label)
      if (!args$concatenated) next
      # The same in pieces of 3 bytes, through a stream decoder.
      d <- quibra::qb_decoder("xz", trailing = args$trailing,
                              concatenated = args$concatenated)
      starts <- seq(1, length(case$x), by = 3)
      out <- unlist(lapply(starts, function(i) {
        quibra::qb_stream_process(d, case$x[i:min(i + 2, length(case$x))])
      }))
      out <- c(out, quibra::qb_stream_process(d, raw(0), finish = TRUE))
      expect_identical(out, case$want, info = paste(label, "in pieces"))
    } else {
      expect_error(do.call(qb_decompress, args),
                   class = paste0("quibra_error_", case$kind), info = label)
    }
  }
})

test_that("base R's memCompress() and memDecompress() agree", {
  for (f in formats) {
    for (x in list(lines, noise)) {
      expect_identical(memDecompress(qb_compress(x, f$codec), f$mem), x)
      expect_identical(qb_decompress(memCompress(x, f$mem)), x)
    }
  }
})

test_that("corrupt, truncated and hostile streams give classed errors", {
  for (f in formats) {
    z <- qb_compress(lines, f$codec)
    expect_error(qb_decompress(z[seq_len(length(z) - 7)], f$codec),
                 class = "quibra_error_truncated")
    bad <- z
    at <- length(z) %/% 2
    bad[at] <- as.raw(bitwXor(as.integer(bad[at]), 0x40L))
    expect_error(qb_decompress(bad, f$codec), class = "quibra_error")
    bomb <- qb_compress(raw(5e7), f$codec, level = 1)
    err <- expect_error(qb_decompress(bomb, max_output = 1e6),
                        class = "quibra_error_output_limit")
    expect_lte(err$output_bytes, 1e6)
    expect_error(qb_decompress(bomb, max_ratio = 100),
                 class = "quibra_error_ratio_limit")
    expect_error(qb_compress(lines, f$codec, level = 10),
                 class = "quibra_error_invalid_argument")
  }
})

test_that("streams, connections and files work with both", {
  for (f in formats) {
    enc <- quibra::qb_encoder(f$codec)
    pieces <- split(lines, ceiling(seq_along(lines) / 7000))
    z <- c(unlist(lapply(pieces, function(p) quibra::qb_stream_process(enc, p))),
           quibra::qb_stream_process(enc, raw(0), finish = TRUE))
    expect_identical(run_tool(f$program, c("-d", "-c"), z), lines)

    path <- tempfile(fileext = paste0(".", f$codec))
    con <- quibra::qb_file(path, "wb", codec = f$codec)
    writeBin(lines, con)
    close(con)
    expect_identical(run_tool(f$program, c("-d", "-c"), readBin(path, "raw", 1e7)), lines)
    con <- quibra::qb_file(path, "rb", codec = f$codec)
    expect_identical(readBin(con, "raw", 1e7), lines)
    close(con)
    out <- tempfile()
    quibra::qb_decompress_file(path, out, codec = f$codec)
    expect_identical(readBin(out, "raw", 1e7), lines)
    unlink(c(path, out))
  }
})
