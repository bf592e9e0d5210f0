# Dictionaries of the lz4-block codec: a qb_dict's bytes as the history
# before the block (its last 64 KiB), as python3-lz4's block functions and
# `lz4 -D` use a dictionary (fixtures/dict/make.sh).

# The two dictionaries of the fixtures: zstd-cli.dict taken as it is, and
# records 1-500 as raw content, longer than the 64 KiB a block reaches.
lz4_dicts <- function() {
  recs <- dict_records()
  list(cli = qb_dict(dict_fixture("zstd-cli.dict")),
       raw = qb_dict(charToRaw(paste0(recs[1:500], "\n", collapse = ""))))
}

test_that("blocks python3-lz4 made with a dictionary decode, by size or not", {
  recs <- dict_records()
  d <- lz4_dicts()
  cases <- list(list(dict = "cli", files = sprintf("lz4-cli-%d.lz4b", 501:503),
                     want = recs[501:503]),
                list(dict = "raw", files = sprintf("lz4-raw-%d.lz4b", 504:506),
                     want = recs[504:506]))
  for (case in cases) {
    blocks <- lapply(case$files, read_fixture)
    dict <- d[[case$dict]]
    got <- vapply(blocks, function(b) {
      qb_decompress(b, "lz4-block", dict = dict, as = "character")
    }, "")
    expect_identical(got, case$want, info = case$dict)
    sized <- vapply(seq_along(blocks), function(i) {
      qb_decompress(blocks[[i]], "lz4-block", dict = dict,
                    expected_size = nchar(case$want[[i]]), as = "character")
    }, "")
    expect_identical(sized, case$want, info = case$dict)
    expect_identical(vapply(qb_decompress_each(blocks, "lz4-block",
                                               dict = dict), rawToChar, ""),
                     case$want, info = case$dict)
    dec <- qb_decoder("lz4-block", dict = dict)
    expect_identical(rawToChar(qb_stream_process(dec, blocks[[1]],
                                                 finish = TRUE)),
                     case$want[[1]], info = case$dict)
  }
})

test_that("python3-lz4 decodes the blocks quibra makes with a dictionary", {
  recs <- dict_records()
  d <- lz4_dicts()
  dict_paths <- list(cli = dict_fixture("zstd-cli.dict"),
                     raw = temp_bytes_file(as.raw(d$raw), ".dict"))
  for (name in names(d)) {
    for (level in c(1L, 9L, -4L)) {
      z <- qb_compress(recs[[540]], "lz4-block", level = level,
                       dict = d[[name]])
      # The dictionary does its work: far smaller than without.
      expect_lt(length(z), length(qb_compress(recs[[540]], "lz4-block",
                                              level = level)) * 0.6)
      out <- tempfile()
      python_with("lz4.block", c(
        "import sys, lz4.block as b",
        "d = open(sys.argv[1], 'rb').read()",
        "z = open(sys.argv[2], 'rb').read()",
        "open(sys.argv[3], 'wb').write(b.decompress(z, uncompressed_size=int(sys.argv[4]), dict=d))"),
        dict_paths[[name]], temp_bytes_file(z, ".lz4b"), out,
        nchar(recs[[540]]))
      expect_identical(rawToChar(read_all_bytes(out)), recs[[540]],
                       info = paste(name, level))
    }
  }
})

test_that("a block of an lz4 -D frame decodes with the same dictionary file", {
  recs <- dict_records()
  d <- lz4_dicts()
  dict_path <- temp_bytes_file(as.raw(d$raw), ".dict")
  frame <- tool_output("lz4", c("-q", "-c", "-D", dict_path,
                                temp_bytes_file(charToRaw(recs[[580]]),
                                                ".txt")))
  # The frame's first block: after the signature, the flags, the optional
  # content size and dictionary id, and the header checksum.
  flg <- as.integer(frame[[5]])
  at <- 7L + 8L * bitwAnd(bitwShiftR(flg, 3L), 1L) + 4L * bitwAnd(flg, 1L) + 1L
  size <- sum(as.integer(frame[at:(at + 3L)]) * 256^(0:3))
  expect_lt(size, 2^31)  # compressed, not stored
  block <- frame[(at + 4L):(at + 3L + size)]
  expect_identical(qb_decompress(block, "lz4-block", dict = d$raw,
                                 as = "character"), recs[[580]])
})

test_that("every entry point of lz4-block takes the dictionary both ways", {
  recs <- dict_records()
  d <- lz4_dicts()$raw
  text <- paste0(recs[501:520], "\n", collapse = "")
  obj <- list(records = recs[501:505], n = 1:3)
  cases <- list(
    whole = function() {
      z <- qb_compress(text, "lz4-block", dict = d)
      qb_decompress(z, "lz4-block", dict = d, as = "character")
    },
    each = function() {
      z <- qb_compress_each(as.list(recs[501:520]), "lz4-block", dict = d)
      paste0(vapply(qb_decompress_each(z, "lz4-block", dict = d), rawToChar,
                    ""), "\n", collapse = "")
    },
    stream = function() {
      z <- qb_stream_process(qb_encoder("lz4-block", dict = d),
                             charToRaw(text), finish = TRUE)
      rawToChar(qb_stream_process(qb_decoder("lz4-block", dict = d), z,
                                  finish = TRUE))
    },
    file = function() {
      path <- tempfile()
      con <- qb_file(path, "wb", codec = "lz4-block", dict = d)
      writeBin(charToRaw(text), con)
      close(con)
      con <- qb_file(path, codec = "lz4-block", dict = d)
      on.exit(close(con))
      paste0(readLines(con), "\n", collapse = "")
    },
    file_commands = function() {
      packed <- tempfile()
      out <- tempfile()
      qb_compress_file(temp_bytes_file(charToRaw(text), ".txt"), packed,
                       codec = "lz4-block", dict = d, progress = FALSE)
      qb_decompress_file(packed, out, codec = "lz4-block", dict = d,
                         progress = FALSE)
      rawToChar(read_all_bytes(out))
    },
    serialize = function() {
      z <- qb_serialize(obj, codec = "lz4-block", dict = d)
      if (identical(qb_unserialize(z, codec = "lz4-block", dict = d), obj))
        text else "differs"
    }
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]](), text, info = name)
  }
})

test_that("a block read without its dictionary gives wrong bytes or invalid data", {
  recs <- dict_records()
  d <- lz4_dicts()
  block <- read_fixture("lz4-raw-504.lz4b")
  for (wrong in list(NULL, d$cli)) {
    got <- tryCatch(qb_decompress(block, "lz4-block", dict = wrong,
                                  as = "character"),
                    quibra_error_invalid_data = function(e) NULL)
    expect_false(identical(got, recs[[504]]))
  }
  # With no dictionary, the block's references before its start are refused.
  expect_error(qb_decompress(block, "lz4-block"),
               class = "quibra_error_invalid_data")
})

test_that("lz4-block takes one dictionary, and says when the library cannot decode with it", {
  d <- lz4_dicts()
  err <- expect_error(qb_decompress(read_fixture("lz4-cli-501.lz4b"),
                                    "lz4-block", dict = list(d$cli, d$raw)),
                      class = "quibra_error_invalid_argument")
  expect_match(conditionMessage(err),
               "codec \"lz4-block\" takes one dictionary, not a list of 2",
               fixed = TRUE)
  # As a liblz4 without partial decoding with a dictionary (before 1.9.4):
  # a block of unknown size is refused with the reason, one of known size
  # still decodes.
  was <- .Call(quibra:::quibra_r_dict_lz4b, TRUE)
  on.exit(.Call(quibra:::quibra_r_dict_lz4b, FALSE))
  expect_true(was)
  block <- read_fixture("lz4-cli-501.lz4b")
  want <- dict_records()[[501]]
  for (call in list(
    quote(qb_decompress(block, "lz4-block", dict = d$cli)),
    quote(qb_stream_process(qb_decoder("lz4-block", dict = d$cli), block,
                            finish = TRUE)))) {
    err <- expect_error(eval(call), class = "quibra_error_unsupported")
    expect_match(conditionMessage(err),
                 "needs partial decoding with a dictionary, which liblz4 has from version 1.9.4 on",
                 fixed = TRUE)
  }
  expect_identical(qb_decompress(block, "lz4-block", dict = d$cli,
                                 expected_size = nchar(want),
                                 as = "character"), want)
})

test_that("LZ4 frames of lz4 -D decode with the dictionary, by the id they name or none", {
  # lz4-cli-507/508.lz4: as the lz4 program writes them (no dictionary id);
  # lz4-cli-509-id.lz4: lz4-cli-509.lz4 with the dictionary's id in the
  # header.
  recs <- dict_records()
  cli <- lz4_dicts()$cli
  other <- qb_dict(dict_fixture("py.dict"))
  id <- function(x) format(x$id, scientific = FALSE)
  named <- read_fixture("lz4-cli-509-id.lz4")
  unnamed <- c(read_fixture("lz4-cli-507.lz4"), read_fixture("lz4-cli-508.lz4"))
  paths <- list(
    decompress = function(x, dict) qb_decompress(x, "lz4-frame", dict = dict),
    auto = function(x, dict) qb_decompress(x, dict = dict),
    each = function(x, dict) qb_decompress_each(list(x), "lz4-frame", dict = dict)[[1]],
    decoder = function(x, dict) {
      qb_stream_process(qb_decoder("lz4-frame", dict = dict), x, finish = TRUE)
    },
    file = function(x, dict) {
      con <- qb_file(temp_bytes_file(x, ".lz4"), "rb", dict = dict)
      on.exit(close(con))
      readBin(con, "raw", 1e5)
    }
  )
  for (path in names(paths)) {
    read <- paths[[path]]
    expect_identical(rawToChar(read(named, list(other, cli))), recs[[509]],
                     info = path)
    expect_identical(rawToChar(read(unnamed, cli)),
                     paste0(recs[[507]], recs[[508]]), info = path)
    # The frame names its dictionary: missing or another one is refused so.
    err <- expect_error(read(named, NULL), class = "quibra_error_unsupported",
                        info = path)
    expect_match(conditionMessage(err), sprintf(
      "needs the LZ4 dictionary with id %s; give it as dict", id(cli)),
      fixed = TRUE, info = path)
    err <- expect_error(read(named, other), class = "quibra_error_unsupported",
                        info = path)
    expect_match(conditionMessage(err), sprintf(
      "needs the LZ4 dictionary with id %s, but the dictionary given has id %s",
      id(cli), id(other)), fixed = TRUE, info = path)
  }
  # As the lz4 program reads them.
  expect_identical(rawToChar(tool_output("lz4", c("-q", "-d", "-c", "-D",
    dict_fixture("zstd-cli.dict"), temp_bytes_file(named, ".lz4")))), recs[[509]])
  # A frame that names a dictionary but needs none decodes without it.
  hello <- readBin(test_path("fixtures", "lz4_dictionary.lz4"), "raw", 100)
  expect_identical(rawToChar(qb_decompress(hello)), "hello")
  expect_identical(rawToChar(qb_stream_process(qb_decoder("lz4-frame"), hello,
                                               finish = TRUE)), "hello")
})
