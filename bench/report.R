# Turns the CSV files of the two harnesses into one markdown report with a
# goals table.  Usage: Rscript bench/report.R OUTDIR  -> OUTDIR/report.md
args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1]]
rd <- function(f) {
  p <- file.path(out_dir, f)
  if (file.exists(p) && file.size(p) > 0) read.csv(p, stringsAsFactors = FALSE) else NULL
}
nat <- rd("native.csv")
nbytes <- rd("native-bytes.csv")
rres <- rd("r.csv")
rkept <- rd("r-kept.csv")
machine <- if (file.exists(file.path(out_dir, "machine.txt")))
  readLines(file.path(out_dir, "machine.txt")) else character()

lines <- character()
emit <- function(...) lines <<- c(lines, paste0(...))
size_label <- function(n) ifelse(n >= 2^20, paste(n / 2^20, "MiB"), paste(n / 1024, "KiB"))
f2 <- function(x) ifelse(is.na(x), "-", formatC(x, format = "f", digits = 2))
us <- function(s) ifelse(is.na(s), "-", formatC(s * 1e6, format = "g", digits = 3))
table_md <- function(df) {
  emit("| ", paste(names(df), collapse = " | "), " |")
  emit("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  for (i in seq_len(nrow(df)))
    emit("| ", paste(vapply(df[i, ], as.character, ""), collapse = " | "), " |")
  emit("")
}

emit("### Machine")
emit("")
for (m in machine) emit("- ", m)
emit("")

goals <- list()
goal <- function(name, target, result, met) {
  goals[[length(goals) + 1]] <<- data.frame(goal = name, target = target,
    result = result, status = if (isTRUE(met)) "met" else "**gap**",
    stringsAsFactors = FALSE)
}

if (!is.null(nat)) {
  key <- function(d) paste(d$codec, d$level, d$kind, d$size, d$op)
  ref <- nat[nat$variant == "direct", ]
  lay <- nat[nat$variant %in% c("oneshot", "runner"), ]
  cl <- unique(nat[, c("codec", "level")])
  # Ratio tables: rows codec/level/kind, columns sizes, cells oneshot / runner.
  for (op in c("compress", "decompress")) {
    emit("### Native: ", op, ", direct / layer throughput ratio (one-shot / runner)")
    emit("")
    rows <- list()
    for (i in seq_len(nrow(cl))) for (kind in c("text", "binary", "random")) {
      d <- nat[nat$codec == cl$codec[i] & nat$level == cl$level[i] &
               nat$kind == kind & nat$op == op, ]
      if (!nrow(d)) next
      r <- data.frame(codec = cl$codec[i], level = cl$level[i], data = kind,
                      stringsAsFactors = FALSE)
      for (n in sort(unique(nat$size))) {
        o <- d$ratio[d$size == n & d$variant == "oneshot"]
        rn <- d$ratio[d$size == n & d$variant == "runner"]
        r[[size_label(n)]] <- if (length(o)) paste(f2(o), "/", f2(rn)) else "-"
      }
      dm <- d[d$size == 2^20 & d$variant == "direct", ]
      r[["direct MB/s @1 MiB"]] <- if (nrow(dm)) formatC(2^20 / dm$per_call_s / 1e6, format = "d", big.mark = "") else "-"
      rows[[length(rows) + 1]] <- r
    }
    table_md(do.call(rbind, rows))
  }

  # Small calls: time per call, the layer's added time and the context cost.
  small <- nat[nat$size == 1024 & nat$kind == "text", ]
  if (nrow(small)) {
    emit("### Native: 1 KiB text, microseconds per call")
    emit("")
    emit("direct = library with a context made in the call; reuse = one context kept across calls;")
    emit("added = median of (layer - direct) over the paired rounds.")
    emit("")
    rows <- list()
    for (i in seq_len(nrow(cl))) for (op in c("compress", "decompress")) {
      d <- small[small$codec == cl$codec[i] & small$level == cl$level[i] & small$op == op, ]
      if (!nrow(d)) next
      g <- function(v, col) { x <- d[[col]][d$variant == v]; if (length(x)) x else NA }
      rows[[length(rows) + 1]] <- data.frame(
        codec = cl$codec[i], level = cl$level[i], op = op,
        direct = us(g("direct", "per_call_s")), reuse = us(g("reuse", "per_call_s")),
        `one-shot` = us(g("oneshot", "per_call_s")), runner = us(g("runner", "per_call_s")),
        `added (one-shot)` = us(g("oneshot", "added_s")),
        `added (runner)` = us(g("runner", "added_s")),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
    table_md(do.call(rbind, rows))
  }
  if (any(nat$variant == "oneshot-search")) {
    d <- nat[nat$variant == "oneshot-search", ]
    emit("lz4-block decompression without the expected size (the size search), direct / layer: ",
         paste(sprintf("%s %s %s", d$kind, size_label(d$size), f2(d$ratio)), collapse = "; "), ".")
    emit("")
  }

  # Compressed bytes against the direct call.
  if (!is.null(nbytes)) {
    emit("### Native: compressed bytes of the layer against the direct call")
    emit("")
    nb <- nbytes
    nb$what <- ifelse(nb$result == "same", "same",
                      sub(":? \\(?layer [0-9]+ bytes.*", "", nb$result))
    agg <- aggregate(size ~ codec + level + path + what, data = nb, FUN = length)
    names(agg)[names(agg) == "size"] <- "cases"
    agg <- agg[order(agg$codec, agg$level, agg$path), ]
    table_md(agg)
  }

  # Goals on the native side, for each path of the layer.
  both <- lay
  worst <- function(d, k = 3) {
    d <- d[order(d$ratio), ][seq_len(min(k, nrow(d))), ]
    paste(sprintf("%s/%d %s %s %s %.2f", d$codec, d$level, d$kind,
                  size_label(d$size), d$op, d$ratio), collapse = "; ")
  }
  for (path in c("oneshot", "runner")) {
    label <- if (path == "oneshot") "one-shot" else "runner"
    big <- both[both$size >= 2^20 & both$codec != "identity" & both$variant == path, ]
    mid <- both[both$size == 65536 & both$codec != "identity" & both$variant == path, ]
    if (nrow(big)) goal(paste0("native ", label, " vs library, >= 1 MiB"), ">= 0.95",
      sprintf("%d of %d cases met; lowest: %s", sum(big$ratio >= 0.95), nrow(big), worst(big)),
      all(big$ratio >= 0.95))
    if (nrow(mid)) goal(paste0("native ", label, " vs library, 64 KiB"), ">= 0.90",
      sprintf("%d of %d cases met; lowest: %s", sum(mid$ratio >= 0.90), nrow(mid), worst(mid)),
      all(mid$ratio >= 0.90))
  }
  s1 <- both[both$size == 1024, ]
  for (path in c("oneshot", "runner")) {
    d <- s1[s1$variant == path, ]
    if (!nrow(d)) next
    d <- d[order(-d$added_s), ]
    top <- head(d, 3)
    goal(paste0("native ", if (path == "oneshot") "one-shot" else "runner",
                " at 1 KiB, time added per call"), "<= 1 us",
      sprintf("%d of %d cases met; largest: %s", sum(d$added_s <= 1e-6), nrow(d),
              paste(sprintf("%s/%d %s %s %s us", top$codec, top$level, top$kind, top$op,
                            us(top$added_s)), collapse = "; ")),
      all(d$added_s <= 1e-6))
  }
  # The runner returns its output in fresh memory: compare it with the
  # library writing into a new heap block as well.
  fa <- nat[nat$variant == "direct+alloc", ]
  if (nrow(fa)) {
    emit("### Native: decompression into fresh memory (>= 1 MiB)")
    emit("")
    emit("direct+alloc = the library into a block from malloc, freed after the call;")
    emit("ratios are direct / variant, and the runner against direct+alloc.")
    emit("")
    rows <- list()
    for (i in seq_len(nrow(fa))) {
      f <- fa[i, ]
      d <- nat[nat$codec == f$codec & nat$level == f$level & nat$kind == f$kind &
               nat$size == f$size & nat$op == "decompress", ]
      g <- function(v) d$per_call_s[d$variant == v]
      rows[[length(rows) + 1]] <- data.frame(codec = f$codec, level = f$level, data = f$kind,
        size = size_label(f$size), `direct ms` = formatC(g("direct") * 1e3, format = "g", digits = 3),
        `direct+alloc` = f2(f$ratio), runner = f2(d$ratio[d$variant == "runner"]),
        `runner vs direct+alloc` = f2(g("direct+alloc") / g("runner")),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
    table_md(do.call(rbind, rows))
  }
  idn <- both[both$codec == "identity" & both$size == 64 * 2^20, ]
  if (nrow(idn)) {
    o <- idn[idn$variant == "oneshot", ]
    r <- idn[idn$variant == "runner", ]
    goal("identity one-shot vs memcpy at 64 MiB", ">= 0.5",
      paste0(paste(sprintf("%s %s %.2f", o$kind, o$op, o$ratio), collapse = "; "),
             sprintf("; the runner (output in fresh memory): %.2f to %.2f", min(r$ratio), max(r$ratio))),
      all(o$ratio >= 0.5))
  }
}

if (!is.null(rres)) {
  entry <- rres$entry[1]
  base <- rres[rres$section == "base", ]
  if (nrow(base)) {
    emit("### R: quibra zlib against base R memCompress/memDecompress (\"gzip\" = zlib), text")
    emit("")
    rows <- list()
    sp <- list()
    kb <- if (is.null(rkept)) NULL else rkept[rkept$section == "base", ]
    for (n in sort(unique(base$size))) for (op in c("compress", "decompress")) {
      pick <- function(d, v) {
        if (is.null(d)) return(NA)
        x <- d$median_s[d$size == n & d$op == op & d$variant == v]
        if (length(x)) x else NA
      }
      q <- base[base$size == n & base$op == op & base$variant == "quibra", ]
      b <- base[base$size == n & base$op == op & base$variant == "base", ]
      s <- b$median_s / q$median_s
      sp[[paste(op, n)]] <- s
      rows[[length(rows) + 1]] <- data.frame(size = size_label(n), op = op,
        `quibra ms` = formatC(q$median_s * 1e3, format = "g", digits = 3),
        `base ms` = formatC(b$median_s * 1e3, format = "g", digits = 3),
        `base / quibra time` = f2(s),
        `base / routine time` = f2(b$median_s / pick(base, "routine")),
        `base / quibra, memory kept` = f2(pick(kb, "base") / pick(kb, "quibra")),
        `base / routine, memory kept` = f2(pick(kb, "base") / pick(kb, "routine")),
        `quibra alloc` = format(structure(q$mem_alloc, class = "object_size"), units = "auto"),
        `base alloc` = format(structure(b$mem_alloc, class = "object_size"), units = "auto"),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
    table_md(do.call(rbind, rows))
    emit("quibra through ", entry, "; routine = the registered routine called with .Call, without the R function's argument checks;")
    emit("memory kept = the same with glibc keeping freed memory; times are medians of the process CPU time per call over")
    emit("interleaved rounds; alloc is the R memory one call allocates (bench::bench_memory).")
    emit("")
    cmp <- unlist(sp[grepl("^compress", names(sp))])
    dec <- unlist(sp[grepl("^decompress", names(sp))])
    goal("zlib compress vs memCompress", ">= 1.0x",
         paste(sprintf("%s %.2fx", size_label(sort(unique(base$size))), cmp), collapse = "; "),
         all(cmp >= 1.0))
    goal("zlib decompress vs memDecompress", ">= 3x",
         paste(sprintf("%s %.2fx", size_label(sort(unique(base$size))), dec), collapse = "; "),
         all(dec >= 3))
    s1 <- c(sp[["compress 1024"]], sp[["decompress 1024"]])
    if (length(s1) == 2) goal("zlib 1 KiB calls vs base R", ">= 2x faster",
      sprintf("compress %.2fx, decompress %.2fx", s1[1], s1[2]), all(s1 >= 2))
  }
  bind <- rres[rres$section == "binding", ]
  if (nrow(bind)) {
    emit("### R entry point against the native one-shot, text")
    emit("")
    emit("native = the native harness's median time per call for the same codec, level, data and size;")
    emit("ratio = native one-shot time / R entry time (1.0 = the binding costs nothing);")
    emit("memory kept = the same R calls with glibc keeping freed memory (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_),")
    emit("so that result blocks below 32 MiB are not faulted in afresh page by page.")
    emit("")
    rows <- list()
    rat <- list()
    for (i in seq_len(nrow(bind))) {
      b <- bind[i, ]
      if (b$variant != "entry") next
      lvl <- if (b$codec == "identity") 0L else b$level
      nv <- if (is.null(nat)) NULL else nat[nat$codec == b$codec & nat$level == lvl &
                 nat$kind == "text" & nat$size == b$size & nat$op == b$op, ]
      one <- if (!is.null(nv)) nv$per_call_s[nv$variant == "oneshot"] else numeric()
      run <- if (!is.null(nv)) nv$per_call_s[nv$variant == "runner"] else numeric()
      rt <- bind[bind$codec == b$codec & bind$size == b$size & bind$op == b$op &
                 bind$variant == "oneshot_routine", ]
      ratio <- if (length(one)) one / b$median_s else NA
      kept <- if (is.null(rkept)) numeric() else
        rkept$median_s[rkept$codec == b$codec & rkept$size == b$size &
                       rkept$op == b$op & rkept$variant == "entry"]
      if (b$size >= 65536) rat[[length(rat) + 1]] <- data.frame(codec = b$codec, size = b$size,
                                                             op = b$op, ratio = ratio)
      rows[[length(rows) + 1]] <- data.frame(codec = b$codec, level = lvl,
        size = size_label(b$size), op = b$op,
        `R entry us` = us(b$median_s),
        `native one-shot us` = if (length(one)) us(one) else "-",
        `native runner us` = if (length(run)) us(run) else "-",
        `R one-shot routine us` = if (nrow(rt)) us(rt$median_s) else "-",
        ratio = f2(ratio),
        `R entry us, memory kept` = if (length(kept)) us(kept) else "-",
        `ratio, memory kept` = if (length(kept) && length(one)) f2(one / kept) else "-",
        `R alloc` = format(structure(b$mem_alloc, class = "object_size"), units = "auto"),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
    table_md(do.call(rbind, rows))
    rat <- do.call(rbind, rat)
    if (!is.null(rat) && any(!is.na(rat$ratio))) {
      rat <- rat[!is.na(rat$ratio), ]
      low <- head(rat[order(rat$ratio), ], 4)
      goal("R entry point vs native harness one-shot (its output memory reused), >= 64 KiB", ">= 0.90",
           sprintf("%d of %d met; lowest: %s", sum(rat$ratio >= 0.9), nrow(rat),
                   paste(sprintf("%s %s %s %.2f", low$codec, size_label(low$size), low$op, low$ratio),
                         collapse = "; ")),
           all(rat$ratio >= 0.9))
    }
  }
  pk <- rres[rres$section == "peak", ]
  if (nrow(pk)) {
    emit("### R: peak memory of a whole-buffer decompression (zlib, 64 MiB of text)")
    emit("")
    pk$mult <- pk$mem_alloc / pk$bytes
    table_md(data.frame(`function` = ifelse(pk$variant == "quibra", entry, "memDecompress"),
      `output MiB` = f2(pk$bytes / 2^20), `peak above baseline MiB` = f2(pk$mem_alloc / 2^20),
      `x output` = f2(pk$mult), detail = pk$note, check.names = FALSE))
    q <- pk[pk$variant == "quibra", ]
    goal("peak memory of R decompression", "<= 2.5x output",
         sprintf("%.2fx (memDecompress %.2fx)", q$mult, pk$mult[pk$variant == "base"]),
         q$mult <= 2.5)
  }
}

if (length(goals)) {
  g <- do.call(rbind, goals)
  summary <- c("### Goals of the layer", "",
               "The native layer and the R entry points against the libraries and base R; the goals against",
               "qs2, fst and base R, with fresh memory on both sides, follow in their own section.", "", "| goal | target | result | status |", "|---|---|---|---|",
               sprintf("| %s | %s | %s | %s |", g$goal, g$target, g$result, g$status), "")
  # The goals come first, after the machine.
  end <- which(startsWith(lines, "### "))[2]
  if (is.na(end)) end <- length(lines) + 1
  lines <- c(lines[seq_len(end - 1)], summary, lines[end:length(lines)])
}
writeLines(lines, file.path(out_dir, "report.md"))
cat(lines, sep = "\n")
