// Record queueing and container encoding of CRAM output.
#include "readdata/cram/cram_encode.h"

// Placeholders until the encoder is in: every write fails as a usage error.
int cram_queue_record(cram_file* f, bam1_t*) {
    f->err |= CRAM_ERR_USAGE;
    return -1;
}
int cram_prepare_container(cram_file* f, cram_container_rec*, int, int) {
    f->err |= CRAM_ERR_USAGE;
    return -1;
}
int cram_encode_container(cram_file* f, cram_container_rec*) {
    f->err |= CRAM_ERR_USAGE;
    return -1;
}
cram_block_rec* cram_encode_slice_header(cram_file* f, cram_slice_rec*) {
    f->err |= CRAM_ERR_USAGE;
    return nullptr;
}
const char* cram_record_refusal(const bam1_t*) { return nullptr; }
