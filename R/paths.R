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
# names the path.  Only a regular file is read by position: opening a FIFO
# that has no writer would wait for one.
qb_open_for_inspection <- function(path, call) {
  expanded <- path.expand(path)
  fail <- function(why) {
    stop(qb_error_condition("io", sprintf("cannot read \"%s\": %s", path, why),
                            NA_integer_, call = call))
  }
  if (!file.exists(expanded)) fail("no such file")
  if (dir.exists(expanded)) fail("it is a directory")
  if (!qb_regular_file(expanded)) fail("it is not a regular file")
  con <- tryCatch(suppressWarnings(file(expanded, "rb")),
                  error = function(e) fail(conditionMessage(e)))
  size <- file.size(expanded)
  if (is.na(size)) {
    close(con)
    fail("its size is unknown")
  }
  list(con = con, size = size)
}

# Whether a path names a regular file, a link followed to its file.
qb_regular_file <- function(path) {
  target <- normalizePath(path, mustWork = FALSE)
  identical(.Call(quibra_file_kind, target), "regular")
}

# n bytes (fewer at the end of the file) from byte offset `at`.
qb_read_at <- function(con, at, n) {
  if (n <= 0) return(raw())
  seek(con, where = at, origin = "start")
  readBin(con, "raw", n)
}

# The format of the data in a file: the core's one detection, over the file
# read at offsets (leading skippable frames passed over by their sizes).
qb_detect_file <- function(path, call) {
  close(qb_open_for_inspection(path, call)$con)  # its failures name the path
  .Call(quibra_detect_file, path.expand(path))
}

# qb_info() of a file: the core walks its units read at offsets, each by
# its codec's unit reader (headers a few bytes at a time, a deflate body a
# slice at a time), in memory that does not grow with the units.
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
  close(qb_open_for_inspection(path, call)$con)  # its failures name the path
  out <- qb_info_table(path.expand(path), codec, call)
  qb_warn_unlisted(attr(out, "unlisted"), call)
  out
}

qb_warn_unlisted <- function(unlisted, call) {
  if (unlisted > 0) {
    warning(simpleWarning(
      sprintf("only the first 1,000,000 frames or members are listed; %s more follow (attribute \"unlisted\")",
              qb_format_count(unlisted)), call))
  }
}
