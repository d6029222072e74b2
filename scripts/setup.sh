#!/usr/bin/env bash
# Installs, from Debian, every package the build, the example and the tests
# need.  Only missing packages are installed; quiet when all are present.
set -euo pipefail

PACKAGES=(
  # tool chain and build
  build-essential cmake ninja-build ccache pkg-config git
  # the format check of scripts/check_format.sh
  clang-format
  # the linker of the many test executables (several times faster than ld.bfd)
  lld
  # libraries
  zlib1g-dev libbz2-dev liblzma-dev libssl-dev libdeflate-dev libboost-dev
  nlohmann-json3-dev python3-dev liblmdb-dev
  # matrix factorisations of the variant recalibration and copy-number models
  liblapack-dev
  # gradient-boosting training of the germline variant model (C API)
  libxgboost-dev
  # panel-of-normals files of the copy-number algo (HDF5 C API; h5dump checks them)
  libhdf5-dev hdf5-tools
  # random forests of the tumor-normal variant models (OpenCV ml and core)
  libopencv-ml-dev
  # adjacency lists of the assembly graphs
  libboost-graph-dev
  # tests
  libgtest-dev libgmock-dev
  # the libFuzzer targets of scripts/fuzz.sh (clang with its sanitizer and fuzzer runtimes)
  clang libclang-rt-dev
  # independent aligners, oracles and peers of the Smith-Waterman tests and benchmark
  libparasail-dev libssw-dev
  samtools bcftools tabix htslib-test samtools-test python-pysam-tests
  bedtools picard-tools
  # checks the dot text of the assembly graphs
  graphviz
  # independent depth checker of the coverage tests
  mosdepth
  # LMDB name lists of the read-name filter (mdb_load, mdb_dump)
  lmdb-utils
  # peak memory of the benchmarks (/usr/bin/time -v)
  time
  # local web server, proxies and test certificates for the remote-file tests
  nginx-light tinyproxy microsocks openssl ca-certificates gzip
  # example data; spliced reads for the RNA tests (hisat2)
  art-nextgen-simulation-tools bwa hisat2
  # peer caller of the accuracy benchmark (bench/simulate_truth.sh)
  freebayes
  # independent segmenter (DNAcopy, run by Rscript) and peer copy-number caller of the segmentation tests and benchmark
  r-bioc-dnacopy cnvkit
  # peer structural-variant callers of bench/tnsv_bench.sh and bench/sv_peers_bench.sh (lumpyexpress needs gawk)
  delly lumpy-sv tiddit gawk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
