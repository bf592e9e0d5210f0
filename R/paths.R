# File paths where the inspection functions take bytes: qb_detect() reads the
# first bytes of a file, qb_info() its headers, a window at a time.

# TRUE when x names a file rather than holding bytes: a single string.
qb_is_path <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x)
}

# A character vector of several paths (or none): the file calls then give
# one result per path.
qb_many_paths <- function(x) is.character(x) && length(x) != 1L

# Runs one(path, i) for each path and lists the results; an error about one
# path is raised as the batch calls raise theirs (qb_with_index()).
qb_each_path <- function(paths, arg, call, one) {
  out <- vector("list", length(paths))
  for (i in seq_along(paths)) {
    out[i] <- list(qb_with_index(i, arg, call, one(paths[[i]], i)))
  }
  out
}

# Evaluates expr; a quibra error in it is raised again naming element i of
# the argument `arg`, with i in its field `index`.
qb_with_index <- function(i, arg, call, expr) {
  withCallingHandlers(expr, quibra_error = function(e) {
    e$index <- i
    e$message <- sprintf("element %d of `%s`: %s", i, arg, conditionMessage(e))
    e$call <- call
    stop(e)
  })
}

# Opens a file for reading by position; every failure is an "io" error that
# names the path.
qb_open_for_inspection <- function(path, call) {
  expanded <- path.expand(path)
  fail <- function(why) {
    stop(qb_error_condition("io", sprintf("cannot read \"%s\": %s", path, why),
                            NA_integer_, call = call))
  }
  if (!file.exists(expanded)) fail("no such file")
  if (dir.exists(expanded)) fail("it is a directory")
  con <- tryCatch(suppressWarnings(file(expanded, "rb")),
                  error = function(e) fail(conditionMessage(e)))
  size <- file.size(expanded)
  if (is.na(size)) {
    close(con)
    fail("its size is unknown")
  }
  list(con = con, size = size)
}

# n bytes (fewer at the end of the file) from byte offset `at`.
qb_read_at <- function(con, at, n) {
  if (n <= 0) return(raw())
  seek(con, where = at, origin = "start")
  readBin(con, "raw", n)
}

# Little-endian unsigned integers of 2 to 4 bytes, as doubles.
qb_le <- function(bytes) sum(as.double(as.integer(bytes)) * 256^(seq_along(bytes) - 1L))

qb_detect_file <- function(path, call) {
  file <- qb_open_for_inspection(path, call)
  on.exit(close(file$con))
  # Skippable frames are passed over by their length fields, so a large one
  # costs a seek, not a read.
  pos <- 0
  skipped <- 0L
  while (file$size - pos >= 8) {
    head <- as.integer(qb_read_at(file$con, pos, 8))
    if (length(head) < 8 || head[[1L]] < 0x50 || head[[1L]] > 0x5F ||
        head[[2L]] != 0x2A || head[[3L]] != 0x4D || head[[4L]] != 0x18) {
      break
    }
    pos <- pos + 8 + qb_le(head[5:8])
    skipped <- skipped + 1L
    if (skipped == 10000L) return("zstd")
  }
  if (skipped == 0L) return(qb_detect_deep(qb_read_at(file$con, 0, 4096)))
  if (pos >= file$size) return("zstd")
  codec <- qb_detect_deep(qb_read_at(file$con, pos, 16))
  if (codec %in% c("zstd", "lz4-frame")) codec else NA_character_
}

# How much of a file qb_info() reads at a time.
qb_info_window <- 1048576

# Whether the bytes can begin another unit of the codec (the rule the
# native walk applies between units).
qb_unit_may_follow <- function(head, codec) {
  head <- as.integer(head)
  if (codec == "gzip") {
    return(length(head) >= 2L && head[[1L]] == 0x1F && head[[2L]] == 0x8B)
  }
  if (length(head) < 4L) return(FALSE)
  if (head[[1L]] >= 0x50 && head[[1L]] <= 0x5F &&
      identical(head[2:4], c(0x2AL, 0x4DL, 0x18L))) {
    return(TRUE)
  }
  if (codec == "zstd") {
    return(identical(head[2:4], c(0xB5L, 0x2FL, 0xFDL)) &&
             (head[[1L]] %in% c(0x28L, 0x1EL, 0x22:0x27)))
  }
  identical(head, c(0x04L, 0x22L, 0x4DL, 0x18L)) ||
    identical(head, c(0x02L, 0x21L, 0x4CL, 0x18L))
}

# Where inspection goes on after a unit that ends at `end`: there when
# another unit of the codec can begin there, else NA (what follows is
# trailing).
qb_resume_after <- function(con, end, codec, walks_units) {
  if (walks_units && qb_unit_may_follow(qb_read_at(con, end, 4), codec)) end else
    NA_real_
}

# The length of a zstd or LZ4 frame that begins at `at`, found by reading
# its block headers and seeking over the blocks; list(size, problem), size
# NA when the file ends inside the frame (problem "truncated") or a block
# header is invalid ("invalid_data").
qb_walk_frame <- function(con, at, file_size, codec) {
  head <- as.integer(qb_read_at(con, at, 32))
  cut <- list(size = NA_real_, problem = "truncated")
  bad <- list(size = NA_real_, problem = "invalid_data")
  if (head[[1L]] >= 0x50 && head[[1L]] <= 0x5F) {  # skippable
    size <- 8 + qb_le(head[5:8])
    return(if (at + size <= file_size) list(size = size, problem = NA) else cut)
  }
  if (codec == "zstd") {
    fhd <- head[[5L]]
    single <- bitwAnd(fhd, 0x20L) != 0L
    fcs <- c(if (single) 1L else 0L, 2L, 4L, 8L)[bitwShiftR(fhd, 6L) + 1L]
    did <- c(0L, 1L, 2L, 4L)[bitwAnd(fhd, 3L) + 1L]
    pos <- at + 5 + (if (single) 0 else 1) + did + fcs
    checksum <- if (bitwAnd(fhd, 4L) != 0L) 4 else 0
    repeat {
      if (file_size - pos < 3) return(cut)
      block <- qb_le(qb_read_at(con, pos, 3))
      last <- block %% 2
      type <- (block %/% 2) %% 4
      size <- block %/% 8
      if (type == 3 || size > 131072) return(bad)
      pos <- pos + 3 + (if (type == 1) 1 else size)
      if (pos > file_size) return(cut)
      if (last == 1) break
    }
    pos <- pos + checksum
  } else {
    flg <- head[[5L]]
    block_max <- c(0, 0, 0, 0, 65536, 262144, 1048576, 4194304)[
      bitwAnd(bitwShiftR(head[[6L]], 4L), 7L) + 1L]
    pos <- at + 7 + (if (bitwAnd(flg, 8L) != 0L) 8 else 0) +
      (if (bitwAnd(flg, 1L) != 0L) 4 else 0)
    block_checksum <- if (bitwAnd(flg, 0x10L) != 0L) 4 else 0
    repeat {
      if (file_size - pos < 4) return(cut)
      size <- qb_le(qb_read_at(con, pos, 4)) %% 2^31
      pos <- pos + 4
      if (size == 0) break
      if (size > block_max) return(bad)
      pos <- pos + size + block_checksum
      if (pos > file_size) return(cut)
    }
    if (bitwAnd(flg, 4L) != 0L) pos <- pos + 4
  }
  if (pos > file_size) return(cut)
  list(size = pos - at, problem = NA)
}

# The length of a gzip member, zlib or raw deflate stream that begins at
# `at`, found by decoding it in pieces and throwing the output away (its body
# gives no length); list(size, problem) as qb_walk_frame() gives.
qb_measure_stream <- function(con, at, file_size, codec) {
  decoder <- qb_decoder(codec, concatenated = FALSE, trailing = "ignore")
  seek(con, where = at, origin = "start")
  left <- file_size - at
  while (left > 0) {
    piece <- readBin(con, "raw", min(32768, left))
    if (!length(piece)) break
    left <- left - length(piece)
    failed <- tryCatch({
      qb_stream_process(decoder, piece)
      NULL
    }, quibra_error = function(e) sub("^quibra_error_", "", class(e)[[1L]]))
    if (!is.null(failed)) return(list(size = NA_real_, problem = failed))
    state <- .Call(quibra_stream_info, decoder$ptr)
    if (isTRUE(state$ended)) return(list(size = state$input_bytes, problem = NA))
  }
  list(size = NA_real_, problem = "truncated")
}

# qb_info() of a file.  The file is read a window at a time and each window
# inspected as bytes; a zstd or LZ4 frame longer than the window is measured
# by seeking over its blocks, a gzip member or a zlib or raw deflate stream
# by decoding it in pieces (a corrupt one is read whole, to be described as
# its bytes would be).
qb_info_file <- function(path, codec, call) {
  if (identical(codec, "auto")) {
    codec <- qb_detect_file(path, call)
    if (is.na(codec)) {
      file <- qb_open_for_inspection(path, call)
      head <- qb_read_at(file$con, 0, 4096)
      close(file$con)
      codec <- qb_detect_or_abort(head, call)  # says why, as for bytes
    }
  }
  qb_codec_row(codec, "decompress", call)
  file <- qb_open_for_inspection(path, call)
  on.exit(close(file$con))
  size <- file$size
  framed <- codec %in% c("zstd", "lz4-frame")
  deflated <- codec %in% c("gzip", "zlib", "deflate-raw")
  walks_units <- codec %in% c("zstd", "lz4-frame", "gzip")
  windowed <- framed || deflated
  parts <- list()
  listed <- 0
  unlisted <- 0
  pos <- 0
  data_end <- 0
  window <- if (windowed) qb_info_window else size
  while (pos < size) {
    bytes <- qb_read_at(file$con, pos, min(window, size - pos))
    n <- length(bytes)
    at_eof <- pos + n >= size
    info <- qb_info_table(bytes, codec, call)
    window_end <- attr(info, "data_end")
    unlisted <- unlisted + attr(info, "unlisted")
    rows <- nrow(info)
    last <- if (rows) info[rows, , drop = FALSE] else NULL
    # Where the next window begins when this one cut a unit short, or NA.
    resume <- NA_real_
    if (!at_eof && !is.null(last) && !last$complete &&
        (identical(last$problem, "truncated") || last$kind == "legacy")) {
      if (framed && (last$kind == "skippable" ||
                     (last$kind == "frame" && (!is.na(last$window_size) ||
                                                 !is.na(last$block_size))))) {
        # The header is in the window: the frame is measured in the file.
        walked <- qb_walk_frame(file$con, pos + last$offset, size, codec)
        last$complete <- !is.na(walked$size)
        last$size <- walked$size
        last$end <- last$offset + walked$size
        last$problem <- if (!is.na(walked$problem)) walked$problem else
          if (last$kind == "frame" && !is.na(last$dictionary_id)) "unsupported" else
            NA_character_
        info[rows, ] <- last
        if (last$complete) {
          window_end <- last$end
          resume <- qb_resume_after(file$con, pos + last$end, codec, walks_units)
        }
      } else if (last$offset > 0) {
        info <- info[-rows, , drop = FALSE]
        resume <- pos + last$offset
      } else if (deflated) {
        # The header is in the window: the body is decoded to its end.
        measured <- qb_measure_stream(file$con, pos, size, codec)
        if (!is.na(measured$problem) && measured$problem != "truncated") {
          window <- window * 4  # corrupt: read whole, as bytes would be
          next
        }
        last$complete <- !is.na(measured$size)
        last$size <- measured$size
        last$end <- measured$size
        last$problem <- measured$problem
        if (last$complete && codec == "gzip") {
          # ISIZE, the last four bytes of the member.
          last$content_size <- qb_le(qb_read_at(file$con, pos + measured$size - 4, 4))
        }
        info[rows, ] <- last
        if (last$complete) {
          window_end <- last$end
          resume <- qb_resume_after(file$con, pos + last$end, codec, walks_units)
        }
      } else {
        window <- window * 4  # a unit larger than the window: read it whole
        next
      }
    } else if (!at_eof && walks_units && rows && last$complete &&
               window_end + 16 > n) {
      # The window ends at or just short of a unit's end: whether another
      # unit follows is read from the file.
      resume <- qb_resume_after(file$con, pos + window_end, codec, TRUE)
    }
    data_end <- pos + window_end
    keep <- nrow(info)
    if (keep) {
      info$offset <- info$offset + pos
      info$end <- info$end + pos
      room <- max(1e6 - listed, 0)
      if (keep > room) {
        unlisted <- unlisted + keep - room
        info <- info[seq_len(room), , drop = FALSE]
      }
      listed <- listed + nrow(info)
      if (nrow(info)) parts[[length(parts) + 1L]] <- info
    }
    if (is.na(resume)) break
    pos <- resume
    window <- if (windowed) qb_info_window else size
  }
  out <- if (length(parts)) do.call(rbind, parts) else
    qb_info_table(raw(), codec, call)
  rownames(out) <- NULL
  out$content_offset <- qb_content_offset(out)
  attr(out, "data_end") <- data_end
  attr(out, "input_size") <- size
  attr(out, "unlisted") <- unlisted
  qb_warn_unlisted(unlisted, call)
  out
}

qb_warn_unlisted <- function(unlisted, call) {
  if (unlisted > 0) {
    warning(simpleWarning(
      sprintf("only the first 1,000,000 frames or members are listed; %s more follow (attribute \"unlisted\")",
              qb_format_count(unlisted)), call))
  }
}
