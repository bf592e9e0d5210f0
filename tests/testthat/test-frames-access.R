# Random access: qb_read_range() and seek() on qb_file() reach an offset the
# same way, judge an index the same way, and agree with every other surface
# on inputs made by the real tools.

access_payload <- function() read_all_bytes(test_path("fixtures", "payload.txt"))

put32 <- function(bytes, at, value) {
  bytes[at:(at + 3)] <- writeBin(as.integer(value), raw(), size = 4,
                                 endian = "little")
  bytes
}
get32 <- function(bytes, at) {
  sum(as.double(as.integer(bytes[at:(at + 3)])) * 256^(0:3))
}

# A seek table after `frames` (a list of compressed frames), with the
# uncompressed `sizes` (8-byte entries, no checksums).
seek_table_after <- function(frames, sizes) {
  entries <- unlist(lapply(seq_along(frames), function(i) {
    c(put32(raw(4), 1, length(frames[[i]])), put32(raw(4), 1, sizes[[i]]))
  }))
  footer <- c(put32(raw(4), 1, length(frames)), as.raw(0),
              as.raw(c(0xB1, 0xEA, 0x92, 0x8F)))
  body <- c(entries, footer)
  c(unlist(frames), as.raw(c(0x5E, 0x2A, 0x4D, 0x18)),
    put32(raw(4), 1, length(body)), body)
}

# payload.txt in frames of 8,192 bytes written by the zstd program without
# their content sizes, and a seek table.
undeclared_seekable <- function() {
  x <- access_payload()
  starts <- seq(1, length(x), by = 8192)
  chunks <- lapply(starts, function(s) x[s:min(length(x), s + 8191)])
  frames <- lapply(chunks, function(ch) {
    api_tool_compress("zstd", c("-q", "-c", "--no-content-size"), ch)
  })
  seek_table_after(frames, lengths(chunks))
}

# The same class from a range read and from seek() then readBin() on the
# same bytes; a seek refused before the stream moved leaves it readable
# from where it was.
expect_same_refusal <- function(bytes, offset, kind, info) {
  err <- expect_error(qb_read_range(bytes, offset, 100),
                      class = paste0("quibra_error_", kind), info = info)
  path <- temp_bytes_file(bytes, ".zst")
  on.exit(unlink(path))
  expect_error(qb_read_range(path, offset, 100),
               class = paste0("quibra_error_", kind), info = info)
  con <- qb_file(path, "rb")
  on.exit(close(con), add = TRUE)
  expect_error({
    seek(con, offset)
    readBin(con, "raw", 100)
  }, class = paste0("quibra_error_", kind), info = info)
}

test_that("a lying index is refused the same way by range reads and seek()", {
  payload <- access_payload()
  declared <- read_all_bytes(test_path("fixtures", "seekable.zst"))
  undeclared <- undeclared_seekable()
  target <- 3 * 8192 + 10  # inside the fourth frame
  for (input in list(list(name = "declared sizes, 12-byte entries",
                          z = declared, entry = 12),
                     list(name = "no declared sizes, 8-byte entries",
                          z = undeclared, entry = 8))) {
    z <- input$z
    n <- length(z)
    count <- 6L
    e <- function(i) n - 8 - input$entry * count + input$entry * (i - 1)
    c_size <- function(i) get32(z, e(i))
    d_size <- function(i) get32(z, e(i) + 4)
    expect_identical(vapply(1:6, d_size, 0), c(rep(8192, 5), length(payload) - 5 * 8192))
    cases <- list(
      "an entry 1000 bytes longer than its frame" =
        put32(z, e(1) + 4, d_size(1) + 1000),
      "an entry 1000 bytes shorter than its frame" =
        put32(z, e(1) + 4, d_size(1) - 1000),
      "output sizes shifted between two entries" =
        put32(put32(z, e(2) + 4, d_size(2) - 500), e(3) + 4, d_size(3) + 500),
      "compressed sizes shifted between two entries" =
        put32(put32(z, e(2), c_size(2) - 7), e(3), c_size(3) + 7),
      "a compressed size past the end" = put32(z, e(1), 100000L),
      "a count one more" = put32(z, n - 8, count + 1L),
      "a count the file cannot hold" = put32(z, n - 8, 100000000L),
      "a huge output size" = put32(z, e(1) + 4, 2000000000L)
    )
    for (what in names(cases)) {
      info <- paste(input$name, what, sep = ": ")
      expect_same_refusal(cases[[what]], target, "invalid_data", info)
    }
    # Honest: both read the same bytes.
    want <- payload[target + 1:100]
    expect_identical(qb_read_range(z, target, 100), want, info = input$name)
    path <- temp_bytes_file(z, ".zst")
    con <- qb_file(path, "rb")
    seek(con, target)
    expect_identical(readBin(con, "raw", 100), want, info = input$name)
    close(con)
  }
})

test_that("a table claiming huge frames is refused before anything is sized", {
  # 4000 entries of 1 GiB over a 36 KB file: refused by the first frame's
  # own header, not by an allocation.
  x <- access_payload()
  z <- qb_compress(rep(x[1:9000], 4), "zstd", frame_size = 9000)
  f <- qb_frames(z)
  n <- length(z)
  frames <- lapply(seq_len(nrow(f)), function(i) {
    z[f$compressed_offset[i] + seq_len(f$compressed_size[i])]
  })
  many <- rep(frames, length.out = 4000)
  huge <- seek_table_after(many, rep(2^30, 4000))
  expect_quibra_error(qb_read_range(huge, 0, 2^53), "invalid_data")
  expect_quibra_error(qb_frames(huge), "invalid_data")
  # An honest result larger than max_output is refused before decoding.
  expect_quibra_error(qb_read_range(z, 0, 2^53, max_output = 1000),
                      "output_limit")
  expect_identical(qb_read_range(z, 10, 20, max_output = 20), rep(x[1:9000], 4)[11:30])
  expect_quibra_error(qb_read_range(z, 0, 1, max_output = -1), "invalid_argument")
})

test_that("a small range of a huge frame decodes in bounded memory", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  # One frame of 1 GiB of zeros (about 40 KB of input), read in a child
  # process whose peak resident memory is compared before and after.
  path <- tempfile(fileext = ".zst")
  on.exit(unlink(path))
  writeBin(qb_compress(raw(2^30), "zstd", frame_size = 2^30), path)
  expect_lt(file.size(path), 2e5)
  script <- sprintf(paste(
    "peak <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
    "library(quibra); z <- readBin('%s', 'raw', file.size('%s'))",
    "before <- peak()",
    "a <- qb_read_range(z, 2^29, 100); b <- qb_read_range('%s', 2^30 - 100, 100)",
    "cat(identical(a, raw(100)), identical(b, raw(100)), peak() - before)",
    sep = "\n"), path, path, path)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)),
                 stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  got <- strsplit(tail(out, 1), " ")[[1]]
  expect_identical(got[1:2], c("TRUE", "TRUE"))
  # KB of resident memory the reads added: buffers, never the frame.
  expect_lt(as.numeric(got[3]), 64 * 1024)
})

test_that("reading at offsets refuses what is not a regular file, at once", {
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("timeout")), "timeout is not installed")
  fifo <- tempfile()
  skip_if_not(identical(system2("mkfifo", fifo), 0L), "mkfifo failed")
  on.exit(unlink(fifo))
  # In a child under a time limit: a FIFO without a writer would block its
  # opener for ever.
  calls <- c("qb_read_range(f, 0, 10)", "qb_frames(f)", "qb_index(f)",
             "qb_info(f)",
             "qb_info(f, codec = 'zstd')", "qb_detect(f)",
             "qb_info(c(f, f))")
  script <- paste0(
    "suppressMessages(library(quibra)); f <- commandArgs(TRUE)[1]; ",
    "for (call in commandArgs(TRUE)[-1]) cat(tryCatch({",
    "eval(parse(text = call)); 'no error'}, error = function(e) class(e)[1]), ",
    "'\\n')")
  out <- suppressWarnings(system2(
    "timeout", c("10", file.path(R.home("bin"), "Rscript"), "-e",
                 shQuote(script), shQuote(fifo), shQuote(calls)),
    stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_null(attr(out, "status"))
  expect_identical(trimws(out), rep("quibra_error_io", length(calls)))
  expect_quibra_error(qb_read_range(tempdir(), 0, 10), "io")
  expect_quibra_error(qb_info(tempdir()), "io")
  expect_quibra_error(qb_index(tempdir()), "io")
  # A link to a regular file is that file.
  z <- qb_compress(access_payload(), "zstd", frame_size = 1000)
  path <- tempfile(fileext = ".zst")
  link <- tempfile(fileext = ".zst")
  writeBin(z, path)
  skip_if_not(file.symlink(path, link), "no symbolic links here")
  on.exit(unlink(c(path, link)), add = TRUE)
  expect_identical(qb_info(link), qb_info(path))
  expect_identical(qb_detect(link), "zstd")
})

test_that("random access answers an interrupt", {
  x <- rep(access_payload(), 200)
  z <- qb_compress(x, "zstd", frame_size = length(x))
  rcall("quibra_r_test_unwind_after", 1)
  on.exit(rcall("quibra_r_test_unwind_after", 0))
  expect_error(qb_read_range(z, length(x) - 10, 10))
  rcall("quibra_r_test_unwind_after", 0)
  expect_identical(qb_read_range(z, length(x) - 10, 10),
                   x[length(x) - 9:0])
})

# BGZF blocks rewritten with another subfield before BC in the extra field
# (the BGZF description asks only that the extra field hold a BC
# subfield).
bgzf_other_subfield_first <- function(z) {
  f <- qb_frames(z)
  blocks <- lapply(seq_len(nrow(f)), function(i) {
    b <- z[f$compressed_offset[i] + seq_len(f$compressed_size[i])]
    xlen <- as.integer(b[11]) + 256L * as.integer(b[12])
    extra <- b[12 + seq_len(xlen)]
    bc <- which(extra[seq(1, xlen, by = 1)] == as.raw(0x42))[1]
    bsize <- as.integer(extra[bc + 4]) + 256L * as.integer(extra[bc + 5]) + 6L
    extra[bc + 4] <- as.raw(bsize %% 256L)
    extra[bc + 5] <- as.raw(bsize %/% 256L)
    c(b[1:10], as.raw(c((xlen + 6L) %% 256L, (xlen + 6L) %/% 256L)),
      charToRaw("XY"), as.raw(c(2, 0)), charToRaw("ab"), extra,
      b[-(1:(12 + xlen))])
  })
  unlist(blocks)
}

# Multi-unit inputs made by the real tools (and by hand where no tool
# writes them): name = list(bytes, seekable).
access_inputs <- function(x) {
  half <- length(x) %/% 2
  bgz <- api_tool_compress("bgzip", "-c", x)
  list(
    bgzip = list(z = bgz, seekable = TRUE),
    "bgzip -@ 2" = list(z = api_tool_compress("bgzip", c("-c", "-@", "2"), x),
                        seekable = TRUE),
    "BGZF, another subfield before BC" = list(z = bgzf_other_subfield_first(bgz),
                                              seekable = TRUE),
    "seekable zstd with checksums" = list(
      z = read_all_bytes(test_path("fixtures", "seekable.zst")), seekable = TRUE),
    "seekable zstd without checksums" = list(
      z = read_all_bytes(test_path("fixtures", "seekable_plain.zst")), seekable = TRUE),
    "seekable zstd frames without declared sizes" = list(
      z = undeclared_seekable(), seekable = TRUE),
    "qb_compress frame_size" = list(
      z = qb_compress(x, "zstd", frame_size = 10000), seekable = TRUE),
    pzstd = list(z = api_tool_compress("pzstd", c("-q", "-c", "-p", "2"), x),
                 seekable = FALSE),
    "concatenated zstd frames" = list(
      z = c(api_tool_compress("zstd", c("-q", "-c"), x[1:half]),
            api_tool_compress("zstd", c("-q", "-c"), x[-(1:half)])),
      seekable = FALSE),
    "concatenated lz4 frames" = list(
      z = c(api_tool_compress("lz4", c("-q", "-c"), x[1:half]),
            api_tool_compress("lz4", c("-q", "-c"), x[-(1:half)])),
      seekable = FALSE),
    "gzip members" = list(
      z = c(api_tool_compress("gzip", c("-c", "-n"), x[1:half]),
            api_tool_compress("gzip", c("-c", "-n"), x[-(1:half)])),
      seekable = FALSE)
  )
}

test_that("every surface agrees on multi-unit inputs made by the real tools", {
  payload <- access_payload()
  x <- rep(payload, 3)
  inputs <- access_inputs(x)
  for (name in names(inputs)) {
    z <- inputs[[name]]$z
    plain <- if (startsWith(name, "seekable zstd")) payload else x
    n <- length(plain)
    path <- temp_bytes_file(z, ".bin")
    # Decoding, whatever the number of threads.
    expect_identical(qb_decompress(z, threads = 1), plain, info = name)
    expect_identical(qb_decompress(z, threads = 2), plain, info = name)
    # Header inspection: a file reads as its bytes do, and its units cover it.
    info <- qb_info(z)
    expect_identical(qb_info(path), info, info = name)
    expect_identical(attr(info, "data_end"), as.double(length(z)), info = name)
    con <- qb_file(path, "rb")
    expect_identical(isSeekable(con), inputs[[name]]$seekable, info = name)
    if (!inputs[[name]]$seekable) {
      expect_quibra_error(qb_frames(z), "unsupported")
      expect_quibra_error(qb_read_range(path, 10, 10), "unsupported")
      expect_error(seek(con, 10), class = "quibra_error_unsupported")
      close(con)
      next
    }
    f <- qb_frames(z)
    expect_identical(qb_frames(path), f, info = name)
    expect_identical(sum(f$size), as.double(n), info = name)
    # The frames the index lists are the units the headers show.
    units <- info[info$kind %in% c("frame", "member"), ]
    expect_identical(f$compressed_offset, units$offset, info = name)
    expect_identical(f$compressed_size, units$size, info = name)
    declared <- !is.na(units$content_size)
    expect_identical(f$size[declared], units$content_size[declared], info = name)
    for (at in c(0, f$offset[2] - 3, f$offset[nrow(f) %/% 2] + 11, n - 5)) {
      want <- plain[(at + 1):min(n, at + 300)]
      expect_identical(qb_read_range(z, at, 300), want, info = paste(name, at))
      expect_identical(qb_read_range(path, at, 300), want, info = paste(name, at))
      seek(con, at)
      expect_identical(readBin(con, "raw", 300), want, info = paste(name, at))
    }
    close(con)
    unlink(path)
  }
})
