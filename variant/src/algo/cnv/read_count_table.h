// The read-count table: the tab-separated text form of a TargetWeightMatrix.
//
//   ##fileFormat  = tsv
//   ##title= Read counts per target and sample
//   contig  start  stop  name  <sample>...
//   chr1    99     200   T1    3     0.5
//
// Starts are written 0-based; whole numbers are written as integers, other
// values with six significant digits ("%g").  TargetWeightMatrix::
// writeReadCounts (matrix.h) writes it.
#pragma once

#include <memory>
#include <string>

#include "algo/cnv/matrix.h"

// What the values of a table are: read counts (whole numbers from 0) or
// ratios (any finite number).
enum class TableValues { Counts, Ratios };

// Reads a table (a local file or URL, gzip-compressed when the name ends in
// "gz").  Lines starting with '#' are skipped, "contig" lines name the sample
// columns; starts are taken as one-based when oneBasedStart is set.  The
// matrix owns its targets and sample names (through keepAlive).  Throws
// InputError naming the file and line for anything it cannot read: a
// missing file, a short header, a data line whose field count differs from
// the header's, data before the header, a coordinate that is not a number,
// a value that is not finite (or, for counts, not a whole number from 0), a
// line over 64 MiB or with a NUL byte, no data at all.
std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart, TableValues values);
