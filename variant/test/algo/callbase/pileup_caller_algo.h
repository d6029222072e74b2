// A test-only caller, "PileupCaller", built on the variant-caller base: at
// each position it piles up the bases of the reads (base quality 10 or
// more, mapping quality 1 or more), takes the most frequent non-reference
// base as the alternate, makes diploid genotype likelihoods from the base
// qualities and lets the caller base decide, annotate and write the site.
// In gVCF mode every other position goes into the reference blocks (REF
// against <NON_REF>).  With --scored the annotators get scored reads (one
// likelihood row per read over the site) instead of the pileup.
//
//   --algo PileupCaller [--emit_mode variant|confident|all|gvcf]
//       [--call_conf Q] [--emit_conf Q] [--genotype_model coalescent|multinomial]
//       [--snp_heterozygosity H] [-d dbsnp.vcf.gz] [--gq_bands SPEC]
//       [--annotation LIST] [--split_by_sample FILE] [--model FILE] [--scored] out.vcf.gz
//   --algo PileupCaller --merge [--split_by_sample FILE] out.vcf.gz part1 part2 ...   (with --passthru)
//
// Registered only in the test binaries that call linkPileupCallerAlgo().
#pragma once

void linkPileupCallerAlgo();
