#pragma once
// The sound backend on the platform's audio engine (XAudio2): reads a whole
// uncompressed PCM WAV file, plays its samples as one buffer looped by the
// engine and reports the end of the run from the engine's thread.

#include "gui/tray/notificationsoundplayer.h"

#include "platform/xaudio2.h"

#include <QtCore/QByteArray>

namespace FRW {

// Where a WAV file's samples are and how to play them.
struct WavLayout
{
    WAVEFORMATEX format {};
    quint32 dataOffset = 0;
    quint32 dataSize = 0;
};

// Checks the RIFF/WAVE structure of the whole file. False, with the reason in
// *error, for anything but 8-, 16- or 24-bit mono or stereo PCM whose chunks
// lie inside the bytes; then the layout is unspecified.
bool parseWavFile(const QByteArray &bytes, WavLayout *layout, QString *error);

class WinBackend final : public NotificationSoundPlayer::Backend
{
public:
    WinBackend();
    ~WinBackend() override;

    void setSource(const QString &path) override;
    void play(int loops) override;
    void stop() override;
    bool loopsNatively() const override { return true; }
    bool needsLocalFile() const override { return true; }

private:
    class VoiceCallback final : public IXAudio2VoiceCallback
    {
    public:
        void OnVoiceProcessingPassStart(UINT32) override { }
        void OnVoiceProcessingPassEnd() override { }
        void OnStreamEnd() override { }
        void OnBufferStart(void *) override { }
        void OnBufferEnd(void *) override
        {
            if (onBufferEnd)
                onBufferEnd();
        }
        void OnLoopEnd(void *) override { }
        void OnVoiceError(void *, HRESULT) override { }

        std::function<void()> onBufferEnd;
    };

    void stopAndFlush();

    IXAudio2 *_engine = nullptr;
    IXAudio2MasteringVoice *_masteringVoice = nullptr;
    IXAudio2SourceVoice *_sourceVoice = nullptr;
    WavLayout _layout;
    QByteArray _sampleBytes;
    VoiceCallback _voiceCallback;
};

}
