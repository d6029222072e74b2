# Runs Debian's DNAcopy (r-bioc-dnacopy) as the independent reference of the
# segmentation tests.
#
#   Rscript dnacopy_check.R segment IN OUT SMOOTH ALPHA NPERM MINW KMAX NMIN TRIM UNDO PRUNE SD SEED
#       IN: tab-separated chrom, pos, value with a header line.  Smooths
#       (smooth.CNA) when SMOOTH is 1, seeds R's generator with SEED, runs
#       segment() and writes chrom, num.mark, seg.mean per segment to OUT.
#   Rscript dnacopy_check.R bdry ETA NPERM MAXONES OUT
#       The early-stopping boundary of getbdry(), one entry a line.
#   Rscript dnacopy_check.R smooth IN OUT
#       The values after smooth.CNA, one a line, in the input order.
#   Rscript dnacopy_check.R trimsd IN TRIM OUT
#       The square root of the trimmed variance of the values.
suppressMessages(library(DNAcopy))
invisible(Sys.setlocale("LC_COLLATE", "C"))
args <- commandArgs(TRUE)
mode <- args[1]
readProfile <- function(path) read.table(path, sep = "\t", header = TRUE, stringsAsFactors = FALSE,
                                         colClasses = c("character", "numeric", "numeric"))
if (mode == "segment") {
  d <- readProfile(args[2])
  cna <- CNA(d$value, d$chrom, d$pos, data.type = "logratio", sampleid = "S")
  if (args[4] == "1") cna <- smooth.CNA(cna)
  set.seed(as.integer(args[14]))
  seg <- segment(cna, alpha = as.numeric(args[5]), nperm = as.integer(args[6]), min.width = as.integer(args[7]),
                 kmax = as.integer(args[8]), nmin = as.integer(args[9]), trim = as.numeric(args[10]),
                 undo.splits = args[11], undo.prune = as.numeric(args[12]), undo.SD = as.numeric(args[13]),
                 verbose = 0)
  o <- seg$output
  write.table(data.frame(o$chrom, o$num.mark, sprintf("%.6f", o$seg.mean)), args[3], sep = "\t", quote = FALSE,
              row.names = FALSE, col.names = FALSE)
} else if (mode == "bdry") {
  b <- getbdry(as.numeric(args[2]), as.integer(args[3]), as.integer(args[4]))
  writeLines(as.character(b), args[5])
} else if (mode == "smooth") {
  d <- readProfile(args[2])
  cna <- smooth.CNA(CNA(d$value, d$chrom, d$pos, data.type = "logratio", sampleid = "S"))
  key <- paste(cna$chrom, cna$maploc)
  writeLines(sprintf("%.15g", cna$S[match(paste(d$chrom, d$pos), key)]), args[3])
} else if (mode == "trimsd") {
  d <- readProfile(args[2])
  writeLines(sprintf("%.15g", sqrt(DNAcopy:::trimmed.variance(d$value, as.numeric(args[3])))), args[4])
} else {
  stop("unknown mode ", mode)
}
