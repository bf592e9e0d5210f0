# seek() on qb_file() connections: by uncompressed offset in zstd files with
# a seek table and in BGZF files, a position report everywhere else.

seek_text <- function(n = 4000L) {
  set.seed(11)
  words <- c("seek", "frame", "offset", "block", "table", "member", "line",
             "\u00e9t\u00e9")
  lines <- vapply(seq_len(n), function(i) {
    sprintf("%05d %s", i, paste(sample(words, 1 + i %% 9, TRUE), collapse = " "))
  }, "")
  charToRaw(enc2utf8(paste0(paste(lines, collapse = "\n"), "\n")))
}

# A file made by bgzip from `bytes` (skips without bgzip).
seek_bgzip_file <- function(bytes, args = character()) {
  path <- temp_bytes_file(bytes, ".txt")
  expect_identical(tool_status("bgzip", c(args, "-f", shQuote(path))), 0L)
  paste0(path, ".gz")
}

# The seekable files of one content: name = list(path, plain bytes).
seek_inputs <- function() {
  x <- seek_text()
  payload <- read_all_bytes(test_path("fixtures", "payload.txt"))
  list(
    bgzip = list(path = seek_bgzip_file(x), x = x),
    "bgzip -l 1" = list(path = seek_bgzip_file(x, c("-l", "1")), x = x),
    "zstd frame_size" = list(path = temp_bytes_file(
      qb_compress(x, "zstd", frame_size = 20000), ".zst"), x = x),
    "seekable.zst (python)" = list(
      path = test_path("fixtures", "seekable.zst"), x = payload),
    "seekable_plain.zst (python)" = list(
      path = test_path("fixtures", "seekable_plain.zst"), x = payload)
  )
}

# The plain bytes [from, from + n), cut at the end.
seek_slice <- function(x, from, n) {
  if (from >= length(x)) return(raw(0))
  x[(from + 1):min(length(x), from + n)]
}

test_that("seek() moves to uncompressed offsets of seekable zstd and BGZF files", {
  for (name in names(inputs <- seek_inputs())) {
    input <- inputs[[name]]
    x <- input$x
    n <- length(x)
    f <- qb_frames(input$path)
    expect_gt(nrow(f), 2)
    con <- qb_file(input$path, "rb")
    on.exit(close(con))
    expect_true(isSeekable(con), info = name)
    expect_identical(seek(con), 0)
    offsets <- c(start = 0, "inside a frame" = f$offset[2] + 17,
                 "frame boundary" = f$offset[3],
                 "before a boundary" = f$offset[3] - 2,
                 "last byte" = n - 1, "at the end" = n, "past the end" = n + 1000)
    at <- 0
    for (what in names(offsets)) {
      off <- offsets[[what]]
      # The return value is the position before the move.
      expect_identical(seek(con, off), at, info = paste(name, what))
      expect_identical(seek(con), off)
      got <- readBin(con, "raw", 300)
      expect_identical(got, seek_slice(x, off, 300), info = paste(name, what))
      at <- off + length(got)
      expect_identical(seek(con), at)
    }
    # Origins "current" and "end".
    seek(con, f$offset[2] + 5)
    seek(con, 100, "current")
    expect_identical(readBin(con, "raw", 50), seek_slice(x, f$offset[2] + 105, 50))
    seek(con, -150, "current")
    expect_identical(readBin(con, "raw", 10), seek_slice(x, f$offset[2] + 5, 10))
    seek(con, -10, "end")
    expect_identical(readBin(con, "raw", 100), seek_slice(x, n - 10, 100),
                     info = name)
    # Back to a place, then everything to the end across frames.
    seek(con, f$offset[2] - 1)
    expect_identical(readBin(con, "raw", n), seek_slice(x, f$offset[2] - 1, n))
    expect_quibra_error(seek(con, -1), "invalid_argument")
    close(con)
    on.exit()
  }
})

test_that("reading text after seek() starts at the new place, in any encoding", {
  x <- seek_text()
  lines <- strsplit(rawToChar(x), "\n", fixed = TRUE)[[1]]
  Encoding(lines) <- "UTF-8"
  starts <- c(0, cumsum(nchar(lines, type = "bytes") + 1))  # line k at starts[k]
  path <- seek_bgzip_file(x)
  f <- qb_frames(path)
  con <- qb_file(path, "r")
  on.exit(close(con))
  expect_true(isSeekable(con))
  for (k in c(1, 2000, which(starts > f$offset[3])[1], length(lines))) {
    seek(con, starts[k])
    expect_identical(readLines(con, n = 3, encoding = "UTF-8"),
                     lines[k:min(length(lines), k + 2)], info = k)
  }
  # A line pushed back belongs to the old place.
  pushBack("not from the file", con)
  seek(con, starts[10])
  expect_identical(readLines(con, n = 1, encoding = "UTF-8"), lines[10])
  close(con)

  # Re-encoded text: latin1 in the file, seek to a line in the middle of a
  # multi-byte character's neighbourhood, and back to the start.
  latin <- iconv(lines, "UTF-8", "latin1", toRaw = TRUE)
  lx <- unlist(lapply(latin, function(l) c(l, as.raw(10))))
  lstarts <- c(0, cumsum(lengths(latin) + 1))
  lpath <- seek_bgzip_file(lx)
  con <- qb_file(lpath, "r", encoding = "latin1")
  for (k in c(3000, 7, 1)) {
    seek(con, lstarts[k])
    expect_identical(enc2utf8(readLines(con, n = 2)), lines[k:(k + 1)], info = k)
  }
})

test_that("bgzip -b -s and a seek then a read give the same bytes", {
  x <- seek_text()
  gz <- seek_bgzip_file(x)
  expect_identical(tool_status("bgzip", c("-r", shQuote(gz))), 0L)
  on.exit(unlink(c(gz, paste0(gz, ".gzi"))))
  con <- qb_file(gz, "rb")
  on.exit(close(con), add = TRUE)
  for (r in list(c(0, 100), c(65270, 30), c(70000, 50000), c(length(x) - 5, 5))) {
    want <- tool_output("bgzip", c("-b", format(r[1], scientific = FALSE),
                                    "-s", format(r[2], scientific = FALSE),
                                    shQuote(gz)))
    seek(con, r[1])
    expect_identical(readBin(con, "raw", r[2]), want, info = r[1])
  }
})

test_that("other connections report their position and refuse to move", {
  x <- seek_text()
  refused <- list(
    "zstd, one frame" = function() qb_file(temp_bytes_file(qb_compress(x, "zstd"), ".zst"), "rb"),
    "gzip (gzip)" = function() qb_file(temp_bytes_file(
      api_tool_compress("gzip", c("-c", "-n"), x), ".gz"), "rb"),
    "lz4 (lz4)" = function() qb_file(temp_bytes_file(
      api_tool_compress("lz4", c("-q", "-c"), x), ".lz4"), "rb"),
    "plain file" = function() qb_file(temp_bytes_file(x, ".txt"), "rb"),
    "BGZF read through qb_con()" = function() qb_con(file(seek_bgzip_file(x), "rb")),
    # Read as it is: the compressed bytes.
    "BGZF read as identity" = function() {
      path <- seek_bgzip_file(x)
      structure(qb_file(path, "rb", codec = "identity"),
                bytes = read_all_bytes(path))
    }
  )
  for (name in names(refused)) {
    con <- refused[[name]]()
    y <- if (is.null(attr(con, "bytes"))) x else attr(con, "bytes")
    expect_false(isSeekable(con), info = name)
    expect_identical(readBin(con, "raw", 1000), y[1:1000], info = name)
    expect_identical(seek(con), 1000, info = name)
    err <- expect_quibra_error(seek(con, 10), "unsupported")
    expect_match(conditionMessage(err),
                 "can seek only in seekable zstd \\(written with frame_size\\) and BGZF files",
                 info = name)
    # The refusal leaves the connection where it was.
    expect_identical(readBin(con, "raw", 10), y[1001:1010], info = name)
    close(con)
  }
  path <- tempfile(fileext = ".zst")
  con <- qb_file(path, "wb")
  on.exit(unlink(path))
  writeBin(x[1:100], con)
  expect_false(isSeekable(con))
  expect_identical(seek(con), 100)
  err <- expect_quibra_error(seek(con, 0), "unsupported")
  expect_match(conditionMessage(err), "open for writing cannot seek")
  writeBin(x[101:200], con)
  close(con)
  expect_identical(qb_decompress(read_all_bytes(path)), x[1:200])
})

test_that("a damaged or lying seek table is invalid data at the seek, not before", {
  payload <- read_all_bytes(test_path("fixtures", "payload.txt"))
  z <- read_all_bytes(test_path("fixtures", "seekable.zst"))
  n <- length(z)
  count <- 6L  # the fixture's frames of 8,192 bytes
  entries_at <- n - 9 - 12 * count  # first entry, from 1
  put32 <- function(bytes, at, value) {
    bytes[at:(at + 3)] <- writeBin(as.integer(value), raw(), size = 4,
                                   endian = "little")
    bytes
  }
  cases <- list(
    "count the file cannot hold" = put32(z, n - 8, 100000000L),
    "count one more" = put32(z, n - 8, count + 1L),
    "compressed size past the end" = put32(z, entries_at, 100000L),
    "sizes that do not add up" = put32(z, entries_at, 10L),
    # The first frame's entry lies; the seek goes to the fourth frame.
    "decompressed size that lies" = put32(z, entries_at + 4, 9000L),
    "huge decompressed size" = put32(z, entries_at + 4, 2000000000L),
    "reserved bits" = { b <- z; b[n - 4] <- as.raw(0x84); b }
  )
  for (name in names(cases)) {
    path <- temp_bytes_file(cases[[name]], ".zst")
    con <- qb_file(path, "rb")
    expect_true(isSeekable(con), info = name)
    err <- expect_quibra_error(seek(con, 3 * 8192 + 10), "invalid_data")
    expect_match(conditionMessage(err), "seek table", info = name)
    # Refused before anything moved: reading goes on from where it was.
    expect_identical(readBin(con, "raw", 100), payload[1:100], info = name)
    close(con)
    unlink(path)
  }
  # A damaged frame: the seek into it decodes it and fails; a seek into
  # another frame reads.
  frames <- qb_frames(z)
  path <- temp_bytes_file(api_flip(z, frames$compressed_offset[3] + 40), ".zst")
  con <- qb_file(path, "rb")
  expect_error(seek(con, 2 * 8192 + 100), class = "quibra_error")
  close(con)
  con <- qb_file(path, "rb")
  seek(con, 8192 + 1)
  expect_identical(readBin(con, "raw", 100), payload[8193 + 1:100])
  close(con)
})

test_that("a cut BGZF file is truncated for every decode", {
  x <- seek_text(20000L)
  gz <- seek_bgzip_file(x)
  on.exit(unlink(gz))
  bytes <- read_all_bytes(gz)
  expect_gt(nrow(qb_frames(bytes)), 2L)
  # Cut inside the last data block (bgzip ends with an empty block).
  cut <- bytes[seq_len(length(bytes) - 28L - 100L)]
  path <- temp_bytes_file(cut, ".gz")
  on.exit(unlink(path), add = TRUE)
  expect_quibra_error(qb_decompress(cut, threads = 1), "truncated")
  expect_quibra_error(qb_decompress(cut, threads = 2), "truncated")
  expect_quibra_error(qb_decompress_file(path, tempfile(), threads = 2),
                      "truncated")
  con <- qb_file(path, "rb")
  on.exit(close(con), add = TRUE)
  expect_quibra_error(readBin(con, "raw", length(x)), "truncated")
})
