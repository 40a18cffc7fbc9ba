#pragma once
// The entry point of the SBC codec module, libmc_sbc_ffmpeg.so: FFmpeg's SBC parser and decoder
// behind a small table of C functions. SBCStreamDecoder loads the module at the first SBC data
// (the program itself neither needs nor maps FFmpeg until then) and finds the table under the
// name MC_SBC_FFMPEG_ENTRY. Plain C types only; any change to the table or to what its functions
// do raises MC_SBC_FFMPEG_API_VERSION, and a module of another version is refused.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MC_SBC_FFMPEG_API_VERSION 1u
#define MC_SBC_FFMPEG_ENTRY "mc_sbc_ffmpeg_api"
// The only PCM the codec hands on: 16 kHz, signed 16-bit, the first channel.
#define MC_SBC_FFMPEG_PCM_RATE 16000

// One decoder: FFmpeg's packet, parser, codec context and frame.
typedef struct McSbcCodec McSbcCodec;

// Takes the PCM of one decoded packet (never empty), valid for the call only.
typedef void (*McSbcPcmSink)(void* user, const uint8_t* pcm, size_t length);

typedef struct McSbcFfmpegApi {
    uint32_t version;  // MC_SBC_FFMPEG_API_VERSION of the module
    uint32_t size;     // sizeof(McSbcFfmpegApi) of the module
    // Makes the packet, finds FFmpeg's SBC decoder, makes its parser and opens a context for it.
    // Null when one of these fails, with the reason written to `why` (NUL-terminated, at most
    // `whySize` bytes).
    McSbcCodec* (*create)(char* why, size_t whySize);
    void (*destroy)(McSbcCodec* codec);
    // A new parser and context, so that nothing of the stream so far is kept. 0 when they cannot
    // be made: the codec then decodes nothing.
    int (*restart)(McSbcCodec* codec);
    // Decodes one whole SBC or mSBC frame of `length` bytes whose header gives `sampleRate`, and
    // hands `sink` the PCM of each packet that yields some, before returning.
    void (*decodeFrame)(McSbcCodec* codec, const uint8_t* frame, size_t length, int sampleRate, McSbcPcmSink sink,
                        void* user);
    // The PCM of every frame decoded from one FFmpeg packet (AVCodecContext*, AVPacket*, AVFrame*),
    // handed to `sink` once when there is some.
    void (*decodePacket)(void* codecContext, void* packet, void* frame, McSbcPcmSink sink, void* user);
} McSbcFfmpegApi;

// The module's table (the symbol MC_SBC_FFMPEG_ENTRY names).
const McSbcFfmpegApi* mc_sbc_ffmpeg_api(void);

#ifdef __cplusplus
}
#endif
