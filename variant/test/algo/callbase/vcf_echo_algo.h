// A test-only algo, "VcfEcho", that re-emits a VCF or gVCF read through
// VCFCache by the pieces of the traversal, through the variant-caller output
// steps and the VCF writers.  Reference-block records ("<NON_REF>" with
// END, FORMAT GT:DP:GQ:MIN_DP:PL) become GQBlocks cut at piece edges, which
// the gVCF writer must join again; other records are copied as they stand.
//
//   --algo VcfEcho --input in.vcf.gz [--split group.vcf.gz=0,2 ...] out.vcf.gz
//
// Registered only in the test binaries that call linkVcfEchoAlgo().
#pragma once

void linkVcfEchoAlgo();
