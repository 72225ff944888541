/*
 * Streams R's serialisation of a value into a running MD5 state, which reaches both output
 * callbacks through the stream's data pointer, and returns the digest as a string.
 */
#include "entry/fingerprint.h"

#include "core/md5.h"

namespace {

Md5::State& stateOf(R_outpstream_t stream) { return *static_cast<Md5::State*>(stream->data); }

void outChar(R_outpstream_t stream, int c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  Md5::update(stateOf(stream), &byte, 1);
}

void outBytes(R_outpstream_t stream, void* bytes, int n) {
  Md5::update(stateOf(stream), bytes, static_cast<size_t>(n));
}

}  // namespace

extern "C" {

SEXP morvex_fingerprint(SEXP x) {
  Md5::State state;
  Md5::init(state);
  R_outpstream_st out;
  R_InitOutPStream(&out, static_cast<R_pstream_data_t>(&state), R_pstream_xdr_format, 2, outChar,
                   outBytes, nullptr, R_NilValue);
  R_Serialize(x, &out);
  // 32 digits and the terminating zero that Rf_mkString needs.
  char digest[33];
  Md5::hex(state, digest);
  return Rf_mkString(digest);
}
}  // extern "C"
