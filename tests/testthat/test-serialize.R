# R objects through the serializer and the codecs.

serialize_objects <- function() {
  env <- new.env()
  env$value <- 42L
  closure <- local({ hits <- 0; function() { hits <<- hits + 1; hits } })
  list(
    null = NULL,
    na_kinds = list(NA, NA_integer_, NA_real_, NA_character_, NaN, -0, Inf,
                    NA_complex_, 1i),
    strings = c("a", NA, "\u00e9t\u00e9", strrep("long ", 200000),
                enc2native("x")),
    bytes_string = `Encoding<-`("caf\xe9", "latin1"),
    factor = factor(c("b", "a", NA, "b")),
    attributes = structure(1:6, dim = 2:3, dimnames = list(c("r", "s"), NULL),
                           note = "kept"),
    data_frame = data.frame(x = c(1.5, NA), y = c("p", "q"),
                            z = I(list(1, "a"))),
    compact = 1:1e7,
    compact_double = as.numeric(1:10),
    environment = env,
    closure = closure,
    formula = y ~ x + log(z),
    raw = as.raw(0:255),
    s4 = new("dgTMatrixLike", x = 1:3)
  )
}

setClass("dgTMatrixLike", representation(x = "integer"))

test_that("round trips keep every object, byte for byte as serialize() writes it", {
  objects <- serialize_objects()
  cases <- rbind(
    data.frame(codec = c("zstd", "gzip", "zlib", "deflate-raw", "lz4-frame",
                         "lz4-block", "identity"), xdr = FALSE),
    data.frame(codec = c("zstd", "gzip"), xdr = TRUE))
  for (i in seq_len(nrow(cases))) {
    codec <- cases$codec[i]
    xdr <- cases$xdr[i]
    for (name in names(objects)) {
      info <- paste(codec, xdr, name)
      object <- objects[[name]]
      z <- qb_serialize(object, codec, xdr = xdr)
      expect_true(identical(qb_decompress(z, codec),
                            serialize(object, NULL, xdr = xdr)),
                  info = info)
      back <- qb_unserialize(z, codec)
      if (is.environment(object) || is.function(object) ||
          inherits(object, "formula")) {
        expect_identical(serialize(back, NULL), serialize(object, NULL),
                         info = info)
      } else {
        expect_identical(back, object, info = info)
      }
    }
  }
})

test_that("environments and closures come back working and shared", {
  env <- new.env()
  env$n <- 0
  bump <- function() env$n <- env$n + 1
  counter <- local({ n <- 10; function() { n <<- n + 1; n } })
  back <- qb_unserialize(qb_serialize(list(env = env, bump = bump,
                                           same = env, counter = counter)))
  expect_identical(back$env, back$same)
  expect_identical(back$counter(), 11)
  expect_identical(back$counter(), 12)
  expect_identical(counter(), 11)
  environment(back$bump)$env$n <- 5
  expect_identical(environment(back$bump)$env$n, 5)
})

test_that("compact sequences stay compact", {
  z <- qb_serialize(1:1e8)
  expect_lt(length(z), 1000)
  expect_identical(qb_unserialize(z), 1:1e8)
})

test_that("data compressed elsewhere unserializes, and auto detection applies", {
  object <- list(a = 1:10, b = letters)
  expect_identical(qb_unserialize(memCompress(serialize(object, NULL), "gzip")),
                   object)
  gz <- api_tool_compress("gzip", c("-c", "-n"), serialize(object, NULL))
  expect_identical(qb_unserialize(gz), object)
  zs <- api_tool_compress("zstd", c("-q", "-c"), serialize(object, NULL,
                                                            xdr = FALSE))
  expect_identical(qb_unserialize(zs), object)
  expect_identical(qb_unserialize(qb_serialize(object, "lz4-frame")), object)
  expect_identical(qb_unserialize(qb_serialize(object, level = "best")),
                   object)
})

test_that("failures are classed errors", {
  big <- qb_serialize(numeric(1e6))
  err <- expect_quibra_error(qb_unserialize(big, max_output = 1e5),
                             "output_limit", codec = "zstd")
  expect_identical(err$output_bytes, 1e5)
  expect_quibra_error(qb_unserialize(big, max_ratio = 10), "ratio_limit",
                      codec = "zstd")
  expect_quibra_error(qb_unserialize(big[1:100]), "truncated", codec = "zstd")
  expect_quibra_error(qb_unserialize(c(big, as.raw(0))), "trailing",
                      codec = "zstd")
  # A byte of the last frame's checksum (a seek table follows the frames).
  frames <- qb_info(big)
  last <- max(frames$end[frames$kind == "frame"])
  expect_quibra_error(qb_unserialize(api_flip(big, last - 1L)),
                      "checksum", codec = "zstd")

  extra <- qb_compress(c(serialize(1:3, NULL), as.raw(7)), "gzip")
  err <- expect_quibra_error(qb_unserialize(extra), "invalid_data",
                             codec = "gzip")
  expect_match(conditionMessage(err), "continues after the serialized object")
  short <- qb_compress(serialize(1:3, NULL)[1:30], "gzip")
  err <- expect_quibra_error(qb_unserialize(short), "truncated",
                             codec = "gzip")
  expect_match(conditionMessage(err), "ends before the serialized object")

  expect_error(qb_unserialize(qb_compress("not serialized")),
               "unknown input format")
  expect_quibra_error(qb_unserialize("x"), "invalid_argument")
  expect_quibra_error(qb_unserialize(big, max_output = -1), "invalid_argument")
  expect_quibra_error(qb_unserialize(raw(0)), "unsupported")
  expect_quibra_error(qb_unserialize(big, "brotli"), "unsupported")
  expect_quibra_error(qb_serialize(1, "zstd", level = 23), "invalid_argument",
                      codec = "zstd")
  expect_quibra_error(qb_serialize(1, "no-such"), "unsupported")
  err <- expect_quibra_error(qb_serialize(1, "gzip", threads = 2),
                             "invalid_argument", codec = "gzip")
  expect_match(conditionMessage(err), "needs codec \"zstd\"", fixed = TRUE)
  expect_quibra_error(qb_serialize(1, threads = 0), "invalid_argument")
})

test_that("an interrupted or failed call leaves nothing behind", {
  # Failures unwind through R's serializer; the native state is owned by R
  # and collected.  Many failing calls must not accumulate memory.
  big <- qb_serialize(numeric(1e6))
  before <- gc(full = TRUE)[2, 2]
  for (i in 1:200) try(qb_unserialize(big, max_output = 1e5), silent = TRUE)
  after <- gc(full = TRUE)[2, 2]
  expect_lt(after - before, 20)
})

test_that("qb_save() and qb_read() keep what saveRDS() and readRDS() keep", {
  path <- tempfile(fileext = ".qb")
  rds <- tempfile(fileext = ".rds")
  on.exit(unlink(c(path, rds)))
  objects <- serialize_objects()
  for (codec in c("zstd", "lz4-frame", "gzip", "lz4-block")) {
    for (name in names(objects)) {
      info <- paste(codec, name)
      object <- objects[[name]]
      expect_identical(qb_save(object, path, codec), path, info = info)
      saveRDS(object, rds)
      back <- qb_read(path, codec = if (codec == "lz4-block") codec else "auto")
      expect_identical(serialize(back, NULL), serialize(readRDS(rds), NULL),
                       info = info)
      # The file holds the bytes of qb_serialize().
      expect_true(identical(readBin(path, "raw", file.size(path)),
                            qb_serialize(object, codec)), info = info)
    }
  }
  # Shared environments stay shared, closures work.
  env <- new.env()
  env$n <- 1
  counter <- local({ k <- 0; function() { k <<- k + 1; k } })
  qb_save(list(a = env, b = env, counter = counter), path)
  back <- qb_read(path, codec = "zstd")
  expect_identical(back$a, back$b)
  expect_identical(back$counter(), 1)
  # An existing file is replaced, as saveRDS() does.
  qb_save(1:3, path)
  expect_identical(qb_read(path), 1:3)
})

test_that("large objects: frames, threads, and other readers of the file", {
  path <- tempfile(fileext = ".zst")
  plain <- tempfile()
  on.exit(unlink(c(path, plain)))
  set.seed(3)
  object <- list(x = runif(2e6), s = sample(c("a", "bb", NA), 1e6, TRUE),
                 i = sample.int(1e6))
  for (threads in c(1L, 3L)) {
    qb_save(object, path, threads = threads, level = 1)
    frames <- qb_info(qb_serialize(object, level = 1))
    expect_gt(sum(frames$kind == "frame"), 3)
    for (read_threads in c(1L, 4L)) {
      expect_identical(qb_read(path, threads = read_threads), object)
    }
    expect_identical(qb_unserialize(readBin(path, "raw", file.size(path)),
                                    threads = 2), object)
    qb_decompress_file(path, plain, overwrite = TRUE, progress = FALSE)
    expect_identical(unserialize(readBin(plain, "raw", file.size(plain))),
                     object)
  }
  # XDR as saveRDS() writes it, when asked.
  qb_save(object, path, xdr = TRUE, level = 1)
  qb_decompress_file(path, plain, overwrite = TRUE, progress = FALSE)
  expect_identical(readBin(plain, "raw", 2L), charToRaw("X\n"))
  expect_identical(qb_read(path, threads = 2), object)
})

test_that("qb_read() failures: limits, cut and damaged files, missing files", {
  path <- tempfile(fileext = ".qb")
  cut <- tempfile(fileext = ".qb")
  on.exit(unlink(c(path, cut)))
  qb_save(runif(1e6), path)
  err <- expect_quibra_error(qb_read(path, max_output = 1e5), "output_limit",
                             codec = "zstd")
  expect_identical(err$output_bytes, 1e5)
  expect_quibra_error(qb_read(path, threads = 2, max_output = 1e5),
                      "output_limit", codec = "zstd")
  bytes <- readBin(path, "raw", file.size(path))
  for (keep in c(100L, length(bytes) %/% 2L)) {
    writeBin(bytes[seq_len(keep)], cut)
    for (threads in c(1L, 2L, 4L)) {
      expect_quibra_error(qb_read(cut, threads = threads), "truncated",
                          codec = "zstd")
    }
  }
  writeBin(c(bytes, as.raw(0)), cut)
  expect_quibra_error(qb_read(cut), "trailing", codec = "zstd")
  writeBin(charToRaw("not compressed"), cut)
  expect_quibra_error(qb_read(cut), "unsupported")
  expect_quibra_error(qb_read(tempfile()), "io")
  expect_quibra_error(qb_read(path, codec = "gzip"), "invalid_data",
                      codec = "gzip")
})

test_that("a failed or abandoned qb_save() leaves no partial file", {
  gc()
  before <- binding_live()
  dir <- tempfile("save")
  dir.create(dir)
  on.exit({
    .Call(quibra:::quibra_r_test_unwind_after, 0)
    unlink(dir, recursive = TRUE)
  })
  path <- file.path(dir, "object.qb")
  qb_save("earlier", path)
  set.seed(5)
  big <- runif(3e6)
  for (threads in c(1L, 2L)) {
    .Call(quibra:::quibra_r_test_unwind_after, 3)
    expect_error(qb_save(big, path, level = 19, threads = threads),
                 "abandoned", info = threads)
    .Call(quibra:::quibra_r_test_unwind_after, 0)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     "object.qb", info = threads)
    expect_identical(qb_read(path), "earlier")
  }
  expect_quibra_error(qb_save(1, path, level = 99), "invalid_argument")
  expect_quibra_error(qb_save(1, file.path(dir, "no", "such")),
                      "invalid_argument")
  expect_quibra_error(qb_save(1, dir), "invalid_argument")
  expect_quibra_error(qb_save(1, path, xdr = NA), "invalid_argument")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "object.qb")
  gc()
  expect_identical(binding_live(), before)
})

test_that("reading with threads: R's own errors and interrupts stop the decoding thread", {
  big <- qb_serialize(list(runif(2e6), letters), level = 1)
  # Larger than what is read without a thread, even compressed.
  set.seed(8)
  broken <- qb_compress(c(serialize(1:10, NULL)[1:14],
                          as.raw(sample.int(256L, 1e6, TRUE) - 1L)))
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  for (i in 1:20) {
    expect_error(qb_unserialize(broken, threads = 2))
    .Call(quibra:::quibra_r_test_unwind_after, 2)
    expect_error(qb_unserialize(big, threads = 3), "abandoned")
    .Call(quibra:::quibra_r_test_unwind_after, 0)
  }
  gc()
  expect_identical(qb_unserialize(big, threads = 2)[[2]], letters)
})
