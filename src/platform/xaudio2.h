#pragma once
// The audio engine (XAudio2): an engine object, a mastering voice for the
// default output and source voices that play submitted PCM buffers and call
// back when a buffer ends. Here the engine is a recorder: every call is
// recorded, each one's HRESULT can be set beforehand, and a started voice
// reports the end of its buffer from the engine's own thread once the play
// time (bytes, format and loop count) has passed, scaled by a factor that
// tests set (0: at once). In real time (factor 1) a started PCM voice is also
// heard: the system's sound player (paplay, pw-play or aplay, the first found;
// HALVIK_SOUND_PLAYER names another, empty for none) plays a WAV file of the
// buffer, looped as asked, until the voice stops or its time is over.

#include "platform/winerror.h"
#include "platform/wintypes.h"

#include <cstdint>
#include <string>
#include <vector>

typedef uint32_t UINT32;
typedef const wchar_t *LPCWSTR_XAUDIO;

struct WAVEFORMATEX
{
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

#define WAVE_FORMAT_PCM 1
#define XAUDIO2_DEFAULT_PROCESSOR 0x00000001
#define XAUDIO2_END_OF_STREAM 0x0040
#define XAUDIO2_COMMIT_NOW 0
#define XAUDIO2_DEFAULT_CHANNELS 0
#define XAUDIO2_DEFAULT_SAMPLERATE 0
#define XAUDIO2_MAX_LOOP_COUNT 254
#define XAUDIO2_E_DEVICE_INVALIDATED static_cast<HRESULT>(0x88960004L)
#define XAUDIO2_E_INVALID_CALL static_cast<HRESULT>(0x88960001L)

enum AUDIO_STREAM_CATEGORY {
    AudioCategory_Other = 0,
    AudioCategory_GameEffects = 6,
};

struct XAUDIO2_BUFFER
{
    UINT32 Flags;
    UINT32 AudioBytes;
    const uint8_t *pAudioData;
    UINT32 PlayBegin;
    UINT32 PlayLength;
    UINT32 LoopBegin;
    UINT32 LoopLength;
    UINT32 LoopCount;
    void *pContext;
};

struct XAUDIO2_BUFFER_WMA;
struct XAUDIO2_VOICE_SENDS;
struct XAUDIO2_EFFECT_CHAIN;

// Called on the engine's thread.
class IXAudio2VoiceCallback
{
public:
    virtual void OnVoiceProcessingPassStart(UINT32 bytesRequired) = 0;
    virtual void OnVoiceProcessingPassEnd() = 0;
    virtual void OnStreamEnd() = 0;
    virtual void OnBufferStart(void *bufferContext) = 0;
    virtual void OnBufferEnd(void *bufferContext) = 0;
    virtual void OnLoopEnd(void *bufferContext) = 0;
    virtual void OnVoiceError(void *bufferContext, HRESULT error) = 0;

protected:
    ~IXAudio2VoiceCallback() = default;
};

class IXAudio2Voice
{
public:
    virtual void DestroyVoice() = 0;

protected:
    virtual ~IXAudio2Voice() = default;
};

class IXAudio2MasteringVoice : public IXAudio2Voice
{
};

class IXAudio2SourceVoice : public IXAudio2Voice
{
public:
    virtual HRESULT Start(UINT32 flags = 0, UINT32 operationSet = XAUDIO2_COMMIT_NOW) = 0;
    virtual HRESULT Stop(UINT32 flags = 0, UINT32 operationSet = XAUDIO2_COMMIT_NOW) = 0;
    virtual HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER *buffer, const XAUDIO2_BUFFER_WMA *bufferWma = nullptr) = 0;
    virtual HRESULT FlushSourceBuffers() = 0;
};

class IXAudio2
{
public:
    virtual ULONG Release() = 0;
    virtual HRESULT CreateSourceVoice(IXAudio2SourceVoice **sourceVoice, const WAVEFORMATEX *sourceFormat, UINT32 flags = 0,
        float maxFrequencyRatio = 2.0f, IXAudio2VoiceCallback *callback = nullptr, const XAUDIO2_VOICE_SENDS *sendList = nullptr,
        const XAUDIO2_EFFECT_CHAIN *effectChain = nullptr) = 0;
    virtual HRESULT CreateMasteringVoice(IXAudio2MasteringVoice **masteringVoice, UINT32 inputChannels = XAUDIO2_DEFAULT_CHANNELS,
        UINT32 inputSampleRate = XAUDIO2_DEFAULT_SAMPLERATE, UINT32 flags = 0, LPCWSTR_XAUDIO deviceId = nullptr,
        const XAUDIO2_EFFECT_CHAIN *effectChain = nullptr, AUDIO_STREAM_CATEGORY streamCategory = AudioCategory_GameEffects) = 0;

protected:
    virtual ~IXAudio2() = default;
};

HRESULT XAudio2Create(IXAudio2 **engine, UINT32 flags = 0, UINT32 processor = XAUDIO2_DEFAULT_PROCESSOR);

namespace platform {

// One recorded call: its name ("XAudio2Create", "CreateMasteringVoice",
// "CreateSourceVoice", "SubmitSourceBuffer", "Start", "Stop",
// "FlushSourceBuffers", "DestroyVoice", "Release"), the voice or engine it
// went to (0 for XAudio2Create) and what it answered.
struct XAudio2Call
{
    std::string name;
    uintptr_t object = 0;
    HRESULT result = S_OK;
    // SubmitSourceBuffer: a copy of the buffer's fields and its bytes.
    XAUDIO2_BUFFER buffer {};
    std::vector<uint8_t> audio;
    // CreateSourceVoice: the format; CreateMasteringVoice: its category.
    WAVEFORMATEX format {};
    int streamCategory = -1;
    UINT32 flags = 0;
    UINT32 processor = 0;
};

std::vector<XAudio2Call> xaudio2Calls();
void clearXAudio2Calls();
// The next calls of that name answer hr (one entry per call, used up in order);
// an empty queue answers S_OK.
void setXAudio2Result(const std::string &call, HRESULT hr);
void clearXAudio2Results();
// Play time multiplier: 1 is real time, 0 reports the end at once.
void setXAudio2TimeScale(double scale);
// Voices alive (created and not destroyed) and engines not released.
int xaudio2LiveVoices();
int xaudio2LiveEngines();
// The number of buffer ends reported so far (for waiting in tests).
int xaudio2BufferEnds();

}
