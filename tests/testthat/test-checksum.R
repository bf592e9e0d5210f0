# checksum = TRUE/FALSE: every function that writes zstd or LZ4 frames
# leaves out the content checksum on request, the programs and Python's
# modules read what it writes, and the default stays as it was.

checksum_payload <- function() {
  path <- test_path("fixtures", "payload.txt")
  readBin(path, "raw", file.size(path))
}

# The writers: each returns the bytes it wrote for `x` (an object for the
# serializers) with `codec` and `checksum`.
checksum_writers <- function() {
  file_bytes <- function(path) readBin(path, "raw", file.size(path))
  file_writer <- function(frame_size) function(x, codec, checksum) {
    input <- tempfile()
    output <- tempfile()
    on.exit(unlink(c(input, output)))
    writeBin(x, input)
    qb_compress_file(input, output, codec, checksum = checksum,
                     frame_size = frame_size, progress = FALSE)
    file_bytes(output)
  }
  list(
    compress = function(x, codec, checksum)
      qb_compress(x, codec, checksum = checksum),
    each = function(x, codec, checksum)
      qb_compress_each(list(x), codec, checksum = checksum)[[1]],
    frames = function(x, codec, checksum)
      qb_compress(x, codec, frame_size = 4096, checksum = checksum),
    encoder = function(x, codec, checksum) {
      enc <- qb_encoder(codec, checksum = checksum)
      c(qb_stream_process(enc, x[1:1000]),
        qb_stream_process(enc, x[-(1:1000)], finish = TRUE))
    },
    framed_encoder = function(x, codec, checksum) {
      enc <- qb_encoder(codec, frame_size = 4096, checksum = checksum)
      c(qb_stream_process(enc, x[1:1000]),
        qb_stream_process(enc, x[-(1:1000)], finish = TRUE))
    },
    file = file_writer(NULL),
    framed_file = file_writer(4096),
    qb_file = function(x, codec, checksum) {
      path <- tempfile()
      on.exit(unlink(path))
      con <- qb_file(path, "wb", codec, checksum = checksum)
      writeBin(x, con)
      close(con)
      file_bytes(path)
    },
    qb_con = function(x, codec, checksum) {
      path <- tempfile()
      on.exit(unlink(path))
      con <- qb_con(file(path, "wb"), codec, checksum = checksum)
      writeBin(x, con)
      close(con)
      file_bytes(path)
    },
    serialize = function(x, codec, checksum)
      qb_serialize(rawToChar(x), codec, checksum = checksum),
    save = function(x, codec, checksum) {
      path <- tempfile()
      on.exit(unlink(path))
      qb_save(rawToChar(x), path, codec, checksum = checksum)
      file_bytes(path)
    }
  )
}

# Whether every frame of `bytes` carries a content checksum (qb_info() of
# each data frame), and for zstd the seek table's descriptor when there is
# one.
checksum_flags <- function(bytes) {
  info <- qb_info(bytes)
  frames <- info[info$kind == "frame", , drop = FALSE]
  unique(frames$content_checksum)
}

test_that("checksum = FALSE leaves out the content checksum of every writer's frames, and the output reads back", {
  x <- checksum_payload()
  writers <- checksum_writers()
  for (codec in c("zstd", "lz4-frame")) {
    for (name in names(writers)) {
      for (checksum in c(TRUE, FALSE)) {
        what <- sprintf("%s, %s, checksum = %s", name, codec, checksum)
        z <- writers[[name]](x, codec, checksum)
        expect_identical(checksum_flags(z), checksum, info = what)
        back <- qb_decompress(z)
        if (name %in% c("serialize", "save"))
          expect_identical(qb_unserialize(z), rawToChar(x), info = what)
        else expect_identical(back, x, info = what)
      }
    }
  }
})

# The fixtures are this package's own output with the default settings
# (the LZ4 frames as the whole-buffer encoder writes them, each block
# compressed against the input before it).
test_that("the default writes what it wrote before: the content checksum", {
  x <- checksum_payload()
  fixture <- function(name) {
    path <- test_path("fixtures", "checksum", name)
    readBin(path, "raw", file.size(path))
  }
  cases <- list(
    list(file = "default.zst", make = function(...) qb_compress(x, "zstd", ...)),
    list(file = "default.lz4", make = function(...) qb_compress(x, "lz4-frame", ...)),
    list(file = "frames.zst",
         make = function(...) qb_compress(x, "zstd", frame_size = 4096, ...)),
    list(file = "frames.lz4",
         make = function(...) qb_compress(x, "lz4-frame", frame_size = 4096, ...))
  )
  for (case in cases) {
    expect_identical(case$make(), fixture(case$file), info = case$file)
    expect_identical(case$make(checksum = TRUE), fixture(case$file),
                     info = case$file)
  }
})

test_that("seek tables follow the setting: per-frame checksums with TRUE, 8-byte entries without", {
  x <- checksum_payload()
  for (checksum in c(TRUE, FALSE)) {
    z <- qb_compress(x, "zstd", frame_size = 4096, checksum = checksum)
    n <- length(z)
    frames <- ceiling(length(x) / 4096)
    # The footer: frame count (4 bytes), descriptor, magic.
    expect_identical(readBin(z[(n - 8):(n - 5)], "integer", size = 4,
                             endian = "little"), as.integer(frames))
    expect_identical(z[n - 4] == as.raw(0x80), checksum)
    entry <- if (checksum) 12 else 8
    table <- readBin(z[(n - 17 - frames * entry + 1):(n - 17 - frames * entry + 8)],
                     "integer", n = 2, size = 4, endian = "little")
    expect_identical(table[[2]], as.integer(frames * entry + 9))
    # The table serves ranged reads either way.
    expect_identical(qb_read_range(z, 10000, 5000), x[10001:15000])
  }
})

test_that("the programs and Python's modules read the frames and see the flag as asked", {
  skip_if_not(nzchar(Sys.which("zstd")) && nzchar(Sys.which("lz4")),
              "zstd and lz4 are not installed")
  x <- checksum_payload()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writers <- checksum_writers()[c("compress", "frames", "qb_file", "encoder",
                                  "serialize")]
  files <- character()
  for (codec in c("zstd", "lz4-frame")) {
    for (name in names(writers)) {
      for (checksum in c(TRUE, FALSE)) {
        path <- file.path(dir, sprintf("%s-%s-%d.%s", name, codec, checksum,
                                       if (codec == "zstd") "zst" else "lz4"))
        writeBin(writers[[name]](x, codec, checksum), path)
        status <- system2(if (codec == "zstd") "zstd" else "lz4",
                          c("-t", "-q", shQuote(path)), stdout = FALSE,
                          stderr = FALSE)
        expect_identical(status, 0L, info = path)
        files[[basename(path)]] <- if (checksum) "1" else "0"
      }
    }
  }
  # The first frame's header as python3-zstandard and python3-lz4 read it.
  script <- c(
    "import sys, zstandard, lz4.frame",
    "for path, want in zip(sys.argv[1::2], sys.argv[2::2]):",
    "    data = open(path, 'rb').read()",
    "    if path.endswith('.zst'):",
    "        got = zstandard.get_frame_parameters(data).has_checksum",
    "    else:",
    "        got = lz4.frame.get_frame_info(data)['content_checksum']",
    "    if int(bool(got)) != int(want): sys.exit('%s: %s' % (path, got))")
  python_with("zstandard, lz4.frame", script,
              as.vector(rbind(shQuote(file.path(dir, names(files))), files)))
})

test_that("checksum takes TRUE or FALSE, and FALSE only where the format lets it go", {
  x <- checksum_payload()
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1L, NULL)) {
    err <- expect_quibra_error(qb_compress(x, "zstd", checksum = bad),
                               "invalid_argument")
    expect_match(conditionMessage(err), "`checksum` must be TRUE or FALSE",
                 fixed = TRUE)
  }
  expect_quibra_error(qb_encoder("lz4-frame", checksum = NA), "invalid_argument")
  expect_quibra_error(qb_serialize(1, checksum = "no"), "invalid_argument")
  # zlib and gzip always carry theirs: FALSE is refused by every writer.
  for (codec in c("gzip", "zlib")) {
    err <- expect_quibra_error(qb_compress(x, codec, checksum = FALSE),
                               "invalid_argument", codec)
    expect_match(conditionMessage(err),
                 sprintf("codec \"%s\" always writes its checksum", codec),
                 fixed = TRUE)
    expect_quibra_error(qb_compress_each(list(x), codec, checksum = FALSE),
                        "invalid_argument", codec)
    expect_quibra_error(qb_encoder(codec, checksum = FALSE),
                        "invalid_argument", codec)
    expect_quibra_error(qb_file(tempfile(), "wb", codec, checksum = FALSE),
                        "invalid_argument", codec)
  }
  expect_quibra_error(qb_compress(x, "gzip", frame_size = TRUE,
                                  checksum = FALSE), "invalid_argument", "gzip")
  expect_identical(qb_compress(x, "gzip", checksum = TRUE), qb_compress(x, "gzip"))
  # Formats without a checksum write what they always write.
  for (codec in c("lz4-block", "identity", "deflate-raw")) {
    expect_identical(qb_compress(x, codec, checksum = FALSE),
                     qb_compress(x, codec), info = codec)
  }
})
