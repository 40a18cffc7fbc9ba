// Codec modules that fail as a real one can, for the SBC decoder's tests: built once per way of
// failing (STAND_IN_NO_ENTRY: no entry point; STAND_IN_VERSION: a table of another version;
// STAND_IN_NO_DECODER: an FFmpeg without an SBC decoder).
#include <cstdio>

#include "speech/sbc_ffmpeg/sbc_ffmpeg_api.h"

#ifndef STAND_IN_NO_ENTRY
namespace {

// Every way of failing that still has a table cannot make a codec (for STAND_IN_VERSION the table
// is refused before this is called).
McSbcCodec* create(char* why, size_t whySize) {
    std::snprintf(why, whySize, "this FFmpeg has no SBC decoder");
    return nullptr;
}
void destroy(McSbcCodec*) {}
int restart(McSbcCodec*) { return 0; }
void decodeFrame(McSbcCodec*, const uint8_t*, size_t, int, McSbcPcmSink, void*) {}
void decodePacket(void*, void*, void*, McSbcPcmSink, void*) {}

#ifndef STAND_IN_VERSION
#define STAND_IN_VERSION MC_SBC_FFMPEG_API_VERSION
#endif
const McSbcFfmpegApi kApi = {STAND_IN_VERSION, sizeof(McSbcFfmpegApi), create, destroy, restart, decodeFrame,
                             decodePacket};

}  // namespace

extern "C" __attribute__((visibility("default"))) const McSbcFfmpegApi* mc_sbc_ffmpeg_api(void) { return &kApi; }
#else
extern "C" __attribute__((visibility("default"))) int mc_sbc_ffmpeg_something_else(void) { return 0; }
#endif
