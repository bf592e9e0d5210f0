# Checkpoint indexes of ordinary gzip, zlib and deflate files: built,
# written, read back, used by qb_read_range(), and refused when they do not
# belong to the file.  The fixtures (fixtures/index/make.sh) hold 200000
# bytes of text written by gzip -1/-9, pigz, bgzip -i and Python's zlib,
# and a gzip file of four members.

index_fixture <- function(name) test_path("fixtures", "index", name)

index_files <- data.frame(
  file = c("text-1.gz", "text-9.gz", "text-pigz.gz", "multi.gz", "text.zz",
           "text.deflate", "text.bgz"),
  codec = c("auto", "auto", "gzip", "auto", "auto", "deflate-raw", "auto"),
  decode = c("gzip", "gzip", "gzip", "gzip", "zlib", "deflate-raw", "gzip"),
  stringsAsFactors = FALSE)

index_whole <- function(row) {
  qb_decompress(readBin(index_fixture(row$file), "raw", 1e6), row$decode)
}

test_that("ranges read through an index are the bytes of the whole decode", {
  for (i in seq_len(nrow(index_files))) {
    row <- index_files[i, ]
    path <- index_fixture(row$file)
    whole <- index_whole(row)
    ix <- qb_index(path, spacing = 65536, codec = row$codec)
    expect_s3_class(ix, "qb_index")
    # Across checkpoints (every 64 KiB of output at the least), across the
    # member ends of multi.gz (100000 and 100001), the start and the end.
    ranges <- rbind(c(0, 1), c(65530, 20), c(99990, 20), c(100000, 2),
                    c(130000, 70000), c(199990, 1e6), c(length(whole), 5),
                    c(length(whole) + 9, 5), c(0, length(whole)))
    for (k in seq_len(nrow(ranges))) {
      off <- ranges[k, 1]
      len <- ranges[k, 2]
      want <- if (off >= length(whole)) raw(0) else
        whole[(off + 1):min(length(whole), off + len)]
      expect_identical(qb_read_range(path, off, len, index = ix), want,
                       info = sprintf("%s at %s", row$file, off))
    }
    # The same index serves the bytes in memory.
    bytes <- readBin(path, "raw", 1e6)
    expect_identical(qb_read_range(bytes, 150000, 10, index = ix),
                     whole[150001:150010], info = row$file)
  }
})

test_that("an index survives saveRDS() and its own file format", {
  path <- index_fixture("multi.gz")
  whole <- index_whole(index_files[4, ])
  ix <- qb_index(path, spacing = 65536)
  rds <- tempfile(fileext = ".rds")
  saveRDS(ix, rds)
  again <- readRDS(rds)
  expect_identical(qb_read_range(path, 100000, 3, index = again),
                   whole[100001:100003])
  ixfile <- tempfile(fileext = ".qbi")
  expect_identical(qb_index_write(ix, ixfile), ixfile)
  back <- qb_index_read(ixfile, path)
  expect_identical(as.vector(unclass(back)), as.vector(unclass(ix)))
  expect_identical(qb_read_range(path, 190000, 100, index = back),
                   whole[190001:190100])
})

test_that("bgzip's .gzi files are read, checked and written", {
  path <- index_fixture("text.bgz")
  gzi <- index_fixture("text.bgz.gzi")
  whole <- index_whole(index_files[7, ])
  ix <- qb_index_read(gzi, path)
  expect_identical(qb_read_range(path, 65270, 20, index = ix),
                   whole[65271:65290])
  out <- tempfile(fileext = ".gzi")
  qb_index_write(ix, out, format = "gzi")
  expect_identical(readBin(out, "raw", 1e4), readBin(gzi, "raw", 1e4))
  # The index qb_index() makes of a BGZF file is the same block list.
  qb_index_write(qb_index(path), out, format = "gzi")
  expect_identical(readBin(out, "raw", 1e4), readBin(gzi, "raw", 1e4))
  # Checkpoints of a file that is not BGZF have no .gzi form.
  expect_error(qb_index_write(qb_index(index_fixture("text-9.gz"),
                                      spacing = 65536), out, format = "gzi"),
               class = "quibra_error_unsupported")
})

test_that("damaged, truncated, foreign and stale index files are refused", {
  path <- index_fixture("text-9.gz")
  ixfile <- tempfile()
  qb_index_write(qb_index(path, spacing = 65536), ixfile)
  bytes <- readBin(ixfile, "raw", 1e6)
  write_bytes <- function(b) {
    f <- tempfile()
    writeBin(b, f)
    f
  }
  flip <- function(b, at) {
    b[at] <- xor(b[at], as.raw(0x40))
    b
  }
  gzi <- readBin(index_fixture("text.bgz.gzi"), "raw", 1e4)
  copy <- tempfile(fileext = ".gz")
  file.copy(path, copy)
  stale <- readBin(copy, "raw", 1e6)
  writeBin(c(stale, qb_compress(charToRaw("more"), "gzip")), copy)
  cases <- list(
    list("a byte of the header", write_bytes(flip(bytes, 20)), path, "invalid_data"),
    list("a byte of an entry", write_bytes(flip(bytes, 64 + 48 + 3)), path, "invalid_data"),
    list("a byte of a window", write_bytes(flip(bytes, length(bytes) - 100)), path, "invalid_data"),
    list("cut short", write_bytes(bytes[1:(length(bytes) - 10)]), path, "invalid_data"),
    list("empty", write_bytes(raw(0)), path, "invalid_data"),
    list("no index", index_fixture("text-1.gz"), path, "invalid_data"),
    list("another file's", ixfile, index_fixture("text-1.gz"), "invalid_argument"),
    list("the file before it changed", ixfile, copy, "invalid_argument"),
    list("a .gzi of another file", index_fixture("text.bgz.gzi"), path, "invalid_data"),
    list("a .gzi cut short", write_bytes(gzi[1:20]), index_fixture("text.bgz"), "invalid_data"),
    list("a .gzi with a shifted entry", write_bytes(flip(gzi, 9)), index_fixture("text.bgz"), "invalid_data")
  )
  for (case in cases) {
    expect_error(qb_index_read(case[[2]], case[[3]]),
                 class = paste0("quibra_error_", case[[4]]), info = case[[1]])
  }
  # An index loaded before the file changed is refused at its next use.
  file.copy(path, copy, overwrite = TRUE)
  ix <- qb_index(copy, spacing = 65536)
  writeBin(stale[-length(stale)], copy)
  expect_error(qb_read_range(copy, 10, 10, index = ix),
               class = "quibra_error_invalid_argument")
})

test_that("forged index objects are classed errors", {
  path <- index_fixture("text-9.gz")
  ix <- qb_index(path, spacing = 65536)
  forged <- ix
  forged[70] <- xor(forged[70], as.raw(1))
  cases <- list(
    list(list(), "invalid_argument"),
    list(unclass(ix), "invalid_argument"),
    list(structure(1:3, class = "qb_index"), "invalid_argument"),
    list(structure(raw(200), class = "qb_index"), "invalid_data"),
    list(forged, "invalid_data"),
    list(qb_index(index_fixture("text.zz"), spacing = 65536), "invalid_argument")
  )
  for (case in cases) {
    expect_error(qb_read_range(path, 0, 10, index = case[[1]]),
                 class = paste0("quibra_error_", case[[2]]))
  }
})

test_that("what does not decode has no index, with the decoder's error", {
  path <- index_fixture("text-9.gz")
  bytes <- readBin(path, "raw", 1e6)
  damaged <- bytes
  damaged[length(bytes) - 5L] <- xor(damaged[length(bytes) - 5L], as.raw(1))
  for (x in list(bytes[1:30000], damaged, c(bytes, as.raw(0)))) {
    want <- tryCatch(qb_decompress(x, "gzip"), error = function(e) class(e)[[1]])
    expect_error(qb_index(x), class = want)
  }
  expect_error(qb_index(charToRaw(strrep("plain text ", 100))),
               class = "quibra_error_unsupported")
  expect_error(qb_index(path, spacing = 1000), class = "quibra_error_invalid_argument")
  expect_error(qb_index(path, codec = "zstd"), class = "quibra_error_invalid_argument")
  expect_error(qb_index(tempfile()), class = "quibra_error_io")
  expect_error(qb_index_read(tempfile(), path), class = "quibra_error_io")
  expect_error(qb_index_write(qb_index(path), tempfile(), format = "bgzf"),
               class = "quibra_error_invalid_argument")
})

test_that("decoding through an index on several threads is one thread's decode", {
  for (i in seq_len(nrow(index_files))) {
    row <- index_files[i, ]
    path <- index_fixture(row$file)
    x <- readBin(path, "raw", 1e6)
    whole <- index_whole(row)
    ix <- qb_index(path, spacing = 65536, codec = row$codec)
    for (threads in c(1L, 2L, 4L)) {
      expect_identical(qb_decompress(x, threads = threads, index = ix), whole,
                       info = sprintf("%s, %d threads", row$file, threads))
      out <- tempfile()
      qb_decompress_file(path, out, threads = threads, index = ix)
      expect_identical(readBin(out, "raw", 1e6), whole,
                       info = sprintf("%s to a file, %d threads", row$file, threads))
    }
  }
})

test_that("damaged data decoded through an index fails as one thread fails", {
  # Four gzip files one after the other: long enough that the damage is
  # outside the head and tail the index is checked against.
  parts <- c("text-1.gz", "text-9.gz", "text-pigz.gz", "multi.gz")
  good <- unlist(lapply(parts, function(p) readBin(index_fixture(p), "raw", 1e6)))
  path <- tempfile(fileext = ".gz")
  writeBin(good, path)
  ix <- qb_index(path, spacing = 65536)
  crc_at <- 46689 + 38682 - 7  # text-9.gz's CRC-32, from 1
  for (at in c(70000, 75000, 90000, crc_at)) {
    bad <- good
    bad[at] <- xor(bad[at], as.raw(1))
    writeBin(bad, path)
    one <- tryCatch(qb_decompress(bad), error = function(e) class(e)[[1]])
    expect_match(one, "^quibra_error_")
    for (threads in c(1L, 3L)) {
      expect_error(qb_decompress(bad, threads = threads, index = ix), class = one,
                   info = sprintf("byte %d, %d threads", at, threads))
      expect_error(qb_decompress_file(path, tempfile(), threads = threads,
                                      index = ix), class = one,
                   info = sprintf("file, byte %d, %d threads", at, threads))
    }
  }
  writeBin(good, path)
  x <- good
  expect_error(qb_decompress(x, max_output = 1000, index = ix),
               class = "quibra_error_output_limit")
  expect_error(qb_decompress(x, max_ratio = 2, index = ix),
               class = "quibra_error_ratio_limit")
  expect_error(qb_decompress(x, concatenated = FALSE, index = ix),
               class = "quibra_error_invalid_argument")
  expect_error(qb_decompress(x, "zlib", index = ix),
               class = "quibra_error_invalid_argument")
  expect_error(qb_decompress(readBin(index_fixture("text-9.gz"), "raw", 1e6),
                             index = ix),
               class = "quibra_error_invalid_argument")
})

test_that("seek() on qb_file(index = ) reads on from any offset, backwards too", {
  for (i in seq_len(nrow(index_files))) {
    row <- index_files[i, ]
    path <- index_fixture(row$file)
    whole <- index_whole(row)
    ix <- qb_index(path, spacing = 65536, codec = row$codec)
    con <- qb_file(path, "rb", codec = row$decode, index = ix)
    expect_true(isSeekable(con))
    for (off in c(150000, 99999, 5, 131072, 197000)) {
      seek(con, off)
      expect_identical(readBin(con, "raw", 3000), whole[(off + 1):(off + 3000)],
                       info = sprintf("%s at %d", row$file, off))
      expect_identical(seek(con), off + 3000)
    }
    seek(con, -10, origin = "end")
    expect_identical(readBin(con, "raw", 100), tail(whole, 10))
    seek(con, length(whole) + 10)
    expect_length(readBin(con, "raw", 100), 0L)
    close(con)
  }
  # Text mode: lines from the middle.
  path <- index_fixture("text-9.gz")
  con <- qb_file(path, "r", index = qb_index(path, spacing = 65536))
  seek(con, 70011)
  expect_identical(readLines(con, 1), "004182,alpha,xxx")
  close(con)
})

test_that("a qb_file() index of another file, or of a file that changed, is refused", {
  path <- index_fixture("text-9.gz")
  ix <- qb_index(path, spacing = 65536)
  expect_error(qb_file(index_fixture("text-1.gz"), index = ix),
               class = "quibra_error_invalid_argument")
  expect_error(qb_file(path, "w", index = ix), class = "quibra_error_invalid_argument")
  expect_error(qb_file(path, index = raw(10)), class = "quibra_error_invalid_argument")
  copy <- tempfile(fileext = ".gz")
  file.copy(path, copy)
  con <- qb_file(copy, "rb", index = ix)
  seek(con, 100000)
  expect_length(readBin(con, "raw", 10), 10L)
  cat("more", file = copy, append = TRUE)
  expect_error(seek(con, 10), class = "quibra_error_invalid_argument")
  close(con)
})

test_that("index calls abandoned in their interrupt check leave nothing behind", {
  # The test hook unwinds at the first check, as an interrupt would; the
  # workers of a parallel decode are stopped before R goes on.
  parts <- c("text-1.gz", "text-9.gz", "text-pigz.gz", "multi.gz")
  path <- tempfile(fileext = ".gz")
  writeBin(unlist(lapply(parts, function(p) readBin(index_fixture(p), "raw", 1e6))),
           path)
  x <- readBin(path, "raw", 1e6)
  ix <- qb_index(path, spacing = 65536)
  whole <- qb_decompress(x)
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  cases <- list(
    index = function() qb_index(path, spacing = 65536),
    range = function() qb_read_range(path, 500000, 10, index = ix),
    workers = function() qb_decompress(x, threads = 3, index = ix),
    file_workers = function() qb_decompress_file(path, tempfile(), threads = 3,
                                                 index = ix)
  )
  for (name in names(cases)) {
    .Call(quibra:::quibra_r_test_unwind_after, 1)
    expect_error(cases[[name]](), "abandoned", info = name)
  }
  .Call(quibra:::quibra_r_test_unwind_after, 0)
  invisible(gc())
  expect_identical(qb_decompress(x, threads = 3, index = ix), whole)
})
