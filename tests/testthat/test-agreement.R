# Every decoding entry point decodes what qb_decompress() decodes and refuses
# what it refuses, with the same class: one table of inputs (made by the real
# tools, plus hand-made framing) x option sets x entry points.

# The payload is a serialized R object, so that qb_unserialize() takes part.
agreement_object <- function() {
  set.seed(23)
  list(id = seq_len(20000), x = round(runif(20000), 3),
       label = rep(c("alpha", "beta", "gamma"), length.out = 20000))
}

agreement_inputs <- function(payload) {
  dir <- tempfile("agreement")
  dir.create(dir)
  half <- length(payload) %/% 2
  src <- file.path(dir, "payload")
  a <- file.path(dir, "a")
  b <- file.path(dir, "b")
  writeBin(payload, src)
  writeBin(payload[seq_len(half)], a)
  writeBin(payload[-seq_len(half)], b)
  run <- function(program, args) tool_output(program, args)
  gz <- run("gzip", c("-c", "-n", shQuote(src)))
  gz2 <- c(run("gzip", c("-c", "-n", shQuote(a))), run("gzip", c("-c", "-n", shQuote(b))))
  zs <- run("zstd", c("-q", "-c", "--check", shQuote(src)))
  zs2 <- c(run("zstd", c("-q", "-c", shQuote(a))), run("zstd", c("-q", "-c", shQuote(b))))
  pz <- run("pzstd", c("-q", "-c", "-p", "2", shQuote(src)))
  l4 <- run("lz4", c("-q", "-c", shQuote(src)))
  inputs <- list(gzip = gz, gzip_members = gz2, zstd = zs, zstd_frames = zs2,
                 pzstd = pz, lz4 = l4)
  if (nzchar(Sys.which("pigz"))) {
    inputs$pigz <- run("pigz", c("-c", "-n", "-p", "2", shQuote(src)))
  }
  skippable <- as.raw(c(0x5A, 0x2A, 0x4D, 0x18, 5, 0, 0, 0, 1:5))
  flip <- function(x, at) {
    x[[at]] <- xor(x[[at]], as.raw(0x55))
    x
  }
  bomb_src <- file.path(dir, "zeros")
  writeBin(raw(24e6), bomb_src)
  c(inputs, list(
    skippable_first_zstd = c(skippable, zs),
    skippable_first_lz4 = c(skippable, skippable, l4),
    skippable_last = c(zs, skippable),
    skippable_only = skippable,
    trailing_zstd = c(zs, charToRaw("tail")),
    trailing_gzip = c(gz, charToRaw("tail")),
    truncated_zstd = zs[seq_len(length(zs) - 100)],
    truncated_gzip = gz[seq_len(length(gz) - 3)],
    truncated_after_skippable = c(skippable, l4[seq_len(length(l4) %/% 2)]),
    checksum_zstd = flip(zs, length(zs)),
    checksum_gzip = flip(gz, length(gz) - 6),
    bomb = run("zstd", c("-q", "-c", shQuote(bomb_src)))
  ))
}

agreement_options <- list(
  defaults = list(),
  max_output = list(max_output = 1e6),
  max_ratio = list(max_ratio = 50),
  trailing_ignore = list(trailing = "ignore"),
  single = list(concatenated = FALSE)
)

# One outcome per call: "payload" for the payload's bytes (or its object), a
# length for other bytes, else the error's class.
outcome <- function(expr, payload, object = NULL) {
  tryCatch({
    value <- force(expr)
    if (is.raw(value)) {
      if (identical(value, payload)) "payload" else
        sprintf("%d other bytes", length(value))
    } else if (identical(value, object)) "payload" else "another object"
  }, error = function(e) class(e)[[1]])
}

agreement_entry_points <- list(
  qb_decompress = function(x, path, opts) do.call(qb_decompress, c(list(x), opts)),
  qb_decompress_each = function(x, path, opts) {
    do.call(qb_decompress_each, c(list(list(x)), opts))[[1]]
  },
  qb_decoder = function(x, path, opts) {
    d <- do.call(qb_decoder, opts)
    starts <- seq(1, max(length(x), 1), by = 4099)
    out <- lapply(starts, function(i) {
      qb_stream_process(d, x[i:min(length(x), i + 4098)][i <= length(x)])
    })
    c(unlist(out), qb_stream_process(d, raw(0), finish = TRUE))
  },
  qb_stream_process = function(x, path, opts) {
    qb_stream_process(do.call(qb_decoder, opts), x, finish = TRUE)
  },
  qb_file = function(x, path, opts) {
    con <- do.call(qb_file, c(list(path), opts))
    on.exit(close(con))
    readBin(con, "raw", 1e8)
  },
  qb_con = function(x, path, opts) {
    con <- do.call(qb_con, c(list(file(path, "rb")), opts))
    on.exit(close(con))
    readBin(con, "raw", 1e8)
  },
  qb_decompress_file = function(x, path, opts) {
    out <- tempfile()
    on.exit(unlink(out))
    do.call(qb_decompress_file, c(list(path, out, progress = FALSE), opts))
    readBin(out, "raw", file.size(out))
  }
)

test_that("every decoding entry point agrees with qb_decompress()", {
  object <- agreement_object()
  payload <- serialize(object, NULL, xdr = TRUE, version = 3)
  inputs <- agreement_inputs(payload)
  mismatches <- character()
  for (input in names(inputs)) {
    x <- inputs[[input]]
    path <- temp_bytes_file(x, ".bin")
    for (set in names(agreement_options)) {
      opts <- agreement_options[[set]]
      expected <- outcome(agreement_entry_points$qb_decompress(x, path, opts),
                          payload)
      for (entry in names(agreement_entry_points)[-1]) {
        got <- outcome(agreement_entry_points[[entry]](x, path, opts), payload)
        if (!identical(got, expected)) {
          mismatches <- c(mismatches, sprintf("%s, %s, %s: %s, not %s",
                                              input, set, entry, got, expected))
        }
      }
      # The bomb is no serialized object: R's reader refuses it first.
      if (input != "bomb" &&
          !any(c("trailing", "concatenated") %in% names(opts)) &&
          expected %in% c("payload", "quibra_error_output_limit",
                          "quibra_error_ratio_limit")) {
        got <- outcome(do.call(qb_unserialize, c(list(x), opts)), payload,
                       object)
        if (!identical(got, expected)) {
          mismatches <- c(mismatches, sprintf("%s, %s, qb_unserialize: %s, not %s",
                                              input, set, got, expected))
        }
      }
    }
    unlink(path)
  }
  expect_identical(mismatches, character())
})

# A frame of exactly `size` bytes made by the tool: incompressible content,
# whose frame is its length plus a fixed overhead per block.
frame_of_size <- function(program, args, size) {
  n <- size
  for (i in 1:6) {
    set.seed(n)
    path <- temp_bytes_file(as.raw(sample.int(256, n, TRUE) - 1L), "")
    frame <- tool_output(program, c(args, shQuote(path)))
    unlink(path)
    if (length(frame) == size) return(frame)
    n <- n + size - length(frame)
  }
  stop("no frame of ", size, " bytes")
}

test_that("the trailing and concatenation rules do not depend on where a read buffer ends", {
  tools <- list(gzip = c("gzip", "-c", "-n"), zstd = c("zstd", "-q", "-c"),
                lz4 = c("lz4", "-q", "-c"))
  second <- tool_output("zstd", c("-q", "-c", shQuote(fixture_file("lines.txt.zst"))))
  for (tool in names(tools)) {
    for (size in c(131071, 131072, 131073, 262143, 262144, 262145)) {
      frame <- frame_of_size(tools[[tool]][[1]], tools[[tool]][-1], size)
      follow <- list(none = raw(0), again = frame, garbage = charToRaw("tail"))
      for (after in names(follow)) {
        x <- c(frame, follow[[after]])
        path <- temp_bytes_file(x, ".bin")
        for (opts in list(list(), list(concatenated = FALSE))) {
          expected <- outcome(do.call(qb_decompress, c(list(x), opts)), NULL)
          for (entry in c("qb_file", "qb_con", "qb_decompress_file")) {
            got <- outcome(agreement_entry_points[[entry]](x, path, opts), NULL)
            expect_identical(got, expected,
                             label = sprintf("%s of %d bytes then %s, %s%s",
                                             tool, size, after, entry,
                                             if (length(opts)) ", single" else ""))
          }
        }
        unlink(path)
      }
    }
  }
})
