# Independent frames: seekable zstd, BGZF and LZ4 frames written with
# frame_size, decoded by several workers, and read in parts.

frames_text <- function(n = 6000L) {
  set.seed(7)
  words <- c("frame", "member", "block", "seek", "table", "offset", "gzip",
             "zstd", "range", "worker", "\u00e9t\u00e9")
  lines <- vapply(seq_len(n), function(i) {
    sprintf("%06d %s %d", i, paste(sample(words, 6, TRUE), collapse = " "),
            i * 7919 %% 104729)
  }, "")
  charToRaw(enc2utf8(paste(lines, collapse = "\n")))
}

# The Python with the zstandard module (Debian's python3-zstandard).
frames_python <- function() {
  for (py in c("/usr/bin/python3", Sys.which("python3"))) {
    if (nzchar(py) && file.exists(py) &&
        identical(suppressWarnings(system2(py, c("-c", shQuote("import zstandard")),
                                           stdout = FALSE, stderr = FALSE)), 0L))
      return(py)
  }
  skip("python3 with the zstandard module is not installed")
}

test_that("frame_size writes frames that the programs read, the same bytes with any threads", {
  x <- frames_text()
  cases <- list(
    list(codec = "zstd", frame_size = 50000, tools = list(
      c("zstd", "-d -q -c"), c("pzstd", "-d -q -c"))),
    list(codec = "gzip", frame_size = TRUE, tools = list(
      c("bgzip", "-d -c"), c("gzip", "-d -c"))),
    list(codec = "gzip", frame_size = 10000, tools = list(c("bgzip", "-d -c"))),
    list(codec = "lz4-frame", frame_size = 65536, tools = list(
      c("lz4", "-d -q -c")))
  )
  for (case in cases) {
    one <- qb_compress(x, case$codec, frame_size = case$frame_size)
    two <- qb_compress(x, case$codec, frame_size = case$frame_size, threads = 2)
    expect_identical(two, one, info = case$codec)
    expect_identical(qb_decompress(one), x, info = case$codec)
    expect_identical(qb_decompress(one, threads = 2), x, info = case$codec)
    path <- temp_bytes_file(one, ".bin")
    on.exit(unlink(path), add = TRUE)
    for (tool in case$tools) {
      out <- tool_output(tool[[1]], c(strsplit(tool[[2]], " ")[[1]], shQuote(path)))
      expect_identical(out, x, info = paste(case$codec, tool[[1]]))
    }
  }
  # bgzip's own check of the blocks and of the end-of-file marker.
  gz <- temp_bytes_file(qb_compress(x, "gzip", frame_size = TRUE), ".gz")
  on.exit(unlink(gz), add = TRUE)
  expect_identical(tool_status("bgzip", c("-t", shQuote(gz))), 0L)
  # The zstd frames with their seek table, read by python's zstandard.
  zst <- temp_bytes_file(qb_compress(x, "zstd", frame_size = 65536), ".zst")
  on.exit(unlink(zst), add = TRUE)
  py <- frames_python()
  script <- paste0("import sys, io, zstandard as z; d = open(sys.argv[1], 'rb').read();",
                   " r = z.ZstdDecompressor().stream_reader(io.BytesIO(d), read_across_frames=True).read();",
                   " sys.stdout.buffer.write(r)")
  out <- tempfile()
  on.exit(unlink(out), add = TRUE)
  expect_identical(system2(py, c("-c", shQuote(script), shQuote(zst)), stdout = out), 0L)
  expect_identical(read_all_bytes(out), x)
})

test_that("frame_size frames the input as asked, at its edges too", {
  x <- frames_text(400L)
  n <- length(x)
  cases <- list(
    list(codec = "zstd", input = raw(0), frame_size = 100, sizes = 0),
    list(codec = "zstd", input = x, frame_size = n, sizes = n),
    list(codec = "zstd", input = x, frame_size = n %/% 2 + 1,
         sizes = c(n %/% 2 + 1, n - n %/% 2 - 1)),
    list(codec = "gzip", input = raw(0), frame_size = TRUE, sizes = 0),
    list(codec = "gzip", input = x[1:65280], frame_size = TRUE,
         sizes = c(65280, 0)),
    list(codec = "gzip", input = x[1:65281], frame_size = TRUE,
         sizes = c(65280, 1, 0))
  )
  for (case in cases) {
    z <- qb_compress(case$input, case$codec, frame_size = case$frame_size)
    expect_identical(qb_frames(z)$size, as.double(case$sizes),
                     info = paste(case$codec, length(case$input)))
    expect_identical(qb_decompress(z, threads = 2), case$input)
  }
  # LZ4 frames each declare their content size.
  z <- qb_compress(x, "lz4-frame", frame_size = 1000)
  info <- qb_info(z)
  expect_identical(sum(info$content_size), as.double(n))
  expect_identical(nrow(info), as.integer(ceiling(n / 1000)))
})

test_that("frame_size is refused with the reason", {
  x <- charToRaw("frames")
  cases <- list(
    list(codec = "gzip", frame_size = 65281, kind = "invalid_argument",
         message = "at most 65,280 bytes.*BGZF.*frame_size = TRUE picks the largest"),
    list(codec = "zstd", frame_size = 2^30 + 1, kind = "invalid_argument",
         message = "at most 1,073,741,824 bytes"),
    list(codec = "zlib", frame_size = 1000, kind = "invalid_argument",
         message = "cannot write independent frames"),
    list(codec = "zstd", frame_size = 0, kind = "invalid_argument",
         message = "`frame_size` must be NULL"),
    list(codec = "zstd", frame_size = "big", kind = "invalid_argument",
         message = "`frame_size` must be NULL"),
    list(codec = "zstd", frame_size = FALSE, kind = "invalid_argument",
         message = "`frame_size` must be NULL")
  )
  for (case in cases) {
    err <- expect_quibra_error(qb_compress(x, case$codec, frame_size = case$frame_size),
                               case$kind)
    expect_match(conditionMessage(err), case$message, info = case$codec)
  }
})

test_that("bgzip's files decode in parallel and agree with bgzip on ranges", {
  x <- frames_text()
  for (args in list("-l 1", "-l 6", "-l 9", "-@ 2")) {
    path <- tempfile(fileext = ".txt")
    writeBin(x, path)
    expect_identical(tool_status("bgzip", c(strsplit(args, " ")[[1]], "-f", shQuote(path))), 0L)
    gz <- paste0(path, ".gz")
    on.exit(unlink(c(gz, paste0(gz, ".gzi"))), add = TRUE)
    z <- read_all_bytes(gz)
    expect_identical(qb_decompress(z, threads = 2), x, info = args)
    expect_identical(qb_decompress(z, threads = 1), x, info = args)
    frames <- qb_frames(gz)
    expect_gt(nrow(frames), 2)
    # qb_info lists the same blocks from their headers, file or bytes.
    for (info in list(qb_info(gz), qb_info(z))) {
      expect_equal(info[, c("offset", "size", "content_offset", "content_size")],
                   setNames(frames, c("offset", "size", "content_offset",
                                      "content_size")),
                   ignore_attr = TRUE, info = args)
    }
    # bgzip reads ranges through its index.
    expect_identical(tool_status("bgzip", c("-r", shQuote(gz))), 0L)
    for (r in list(c(0, 100), c(65270, 30), c(100000, 70000), c(length(x) - 5, 5))) {
      want <- tool_output("bgzip", c("-b", format(r[1], scientific = FALSE),
                                      "-s", format(r[2], scientific = FALSE),
                                      shQuote(gz)))
      expect_identical(qb_read_range(gz, r[1], r[2]), want, info = paste(args, r[1]))
      expect_identical(qb_read_range(z, r[1], r[2]), want)
    }
  }
})

test_that("seek tables written from the format description are read; ranges decode only their frames", {
  payload <- read_all_bytes(test_path("fixtures", "payload.txt"))
  for (name in c("seekable.zst", "seekable_plain.zst")) {
    path <- test_path("fixtures", name)
    z <- read_all_bytes(path)
    f <- qb_frames(path)
    expect_identical(attr(f, "codec"), "zstd")
    expect_identical(f$size, as.double(diff(c(seq(0, length(payload), 8192),
                                                length(payload)))))
    expect_identical(f$compressed_offset[-1],
                     cumsum(f$compressed_size)[-nrow(f)])
    for (r in list(c(0, 1), c(8190, 4), c(20000, 30000), c(41780, 100), c(50000, 1))) {
      want <- if (r[1] < length(payload))
        payload[(r[1] + 1):min(length(payload), r[1] + r[2])] else raw(0)
      expect_identical(qb_read_range(path, r[1], r[2]), want, info = name)
      expect_identical(qb_read_range(z, r[1], r[2]), want, info = name)
    }
    expect_identical(qb_decompress(z, threads = 2), payload)
  }
  # Only the frames from the one holding the offset are decoded: a damaged
  # block in the first frame does not stop a range read from the fourth.
  z <- read_all_bytes(test_path("fixtures", "seekable.zst"))
  f <- qb_frames(z)
  bad <- api_flip(z, f$compressed_offset[1] + 40)
  expect_identical(qb_read_range(bad, 3 * 8192 + 5, 10), payload[3 * 8192 + 6:15])
  expect_error(qb_read_range(bad, 5, 10), class = "quibra_error")
})

test_that("a damaged or lying seek table is invalid data", {
  z <- read_all_bytes(test_path("fixtures", "seekable.zst"))
  n <- length(z)
  count <- 6L  # the fixture's frames: 41,785 bytes in frames of 8,192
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
    "decompressed size that lies" = put32(z, entries_at + 4, 9000L),
    "huge decompressed size" = put32(z, entries_at + 4, 2000000000L),
    "reserved bits" = { b <- z; b[n - 4] <- as.raw(0x84); b },
    "skippable header" = put32(z, entries_at - 4, 10L)
  )
  for (name in names(cases)) {
    expect_quibra_error(qb_read_range(cases[[name]], 0, 100000), "invalid_data")
  }
  expect_quibra_error(qb_frames(cases[["count the file cannot hold"]]), "invalid_data")
  # Not seekable at all.
  expect_quibra_error(qb_read_range(qb_compress(charToRaw("one frame")), 0, 1),
                      "unsupported")
  expect_quibra_error(qb_read_range(tempfile(), 0, 1), "io")
})

test_that("parallel decoding reports what serial decoding reports", {
  x <- frames_text()
  z <- qb_compress(x, "zstd", frame_size = 40000)
  g <- qb_compress(x, "gzip", frame_size = 20000)
  l <- qb_compress(x, "lz4-frame", frame_size = 40000)
  zf <- qb_frames(z)
  gf <- qb_frames(g)
  lz4_size_at <- 7L  # content size field of the first LZ4 frame
  lying_lz4 <- l
  lying_lz4[lz4_size_at] <- as.raw(0x01)
  cases <- list(
    list(name = "zstd frame 2 damaged", x = api_flip(z, zf$compressed_offset[2] + 40)),
    list(name = "gzip member 3 damaged", x = api_flip(g, gf$compressed_offset[3] + 30)),
    list(name = "gzip ISIZE lies", x = api_flip(g, gf$compressed_offset[2])),
    list(name = "lz4 size lies", x = lying_lz4),
    list(name = "last frame cut", x = z[seq_len(length(z) - 200)]),
    list(name = "max_output", x = z, max_output = length(x) - 1),
    list(name = "max_ratio", x = g, max_ratio = 2),
    list(name = "expected_size", x = l, expected_size = length(x) + 1)
  )
  outcome <- function(case, threads) {
    args <- c(list(case$x, threads = threads),
              case[intersect(names(case), c("max_output", "max_ratio", "expected_size"))])
    tryCatch(do.call(qb_decompress, args), error = function(e) e)
  }
  for (case in cases) {
    one <- outcome(case, 1)
    two <- outcome(case, 2)
    expect_identical(class(two), class(one), info = case$name)
    expect_s3_class(one, "quibra_error")
    expect_identical(conditionMessage(two), conditionMessage(one), info = case$name)
    expect_identical(two$output_bytes, one$output_bytes, info = case$name)
  }
})

test_that("an interrupt stops the workers and leaves nothing behind", {
  x <- rep(frames_text(), 40)  # about 2.6 MB of text, slow at level 19
  z <- qb_compress(x, "zstd", frame_size = 2^18, threads = 2)
  on.exit(rcall("quibra_r_test_unwind_after", 0))
  cases <- list(
    compress = function() qb_compress(x, "zstd", level = 19, threads = 2,
                                      frame_size = 2^19),
    decompress = function() qb_decompress(z, threads = 2)
  )
  for (name in names(cases)) {
    rcall("quibra_r_test_unwind_after", 1)
    expect_error(cases[[name]](), "abandoned", info = name)
  }
  rcall("quibra_r_test_unwind_after", 0)
  invisible(gc())
  expect_identical(rcall("quibra_r_blocks_live"), 0)
  expect_identical(qb_decompress(z, threads = 2), x)
  # A real interrupt (R's elapsed-time limit) ends a long call as quickly.
  msg <- interrupted(qb_compress(x, "zstd", level = 19, threads = 2,
                                 frame_size = 2^19), seconds = 0.2)
  expect_match(msg, "time limit|elapsed")
})

test_that("zstd frames of unknown size decode in parallel, errors as in serial", {
  x <- rep(frames_text(), 40)  # about 2.6 MB: pzstd -1 writes two frames
  z <- api_tool_compress("pzstd", c("-q", "-1", "-p", "2", "-c"), x)
  expect_gt(sum(qb_info(z)$kind == "frame"), 1L)
  # Frames of whole 128 KiB blocks (two each), and frames whose last block
  # is short: the output is found to be other than their blocks' room at
  # the end, in the middle, or among the last frames.
  nosize <- c("-q", "--no-content-size", "-c")
  whole <- x[seq_len(2^18)]
  zw <- api_tool_compress("zstd", nosize, whole)
  short <- x[seq_len(150001)]
  zs <- api_tool_compress("zstd", nosize, short)
  layouts <- list(
    "pzstd" = list(z, x),
    "pzstd twice" = list(c(z, z), c(x, x)),
    "whole frames, a short last one" = list(c(rep(zw, 33), zs),
                                            c(rep(whole, 33), short)),
    "short frames" = list(rep(zs, 40), rep(short, 40)),
    "a short frame among whole ones" = list(c(rep(zw, 20), zs, rep(zw, 20)),
                                            c(rep(whole, 20), short,
                                              rep(whole, 20))))
  for (name in names(layouts)) {
    z <- layouts[[name]][[1]]
    x <- layouts[[name]][[2]]
    for (t in c(2L, 4L))
      expect_identical(qb_decompress(z, threads = t), x, info = name)
    expect_identical(qb_decompress(z, threads = 2, expected_size = length(x)),
                     x, info = name)
    cases <- list(
      list(x = api_flip(z, length(z) - 100L)),
      list(x = z, max_output = length(x) - 1),
      list(x = z, expected_size = length(x) - 1),
      list(x = z, max_ratio = 2)
    )
    for (case in cases) {
      one <- tryCatch(do.call(qb_decompress, c(case, threads = 1)),
                      error = function(e) e)
      two <- tryCatch(do.call(qb_decompress, c(case, threads = 2)),
                      error = function(e) e)
      expect_s3_class(one, "quibra_error")
      expect_identical(class(two), class(one), info = name)
      expect_identical(conditionMessage(two), conditionMessage(one), info = name)
      expect_identical(two$output_bytes, one$output_bytes, info = name)
    }
  }
})

test_that("an interrupt in any step of frames of unknown size leaves nothing behind", {
  x <- rep(frames_text(), 40)
  nosize <- c("-q", "--no-content-size", "-c")
  whole <- x[seq_len(2^18)]
  zw <- api_tool_compress("zstd", nosize, whole)
  zs <- api_tool_compress("zstd", nosize, x[seq_len(150001)])
  on.exit(rcall("quibra_r_test_unwind_after", 0))
  # The last frames, then the others straight into the result; the same
  # with a short frame among them (copied into a second result).
  inputs <- list(filled = c(rep(zw, 33), zs),
                 copied = c(rep(zw, 20), zs, rep(zw, 20)))
  for (name in names(inputs)) for (at in 1:2) {
    rcall("quibra_r_test_unwind_after", at)
    expect_error(qb_decompress(inputs[[name]], threads = 2), "abandoned",
                 info = paste(name, at))
  }
  rcall("quibra_r_test_unwind_after", 0)
  invisible(gc())
  expect_identical(rcall("quibra_r_blocks_live"), 0)
  expect_identical(qb_decompress(inputs$copied, threads = 2),
                   c(rep(whole, 20), x[seq_len(150001)], rep(whole, 20)))
})
