# Hostile input through the R functions: one row per case and codec, each
# with the exact error class (or the exact output) expected.  Bombs of 1 GiB
# of zeros are assembled from small pieces where the format allows pieces to
# repeat (gzip members, zstd and LZ4 frames, RLE blocks, one long LZ4 match);
# single deflate streams use 32 MiB of zeros, which is enough to pass the
# 10 MB limit.  Under valgrind (QUIBRA_VALGRIND=1) everything is smaller.

hostile_small <- nzchar(Sys.getenv("QUIBRA_VALGRIND"))
hostile_mib <- if (hostile_small) 16 else 1024
hostile_deflate_mib <- if (hostile_small) 4 else 32
hostile_limit <- if (hostile_small) 1e6 else 1e7

hostile_payload <- charToRaw(paste(rep("hostile input row of the table", 40),
                                   collapse = "\n"))

hostile_le32 <- function(v) {
  as.raw(c(v %% 256, (v %/% 256) %% 256, (v %/% 65536) %% 256,
           (v %/% 16777216) %% 256))
}

hostile_le64 <- function(v) c(hostile_le32(v %% 2^32), hostile_le32(v %/% 2^32))

# A zstd frame of `bytes` zeros in RLE blocks of 128 KiB, with a window
# descriptor byte and optionally an 8-byte declared content size.
hostile_zstd_rle <- function(bytes, window, declared = NULL) {
  head <- c(as.raw(c(0x28, 0xB5, 0x2F, 0xFD)),
            as.raw(if (is.null(declared)) 0x00 else 0xC0), as.raw(window))
  if (!is.null(declared)) head <- c(head, hostile_le64(declared))
  block <- 131072
  full <- bytes %/% block
  rest <- bytes %% block
  rle <- function(len, last) {
    h <- len * 8 + 2 + last
    as.raw(c(h %% 256, (h %/% 256) %% 256, (h %/% 65536) %% 256, 0))
  }
  if (rest == 0) {
    body <- c(rep(rle(block, 0), full - 1), rle(block, 1))
  } else {
    body <- c(rep(rle(block, 0), full), rle(rest, 1))
  }
  c(head, body)
}
hostile_window_1mib <- 10 * 8
hostile_window_2gib <- 21 * 8

# A raw LZ4 block of `total` zeros: one literal, one match at offset 1, five
# final literals.
hostile_lz4_block_zeros <- function(total) {
  extra <- total - 6 - 4 - 15
  c(as.raw(c(0x1F, 0x00, 0x01, 0x00)), rep(as.raw(0xFF), extra %/% 255),
    as.raw(extra %% 255), as.raw(0x50), raw(5))
}

hostile_flip <- function(x, at) {
  x[at] <- xor(x[at], as.raw(1))
  x
}

hostile_error <- function(expr) {
  tryCatch({
    force(expr)
    NULL
  }, quibra_error = function(e) e)
}

hostile_expect <- function(expr, kind, output_bytes = NULL) {
  e <- hostile_error(expr)
  expect_s3_class(e, paste0("quibra_error_", kind))
  if (!is.null(e) && !is.null(output_bytes)) {
    expect_equal(e$output_bytes, output_bytes)
  }
  invisible(e)
}

hostile_bombs <- function() {
  zeros <- raw(2^20)
  n <- hostile_mib
  list(
    list(name = "gzip members", codec = "gzip",
         data = rep(qb_compress(zeros, "gzip", 9), n), exact = TRUE),
    list(name = "zstd frames", codec = "zstd",
         data = rep(qb_compress(zeros, "zstd"), n), exact = TRUE),
    list(name = "zstd RLE frame", codec = "zstd",
         data = hostile_zstd_rle(n * 2^20, hostile_window_1mib),
         exact = TRUE),
    list(name = "lz4 frames", codec = "lz4-frame",
         data = rep(qb_compress(zeros, "lz4-frame"), n), exact = TRUE),
    list(name = "lz4 block", codec = "lz4-block",
         data = hostile_lz4_block_zeros(n * 2^20), exact = FALSE),
    list(name = "deflate-raw", codec = "deflate-raw",
         data = qb_compress(raw(hostile_deflate_mib * 2^20), "deflate-raw", 9),
         exact = TRUE),
    list(name = "zlib", codec = "zlib",
         data = qb_compress(raw(hostile_deflate_mib * 2^20), "zlib", 9),
         exact = TRUE),
    list(name = "gzip", codec = "gzip",
         data = qb_compress(raw(hostile_deflate_mib * 2^20), "gzip", 9),
         exact = TRUE)
  )
}

test_that("bombs stop at max_output with exactly max_output bytes produced", {
  for (b in hostile_bombs()) {
    e <- hostile_expect(qb_decompress(b$data, b$codec,
                                      max_output = hostile_limit),
                        "output_limit")
    # The block codec decodes the whole block before it delivers anything.
    if (!is.null(e)) {
      expect_equal(e$output_bytes, if (b$exact) hostile_limit else 0,
                   info = b$name)
    }
  }
})

test_that("bombs stop at a ratio limit", {
  for (b in hostile_bombs()) {
    if (b$codec == "lz4-block") {
      # Without an output limit the block is decoded whole before the ratio
      # is judged: use a small one.
      b$data <- hostile_lz4_block_zeros(4 * 2^20)
    }
    hostile_expect(qb_decompress(b$data, b$codec, max_ratio = 100),
                   "ratio_limit")
  }
})

test_that("a zstd frame declaring a 2 GiB window is refused before decoding", {
  frame <- hostile_zstd_rle(10, hostile_window_2gib)
  # Decoded whole under an output limit it needs no window: the output fits.
  expect_identical(qb_decompress(frame, "zstd", max_output = hostile_limit),
                   raw(10))
  hostile_expect(qb_decompress(frame, "zstd", max_output = 9),
                 "output_limit")
  hostile_expect(qb_decompress(frame, "zstd"), "unsupported", 0)
  small <- hostile_zstd_rle(10, hostile_window_2gib, declared = 10)
  expect_identical(qb_decompress(small, "zstd", max_output = hostile_limit),
                   raw(10))
})

test_that("a zstd content size that lies is invalid data", {
  below <- hostile_zstd_rle(hostile_mib * 2^20, hostile_window_2gib,
                            declared = 100)
  hostile_expect(qb_decompress(below, "zstd", max_output = hostile_limit),
                 "invalid_data")
  hostile_expect(qb_decompress(below, "zstd"), "invalid_data")
  above <- hostile_zstd_rle(10, hostile_window_1mib, declared = 2^30)
  hostile_expect(qb_decompress(above, "zstd", max_output = hostile_limit),
                 "invalid_data")
})

test_that("many empty members and frames decode to nothing", {
  n <- if (hostile_small) 2000 else 1e5
  expect_identical(qb_decompress(rep(qb_compress(raw(0), "gzip"), n), "gzip"),
                   raw(0))
  expect_identical(qb_decompress(rep(qb_compress(raw(0), "zstd"), n), "zstd"),
                   raw(0))
  expect_identical(qb_decompress(rep(qb_compress(raw(0), "lz4-frame"), n),
                                 "lz4-frame"), raw(0))
  skippable <- as.raw(c(0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0))
  expect_identical(qb_decompress(rep(skippable, n), "zstd"), raw(0))
})

test_that("a valid stream followed by NUL padding or garbage is refused", {
  tails <- list(nul = raw(64), garbage = charToRaw("garbage!"))
  kinds <- c(`deflate-raw` = "trailing", zlib = "trailing", gzip = "trailing",
             zstd = "trailing", `lz4-frame` = "trailing",
             `lz4-block` = "invalid_data")
  for (codec in names(kinds)) {
    z <- qb_compress(hostile_payload, codec)
    for (tail in tails) {
      hostile_expect(qb_decompress(c(z, tail), codec), kinds[[codec]])
    }
  }
  expect_identical(qb_decompress(c(hostile_payload, raw(64)), "identity"),
                   c(hostile_payload, raw(64)))
})

test_that("every checksum wrong once is a checksum error", {
  gz <- qb_compress(hostile_payload, "gzip")
  n <- length(gz)
  hostile_expect(qb_decompress(hostile_flip(gz, n - 7), "gzip"), "checksum")
  hostile_expect(qb_decompress(hostile_flip(gz, n - 3), "gzip"), "checksum")
  zl <- qb_compress(hostile_payload, "zlib")
  hostile_expect(qb_decompress(hostile_flip(zl, length(zl)), "zlib"),
                 "checksum")
  zs <- qb_compress(hostile_payload, "zstd")
  hostile_expect(qb_decompress(hostile_flip(zs, length(zs)), "zstd"),
                 "checksum")
  l4 <- qb_compress(hostile_payload, "lz4-frame")
  hostile_expect(qb_decompress(hostile_flip(l4, length(l4)), "lz4-frame"),
                 "checksum")
  # The header checksum follows FLG, BD and, when FLG says so, the 8-byte
  # content size.
  hc <- if (bitwAnd(as.integer(l4[5]), 8L) != 0L) 15L else 7L
  hostile_expect(qb_decompress(hostile_flip(l4, hc), "lz4-frame"), "checksum",
                 0)
})

test_that("gzip header fields at their limits", {
  body <- qb_compress(hostile_payload, "gzip")[-(1:10)]
  header <- function(flg) as.raw(c(0x1F, 0x8B, 8, flg, 0, 0, 0, 0, 0, 0xFF))
  extra <- c(header(0x04), as.raw(c(0xFF, 0xFF)), rep(charToRaw("x"), 65535))
  expect_identical(qb_decompress(c(extra, body), "gzip"), hostile_payload)
  hostile_expect(qb_decompress(extra[1:40000], "gzip"), "truncated", 0)
  unterminated <- c(header(0x08), rep(charToRaw("n"), 1000))
  hostile_expect(qb_decompress(unterminated, "gzip"), "truncated", 0)
  long_name <- c(header(0x08), rep(charToRaw("n"), 65536), as.raw(0), body)
  hostile_expect(qb_decompress(long_name, "gzip"), "invalid_data", 0)
  name <- c(header(0x08), rep(charToRaw("n"), 65535), as.raw(0), body)
  expect_identical(qb_decompress(name, "gzip"), hostile_payload)
})

test_that("every truncated prefix fails with the kind of its cut", {
  short <- charToRaw("a short payload, a short payload, a short payload")
  rows <- list(
    `deflate-raw` = function(len, total) "truncated",
    zlib = function(len, total) "truncated",
    gzip = function(len, total) "truncated",
    zstd = function(len, total) "truncated",
    `lz4-frame` = function(len, total) "truncated")
  for (codec in names(rows)) {
    z <- qb_compress(short, codec)
    total <- length(z)
    for (len in seq_len(total - 1L)) {
      e <- hostile_error(qb_decompress(z[seq_len(len)], codec))
      want <- rows[[codec]](len, total)
      expect_s3_class(e, paste0("quibra_error_", want))
    }
  }
})

test_that("limit arguments NA, -1, Inf and 2^53 + 1", {
  z <- qb_compress(hostile_payload, "gzip")
  hostile_expect(qb_decompress(z, "gzip", max_output = NA), "invalid_argument")
  hostile_expect(qb_decompress(z, "gzip", max_output = -1), "invalid_argument")
  expect_identical(qb_decompress(z, "gzip", max_output = Inf), hostile_payload)
  # 2^53 + 1 is not a double: it reads as 2^53, the largest limit accepted.
  expect_identical(qb_decompress(z, "gzip", max_output = 2^53 + 1),
                   hostile_payload)
  hostile_expect(qb_decompress(z, "gzip", max_output = 2^53 + 2),
                 "invalid_argument")
  hostile_expect(qb_decompress(z, "gzip", max_ratio = NA), "invalid_argument")
  hostile_expect(qb_decompress(z, "gzip", max_ratio = -1), "invalid_argument")
  expect_identical(qb_decompress(z, "gzip", max_ratio = Inf), hostile_payload)
  hostile_expect(qb_decompress(z, "gzip", max_ratio = 2^53 + 1),
                 "invalid_argument")
})

test_that("the decompress routine refuses NA, -1 and Inf limits with status 4", {
  z <- qb_compress(hostile_payload, "gzip")
  routine <- quibra:::quibra_decompress
  for (bad in list(NA_real_, -1, Inf, 2^53 + 2)) {
    expect_identical(.Call(routine, z, "gzip", bad, 0L)$status, 4L)
  }
  expect_identical(.Call(routine, z, "gzip", 2^53 + 1, 0L)$status, 3L)
  for (bad in list(NA_integer_, -1L)) {
    expect_identical(.Call(routine, z, "gzip", 0, bad)$status, 4L)
  }
})

test_that("zstd frames of content size 0 and empty blocks read alike on every path, whole and byte by byte", {
  hex <- function(s) {
    as.raw(strtoi(substring(s, seq(1, nchar(s), 2), seq(2, nchar(s), 2)), 16L))
  }
  # kind NA: decodes to 0 bytes.  The first is what the zstd program writes
  # for an empty input; the others are written from the format.
  cases <- list(
    list(name = "zstd program, empty input", x = "28b52ffd240001000099e9d851", kind = NA),
    list(name = "RLE block of size 0, empty last block", x = "28b52ffd200002000000010000", kind = NA),
    list(name = "compressed block of size 0", x = "28b52ffd2000050000", kind = "invalid_data"),
    list(name = "raw block of size 1", x = "28b52ffd2000090000aa", kind = "invalid_data"),
    list(name = "checksum of content", x = "28b52ffd240001000099e9d852", kind = "checksum"),
    list(name = "no last block", x = "28b52ffd2000000000", kind = "truncated"),
    list(name = "compressed block of size 0 in a frame of 5 bytes",
         x = "28b52ffd20050400002900006162636465", kind = "invalid_data")
  )
  paths <- list(
    decompress = function(z) qb_decompress(z),
    decompress_each = function(z) qb_decompress_each(list(z))[[1]],
    decode_content = function(z) qb_decode_content(z, "zstd"),
    decoder = function(z) qb_stream_process(qb_decoder("zstd"), z, finish = TRUE),
    decoder_bytes = function(z) {
      d <- qb_decoder("zstd")
      out <- raw(0)
      for (i in seq_along(z)) out <- c(out, qb_stream_process(d, z[i]))
      c(out, qb_stream_process(d, raw(0), finish = TRUE))
    },
    file = function(z) {
      con <- qb_file(temp_bytes_file(z, ".zst"), "rb")
      on.exit(close(con))
      readBin(con, "raw", 100)
    },
    decompress_file = function(z) {
      out <- tempfile()
      qb_decompress_file(temp_bytes_file(z, ".zst"), out, progress = FALSE)
      read_all_bytes(out)
    }
  )
  for (case in cases) {
    z <- hex(case$x)
    for (path in names(paths)) {
      label <- paste(case$name, path, sep = ": ")
      if (is.na(case$kind)) {
        expect_identical(paths[[path]](z), raw(0), info = label)
      } else {
        expect_error(paths[[path]](z), class = paste0("quibra_error_", case$kind),
                     info = label)
      }
    }
  }
  # As the zstd program reads them.
  expect_identical(tool_output("zstd", c("-q", "-d", "-c", temp_bytes_file(
    hex(cases[[2]]$x), ".zst"))), raw(0))
})

test_that("an LZ4 block of unknown size gets the verdicts of one of known size", {
  # "abcd", a match of 8 at offset 4, then the last literals: five of them as
  # the format asks, or two (the match then ends too close to the end, which
  # a decoder given room to spare would let pass).
  block <- function(last) {
    as.raw(c(0x44, charToRaw("abcd"), 0x04, 0x00, length(last) * 16, last))
  }
  good <- block(charToRaw("vwxyz"))
  short_tail <- block(charToRaw("yz"))
  cases <- list(
    list(x = short_tail, args = list(), kind = "invalid_data"),
    list(x = short_tail, args = list(expected_size = 14), kind = "invalid_data"),
    list(x = good[-length(good)], args = list(), kind = "invalid_data"),
    list(x = good, args = list(max_output = 16), kind = "output_limit"),
    list(x = good, args = list(max_ratio = 1), kind = "ratio_limit"),
    list(x = good, args = list(expected_size = 16), kind = "invalid_data"))
  for (case in cases) {
    hostile_expect(do.call(qb_decompress, c(list(case$x, "lz4-block"),
                                            case$args)),
                   case$kind, output_bytes = 0)
  }
  expect_identical(rawToChar(qb_decompress(good, "lz4-block")),
                   "abcdabcdabcdvwxyz")
  # A block of many sequences, with the limit at its size and one below.
  payload <- charToRaw(strrep("a block of known content ", 400))
  z <- qb_compress(payload, "lz4-block")
  expect_identical(qb_decompress(z, "lz4-block"), payload)
  expect_identical(qb_decompress(z, "lz4-block", max_output = length(payload)),
                   payload)
  hostile_expect(qb_decompress(z, "lz4-block", max_output = length(payload) - 1),
                 "output_limit")
})
