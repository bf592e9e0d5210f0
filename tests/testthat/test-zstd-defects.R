# Malformed zstd frames that libzstd releases before 1.5.7 decode to garbage,
# and a valid one they refuse (frames in helper-zstd-frames.R).

zstd_linked <- function() {
  .Call(get("quibra_vendored", envir = asNamespace("quibra")))[["zstd"]]
}

test_that("malformed zstd frames are errors and valid ones decode", {
  linked <- zstd_linked()
  skip_if(package_version(linked) < "1.5.7",
          sprintf("libzstd %s decodes some malformed frames; 1.5.7 or later is needed", linked))
  for (case in zstd_defect_cases()) {
    if (is.null(case$content)) {
      expect_error(qb_decompress(case$frame, "zstd"),
                   class = "quibra_error_invalid_data", info = case$name)
      expect_error(qb_decompress(case$frame, "auto"),
                   class = "quibra_error_invalid_data", info = case$name)
    } else {
      expect_identical(qb_decompress(case$frame, "zstd"), case$content, info = case$name)
      expect_identical(qb_decompress(case$frame, "auto"), case$content, info = case$name)
    }
  }
})

test_that("the startup notice names an older libzstd, and only that", {
  notice <- get("qb_zstd_notice", envir = asNamespace("quibra"))()
  if (package_version(zstd_linked()) < "1.5.7") {
    expect_match(notice, paste0("libzstd ", zstd_linked(), " .*garbage"))
  } else {
    expect_null(notice)
  }
})
