# zstd dictionaries: made by the zstd program, python3-zstandard and quibra,
# each used by the others (fixtures/dict/make.sh).

# python3 with the Debian module python3-zstandard; skips without it.
python_zstd <- function(script, ...) python_with("zstandard", script, ...)

test_that("frames of the zstd program and python3-zstandard decode with their dictionaries", {
  recs <- dict_records()
  cases <- list(
    list(dict = "zstd-cli.dict", frames = sprintf("cli-%d.zst", 501:510)),
    list(dict = "py.dict", frames = sprintf("py-%d.zst", 501:503))
  )
  for (case in cases) {
    d <- qb_dict(dict_fixture(case$dict))
    expect_gt(d$id, 0)
    expect_identical(as.raw(d), read_fixture(case$dict))
    frames <- lapply(case$frames, read_fixture)
    want <- recs[500 + seq_along(frames)]
    expect_identical(vapply(qb_decompress_each(frames, dict = d), rawToChar,
                            ""), want, info = case$dict)
    # Frame by frame, concatenated, through the stream and through a list.
    joined <- unlist(frames)
    expect_identical(qb_decompress(joined, dict = d, as = "character"),
                     paste(want, collapse = ""))
    info <- qb_info(joined, dict = d)
    expect_identical(info$dictionary_id, rep(d$id, length(frames)))
    expect_true(all(info$dictionary_given))
    # quibra's frames with the tool's dictionary are the ones qb reads back.
    z <- qb_compress_each(as.list(recs[501:510]), dict = d)
    expect_identical(vapply(qb_decompress_each(z, dict = d), rawToChar, ""),
                     recs[501:510])
  }
})

test_that("the zstd program reads quibra's frames with its dictionary", {
  recs <- dict_records()
  d <- qb_dict(dict_fixture("zstd-cli.dict"))
  z <- qb_compress(recs[[520]], dict = d, level = 19)
  path <- temp_bytes_file(z, ".zst")
  expect_identical(rawToChar(tool_output(
    "zstd", c("-q", "-d", "-c", "-D", dict_fixture("zstd-cli.dict"), path))),
    recs[[520]])
})

test_that("a dictionary quibra trains is used by zstd -D and python3-zstandard", {
  recs <- dict_records()
  d <- qb_dict_train(recs[1:500], size = 4096)
  expect_gt(d$id, 0)
  expect_lte(length(as.raw(d)), 4096)
  expect_output(print(d), sprintf("id %s, 4,096 bytes, made by quibra",
                                  format(d$id, scientific = FALSE)))
  dict_path <- temp_bytes_file(as.raw(d), ".dict")
  # zstd -D reads a frame quibra writes.
  z <- qb_compress(recs[[550]], dict = d)
  expect_lt(length(z), length(qb_compress(recs[[550]])) * 0.7)
  expect_identical(rawToChar(tool_output(
    "zstd", c("-q", "-d", "-c", "-D", dict_path,
              temp_bytes_file(z, ".zst")))), recs[[550]])
  # python3-zstandard reads quibra's frame and writes one quibra reads.
  in_path <- temp_bytes_file(z, ".zst")
  out_path <- tempfile(fileext = ".zst")
  back_path <- tempfile()
  python_zstd(c(
    "import sys, zstandard as zs",
    "d = zs.ZstdCompressionDict(open(sys.argv[1], 'rb').read())",
    "data = zs.ZstdDecompressor(dict_data=d).decompress(open(sys.argv[2], 'rb').read())",
    "open(sys.argv[4], 'wb').write(data)",
    "c = zs.ZstdCompressor(level=5, dict_data=d)",
    "open(sys.argv[3], 'wb').write(c.compress(data + b' and python'))"),
    dict_path, in_path, out_path, back_path)
  expect_identical(rawToChar(read_all_bytes(back_path)), recs[[550]])
  expect_identical(qb_decompress(read_all_bytes(out_path), dict = d,
                                 as = "character"),
                   paste(recs[[550]], "and python"))
})

test_that("dictionaries are chosen per frame by id; missing and wrong ones are refused", {
  recs <- dict_records()
  cli <- qb_dict(dict_fixture("zstd-cli.dict"))
  py <- qb_dict(dict_fixture("py.dict"))
  id <- function(d) format(d$id, scientific = FALSE)
  # Frames of two dictionaries and one without, in one input.
  mixed <- c(read_fixture("cli-501.zst"), read_fixture("py-502.zst"),
             qb_compress(recs[[503]]))
  expect_identical(qb_decompress(mixed, dict = list(py, cli),
                                 as = "character"),
                   paste(recs[501:503], collapse = ""))
  expect_identical(qb_info(mixed, dict = list(py))$dictionary_given,
                   c(FALSE, TRUE, TRUE))
  cases <- list(
    list(dict = NULL, text = paste0("needs the zstd dictionary with id ",
                                    id(cli))),
    list(dict = py, text = sprintf(
      "the frame at byte 0 needs the zstd dictionary with id %s, but the dictionary given has id %s",
      id(cli), id(py))),
    list(dict = list(cli), text = sprintf(
      "needs the zstd dictionary with id %s, but the dictionary given has id %s",
      id(py), id(cli)))
  )
  for (case in cases) {
    err <- expect_error(qb_decompress(mixed, dict = case$dict),
                        class = "quibra_error_unsupported")
    expect_match(conditionMessage(err), case$text, fixed = TRUE)
  }
  # One record of a batch without its dictionary names its index.
  err <- expect_error(
    qb_decompress_each(list(read_fixture("cli-501.zst"),
                            read_fixture("py-501.zst")), dict = cli),
    class = "quibra_error_unsupported")
  expect_identical(err$index, 2L)
})

test_that("dictionaries are checked when made and refused by other codecs", {
  good <- read_fixture("zstd-cli.dict")
  damaged <- good
  damaged[9:200] <- as.raw(0xFF)
  cases <- list(
    list(call = quote(qb_dict(damaged)), class = "quibra_error_invalid_data",
         text = "damaged"),
    list(call = quote(qb_dict(raw(0))), class = "quibra_error_invalid_argument",
         text = "1 to 16777216 bytes"),
    list(call = quote(qb_dict(raw(16 * 2^20 + 1))),
         class = "quibra_error_invalid_argument", text = "16777216"),
    list(call = quote(qb_compress("x", "gzip", dict = qb_dict(good))),
         class = "quibra_error_invalid_argument",
         text = "dictionaries are for codecs \"zstd\" and \"lz4-block\", and for decoding \"lz4-frame\"; codec \"gzip\" takes none"),
    list(call = quote(qb_compress("x", "lz4-frame", dict = qb_dict(good))),
         class = "quibra_error_invalid_argument",
         text = "codec \"lz4-frame\" takes dictionaries only to decode"),
    list(call = quote(qb_compress("x", dict = "zstd-cli.dict")),
         class = "quibra_error_invalid_argument", text = "dict must be"),
    list(call = quote(qb_dict_train(list(as.raw(1:10)), size = 1024)),
         class = "quibra_error_invalid_data", text = "too few or too small")
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = case$class)
    expect_match(conditionMessage(err), case$text, fixed = TRUE)
  }
})

test_that("forged qb_dict objects are refused by every entry point that takes dict", {
  # A pointer saved without its bytes (stale after readRDS()), another quibra
  # object's pointer, and an object that is not a list.
  saved <- tempfile(fileext = ".rds")
  saveRDS(structure(list(pointer = qb_dict(charToRaw("x"))$pointer),
                    class = "qb_dict"), saved)
  stale <- readRDS(saved)
  dec <- qb_decoder("zstd")
  foreign <- structure(list(pointer = dec$ptr, bytes = charToRaw("x"), id = 0,
                            made_by = "x"), class = "qb_dict")
  not_list <- structure(1, class = "qb_dict")
  z <- qb_compress("hello")
  zd <- temp_bytes_file(z, ".zst")
  entries <- list(
    compress = function(d) qb_compress("hello", dict = d),
    compress_lz4_block = function(d) qb_compress("hello", "lz4-block", dict = d),
    decompress = function(d) qb_decompress(z, dict = d),
    compress_each = function(d) qb_compress_each(list(charToRaw("hello")), dict = d),
    decompress_each = function(d) qb_decompress_each(list(z), dict = d),
    encoder = function(d) qb_encoder("zstd", dict = d),
    decoder = function(d) qb_decoder("zstd", dict = d),
    file = function(d) qb_file(zd, "rb", dict = d),
    con = function(d) {
      inner <- file(zd, "rb")
      on.exit(try(close(inner), silent = TRUE))
      qb_con(inner, dict = d)
    },
    decompress_file = function(d) qb_decompress_file(zd, tempfile(), dict = d,
                                                     progress = FALSE),
    serialize = function(d) qb_serialize(1:3, dict = d),
    unserialize = function(d) qb_unserialize(qb_serialize(1:3), dict = d),
    info = function(d) qb_info(z, dict = d)
  )
  forged <- list(stale = stale, foreign = foreign, not_list = not_list,
                 in_list = list(qb_dict(charToRaw("y")), stale))
  for (entry in names(entries)) {
    for (kind in names(forged)) {
      err <- expect_error(entries[[entry]](forged[[kind]]),
                          class = "quibra_error_invalid_argument",
                          info = paste(entry, kind))
      expect_match(conditionMessage(err), "`dict`", fixed = TRUE,
                   info = paste(entry, kind))
    }
  }
  # A stream object around a dictionary's pointer is refused the same way.
  fake <- structure(list(ptr = qb_dict(charToRaw("x"))$pointer,
                         settings = dec$settings),
                    class = c("qb_decoder", "qb_stream"))
  expect_error(qb_stream_process(fake, z), class = "quibra_error_invalid_argument")
  # The decoder itself still works.
  expect_identical(rawToChar(qb_stream_process(dec, z, finish = TRUE)), "hello")
})

test_that("training looks for interrupts while it runs, and gives up its worker", {
  recs <- charToRaw(paste(rep(dict_records(), 20), collapse = "\n"))
  samples <- split(recs, ceiling(seq_along(recs) / 200))
  live <- function() .Call(quibra:::quibra_test_train_live)
  before <- live()
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  # The test hook unwinds at the n-th look, as an interrupt would: while the
  # samples are measured, while they are copied, while the worker trains.
  for (n in 1:3) {
    .Call(quibra:::quibra_r_test_unwind_after, n)
    expect_error(qb_dict_train(samples, size = 4096), "abandoned")
    gc()
    # A job given up while training is freed by its worker once it is done.
    for (i in 1:200) if (live() > before) Sys.sleep(0.05)
    expect_identical(live(), before)
  }
  d <- qb_dict_train(samples, size = 4096)
  expect_s3_class(d, "qb_dict")
  expect_identical(qb_decompress(qb_compress(recs, dict = d), dict = d), recs)
  expect_identical(live(), before)
})

test_that("raw-content dictionaries and dictionaries restored from serialization work", {
  recs <- dict_records()
  raw_dict <- qb_dict(charToRaw(paste(recs[1:100], collapse = "\n")))
  expect_identical(raw_dict$id, 0)
  expect_output(print(raw_dict), "id 0 (raw content)", fixed = TRUE)
  z <- qb_compress(recs[[560]], dict = raw_dict)
  expect_true(is.na(qb_info(z)$dictionary_id))
  expect_lt(length(z), length(qb_compress(recs[[560]])))
  expect_identical(qb_decompress(z, dict = raw_dict, as = "character"),
                   recs[[560]])
  # Without the dictionary such a frame cannot decode correctly.
  expect_error(qb_decompress(z), class = "quibra_error")
  # A dictionary saved with saveRDS() is digested again when used.
  d <- unserialize(serialize(qb_dict(dict_fixture("zstd-cli.dict")), NULL))
  expect_identical(qb_decompress(read_fixture("cli-505.zst"), dict = d,
                                 as = "character"), recs[[505]])
  expect_identical(qb_decompress(qb_compress(recs[[570]], dict = d),
                                 dict = d, as = "character"), recs[[570]])
})

test_that("a dictionary compresses at any number of levels", {
  # Digested forms are kept for a few levels; past them the encoder loads
  # the bytes itself, with the same result for the decoder.
  recs <- dict_records()
  d <- qb_dict(dict_fixture("zstd-cli.dict"))
  for (level in c(-40:-1, 1:5)) {
    z <- qb_compress(recs[[580]], level = level, dict = d)
    expect_identical(qb_decompress(z, dict = d, as = "character"), recs[[580]],
                     info = paste("level", level))
  }
})

test_that("every stream entry point compresses and decodes with a dictionary", {
  recs <- dict_records()
  d <- qb_dict(dict_fixture("zstd-cli.dict"))
  other <- qb_dict(dict_fixture("py.dict"))
  text <- paste(recs[501:540], collapse = "\n")
  cli_frames <- unlist(lapply(sprintf("cli-%d.zst", 501:510), read_fixture))
  cli_text <- paste(recs[501:510], collapse = "")
  # Each writer's output must be read by zstd -D; each reader takes frames
  # of zstd -D (fixtures) and refuses them without their dictionary.
  writers <- list(
    encoder = function(path) {
      enc <- qb_encoder(dict = d)
      writeBin(qb_stream_process(enc, charToRaw(text), finish = TRUE), path)
    },
    compress_file = function(path) {
      src <- temp_bytes_file(charToRaw(text), ".txt")
      qb_compress_file(src, path, overwrite = TRUE, progress = FALSE,
                       dict = d)
    },
    file = function(path) {
      con <- qb_file(path, "wb", codec = "zstd", dict = d)
      writeBin(charToRaw(text), con)
      close(con)
    }
  )
  for (name in names(writers)) {
    path <- tempfile(fileext = ".zst")
    writers[[name]](path)
    expect_identical(qb_info(path)$dictionary_id[[1]], d$id, info = name)
    expect_identical(rawToChar(tool_output(
      "zstd", c("-q", "-d", "-c", "-D", dict_fixture("zstd-cli.dict"), path))),
      text, info = name)
  }
  readers <- list(
    decoder = function(x, dict) {
      rawToChar(qb_stream_process(qb_decoder(dict = dict), x, finish = TRUE))
    },
    decompress_file = function(x, dict) {
      out <- tempfile()
      qb_decompress_file(temp_bytes_file(x, ".zst"), out, progress = FALSE,
                         dict = dict)
      rawToChar(read_all_bytes(out))
    },
    file = function(x, dict) {
      con <- qb_file(temp_bytes_file(x, ".zst"), "rb", dict = dict)
      on.exit(close(con))
      rawToChar(readBin(con, "raw", 1e6))
    },
    con = function(x, dict) {
      con <- qb_con(file(temp_bytes_file(x, ".zst"), "rb"), dict = dict)
      on.exit(close(con))
      rawToChar(readBin(con, "raw", 1e6))
    }
  )
  for (name in names(readers)) {
    expect_identical(readers[[name]](cli_frames, list(other, d)), cli_text,
                     info = name)
    expect_error(readers[[name]](cli_frames, other),
                 class = "quibra_error_unsupported", info = name)
  }
  # A stream decoder names the frame's id and the ids it was given.
  err <- expect_error(readers$decoder(cli_frames, other),
                      class = "quibra_error_unsupported")
  expect_match(conditionMessage(err), sprintf(
    "a frame needs the zstd dictionary with id %s, but the dictionary given has id %s",
    format(d$id, scientific = FALSE), format(other$id, scientific = FALSE)),
    fixed = TRUE)
  # Serialization: with the dictionary both ways, and refused without it.
  obj <- list(records = recs[1:20], n = 1:10)
  z <- qb_serialize(obj, dict = d)
  expect_identical(qb_info(z)$dictionary_id[[1]], d$id)
  expect_identical(qb_unserialize(z, dict = list(other, d)), obj)
  err <- expect_error(qb_unserialize(z, dict = other),
                      class = "quibra_error_unsupported")
  expect_match(conditionMessage(err),
               sprintf("needs the zstd dictionary with id %s, but",
                       format(d$id, scientific = FALSE)), fixed = TRUE)
})

test_that("every decoding entry point names the dictionary a frame needs and those given", {
  recs <- dict_records()
  d <- qb_dict(dict_fixture("zstd-cli.dict"))
  py <- qb_dict(dict_fixture("py.dict"))
  raw_dict <- qb_dict(charToRaw(paste(recs[1:50], collapse = "\n")))
  id <- function(x) format(x$id, scientific = FALSE)
  obj <- list(records = recs[1:30])
  z <- qb_serialize(obj, dict = d)
  path <- temp_bytes_file(z, ".zst")
  entry_points <- list(
    decompress = function(dict) qb_decompress(z, dict = dict),
    decompress_file = function(dict) {
      qb_decompress_file(path, tempfile(), dict = dict, progress = FALSE)
    },
    unserialize = function(dict) qb_unserialize(z, dict = dict),
    decoder = function(dict) {
      qb_stream_process(qb_decoder(dict = dict), z, finish = TRUE)
    },
    file = function(dict) {
      con <- qb_file(path, dict = dict)
      on.exit(close(con))
      readBin(con, "raw", 1e6)
    },
    con = function(dict) {
      con <- qb_con(file(path, "rb"), dict = dict)
      on.exit(close(con))
      readLines(con, warn = FALSE)
    }
  )
  given <- list(
    none = list(dict = NULL, text = "give it as dict = qb_dict(...)"),
    wrong = list(dict = py, text = sprintf(
      ", but the dictionary given has id %s", id(py))),
    wrong_list = list(dict = list(py, raw_dict), text = sprintf(
      ", but the dictionaries given have ids %s, 0", id(py)))
  )
  for (entry in names(entry_points)) {
    for (g in names(given)) {
      err <- expect_error(entry_points[[entry]](given[[g]]$dict),
                          class = "quibra_error_unsupported",
                          info = paste(entry, g))
      message <- conditionMessage(err)
      expect_match(message, sprintf("needs the zstd dictionary with id %s",
                                    id(d)), fixed = TRUE,
                   info = paste(entry, g))
      expect_match(message, given[[g]]$text, fixed = TRUE,
                   info = paste(entry, g))
    }
  }
})
