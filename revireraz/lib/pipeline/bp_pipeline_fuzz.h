// Fuzz targets of the pipeline's readers (tests only). Each takes arbitrary
// bytes in an exactly sized heap block, so AddressSanitizer sees any
// over-read or over-write, and returns normally for every input. Used by
// the libFuzzer driver (clang) and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

using bp_pipeline_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct bp_pipeline_fuzz_target {
  const char* name;
  bp_pipeline_fuzz_fn run;
};

// "driver": the data filter driver over the bytes in pieces; "meta_data":
// a meta-data blocklet read into an array and put back into a range;
// "blocklet_list": packed list entries read with the checks; "tag": BLOB
// tag and blocklet hash deserialise; "blob_header": BLOB header records,
// tagged headers and slot upgrades, each one read written back and read
// again; "blob_list_record": a BLOB's list record, written back byte for
// byte when it reads; "states": a states file loaded read-only.
extern const bp_pipeline_fuzz_target kPipelineFuzzTargets[];
extern const size_t kPipelineFuzzTargetCount;

// Starts the filter module (once); the foundation's memory must be up.
void bp_pipeline_fuzz_init();
