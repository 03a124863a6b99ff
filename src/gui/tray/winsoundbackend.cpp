/*
 * Loads a WAV file into memory, works out where its samples lie and hands them to an XAudio2
 * source voice. setSource() reads and parses the bytes and builds a voice for their format; play()
 * then queues one buffer that points straight into those bytes, so they must stay unchanged while
 * it is queued. The engine and the mastering voice are made once in the constructor; if either
 * fails, _engine stays null, no source voice is ever made and the other calls do nothing. The end
 * of a buffer comes back through _voiceCallback to onFinished.
 */
#include "gui/tray/winsoundbackend.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QtEndian>

namespace FRW {

Q_LOGGING_CATEGORY(lcSoundWin, "brimvale.gui.notificationsoundplayer.win", QtInfoMsg)

namespace {

QString hresultText(HRESULT hr)
{
    return QString::number(static_cast<qint32>(hr), 16);
}

// Neither this nor u32() checks bounds: the caller has to know that the bytes read exist. The
// value may sit at an unaligned address, which qFromLittleEndian() handles.
quint16 u16(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 u32(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// A "fmt " chunk's content: the format, or the reason it is refused.
bool readFormat(const QByteArray &bytes, qsizetype content, quint32 size, WAVEFORMATEX *format, QString *error)
{
    // The last field read below is the bit depth in bytes 14 and 15, so 16 bytes are enough;
    // anything further in a longer chunk is ignored.
    if (size < 16) {
        *error = QStringLiteral("fmt chunk too small");
        return false;
    }
    if (u16(bytes, content) != WAVE_FORMAT_PCM) {
        *error = QStringLiteral("only uncompressed PCM is supported");
        return false;
    }
    const quint16 channels = u16(bytes, content + 2);
    if (channels != 1 && channels != 2) {
        *error = QStringLiteral("only mono and stereo are supported");
        return false;
    }
    const quint16 bits = u16(bytes, content + 14);
    if (bits != 8 && bits != 16 && bits != 24) {
        *error = QStringLiteral("only 8-, 16- and 24-bit PCM are supported");
        return false;
    }
    format->wFormatTag = WAVE_FORMAT_PCM;
    format->nChannels = channels;
    format->nSamplesPerSec = u32(bytes, content + 4);
    format->nAvgBytesPerSec = u32(bytes, content + 8);
    format->nBlockAlign = u16(bytes, content + 12);
    format->wBitsPerSample = bits;
    format->cbSize = 0;
    return true;
}

}

bool parseWavFile(const QByteArray &bytes, WavLayout *layout, QString *error)
{
    constexpr qsizetype headerSize = 8;
    // 44 is 12 bytes of RIFF header, 8 + 16 for a minimal fmt chunk and 8 for the header of an
    // empty data chunk.
    if (bytes.size() < 44) {
        *error = QStringLiteral("file is shorter than the smallest possible RIFF/WAVE header");
        return false;
    }
    if (!bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        *error = QStringLiteral("not a RIFF/WAVE file");
        return false;
    }
    bool haveFormat = false;
    bool haveData = false;
    // Sizes are 64-bit here, so that a stated size near 4 GiB cannot wrap around.
    qint64 header = 12;
    // Each turn needs a full 8-byte chunk header, so up to 7 stray bytes at the end are ignored
    // rather than refused.
    while (header + headerSize <= bytes.size()) {
        const QByteArray id = bytes.mid(header, 4);
        const quint32 size = u32(bytes, header + 4);
        const qint64 content = header + headerSize;
        if (content + qint64(size) > bytes.size()) {
            *error = QStringLiteral("chunk extends past end of file");
            return false;
        }
        // Chunks with other ids are skipped, and fmt and data may come in either order. If one of
        // them occurs twice, the later chunk overwrites the earlier.
        if (id == "fmt ") {
            if (!readFormat(bytes, content, size, &layout->format, error)) {
                return false;
            }
            haveFormat = true;
        } else if (id == "data") {
            layout->dataOffset = quint32(content);
            layout->dataSize = size;
            haveData = true;
        }
        // Chunks start at even offsets and the pad byte is not counted in the stated size: with a
        // header at 12 and a size of 5, the content starts at 20 and the next header is at 26.
        header = content + qint64(size) + (size % 2);
    }
    if (!haveFormat) {
        *error = QStringLiteral("no fmt chunk");
        return false;
    }
    if (!haveData) {
        *error = QStringLiteral("no data chunk");
        return false;
    }
    return true;
}

WinBackend::WinBackend()
{
    HRESULT hr = XAudio2Create(&_engine, 0, XAUDIO2_DEFAULT_PROCESSOR);
    if (FAILED(hr)) {
        qCWarning(lcSoundWin) << "XAudio2Create failed, hr =" << hresultText(hr);
        _engine = nullptr;
        return;
    }
    hr = _engine->CreateMasteringVoice(&_masteringVoice, XAUDIO2_DEFAULT_CHANNELS, XAUDIO2_DEFAULT_SAMPLERATE, 0, nullptr, nullptr,
        AudioCategory_GameEffects);
    if (FAILED(hr)) {
        qCWarning(lcSoundWin) << "CreateMasteringVoice failed, hr =" << hresultText(hr);
        _masteringVoice = nullptr;
        _engine->Release();
        _engine = nullptr;
        return;
    }
    _voiceCallback.onBufferEnd = [this] {
        if (onFinished)
            onFinished();
    };
}

WinBackend::~WinBackend()
{
    // The source voice goes first because it feeds the mastering voice, which cannot be destroyed
    // while another voice sends to it. The engine is released last, as both voices belong to it.
    if (_sourceVoice) {
        stopAndFlush();
        _sourceVoice->DestroyVoice();
        _sourceVoice = nullptr;
    }
    if (_masteringVoice) {
        _masteringVoice->DestroyVoice();
        _masteringVoice = nullptr;
    }
    if (_engine) {
        _engine->Release();
        _engine = nullptr;
    }
}

// Needs a non-null _sourceVoice, which the callers check. Stopping comes first because flushing a
// running voice would leave the buffer being played in the queue.
void WinBackend::stopAndFlush()
{
    _sourceVoice->Stop(0, XAUDIO2_COMMIT_NOW);
    _sourceVoice->FlushSourceBuffers();
}

void WinBackend::setSource(const QString &path)
{
    if (!_engine) {
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcSoundWin) << "Could not open" << path << ":" << file.errorString();
        return;
    }
    // The queued buffer points into the bytes about to be replaced.
    if (_sourceVoice) {
        stopAndFlush();
    }
    _sampleBytes = file.readAll();
    file.close();
    QString error;
    if (!parseWavFile(_sampleBytes, &_layout, &error)) {
        qCWarning(lcSoundWin) << "Cannot parse WAV file:" << error;
        // Empty bytes mark that nothing is loaded. The previous voice still exists at this point,
        // which is why play() tests the bytes as well as the voice.
        _sampleBytes.clear();
        return;
    }
    // A voice keeps the format it was created with, so each newly loaded file gets a voice of its
    // own.
    if (_sourceVoice) {
        stopAndFlush();
        _sourceVoice->DestroyVoice();
        _sourceVoice = nullptr;
    }
    const HRESULT hr = _engine->CreateSourceVoice(&_sourceVoice, &_layout.format, 0, 2.0f, &_voiceCallback, nullptr, nullptr);
    if (FAILED(hr)) {
        qCWarning(lcSoundWin) << "CreateSourceVoice failed, hr =" << hresultText(hr);
        _sourceVoice = nullptr;
        _sampleBytes.clear();
    }
}

void WinBackend::play(int loops)
{
    if (!_sourceVoice || _sampleBytes.isEmpty()) {
        return;
    }
    stopAndFlush();
    XAUDIO2_BUFFER buffer {};
    buffer.Flags = XAUDIO2_END_OF_STREAM;
    buffer.AudioBytes = _layout.dataSize;
    buffer.pAudioData = reinterpret_cast<const uint8_t *>(_sampleBytes.constData()) + _layout.dataOffset;
    // LoopCount counts the repeats after the first pass: loops = 3 gives 2 and so three passes,
    // while 1, 0 or a negative number gives 0 and one pass. The zeroed loop range makes the whole
    // buffer repeat.
    buffer.LoopCount = loops > 1 ? UINT32(loops - 1) : 0;
    buffer.pContext = nullptr;
    HRESULT hr = _sourceVoice->SubmitSourceBuffer(&buffer, nullptr);
    if (FAILED(hr)) {
        qCWarning(lcSoundWin) << "SubmitSourceBuffer failed, hr =" << hresultText(hr);
        return;
    }
    hr = _sourceVoice->Start(0, XAUDIO2_COMMIT_NOW);
    if (FAILED(hr)) {
        qCWarning(lcSoundWin) << "Start failed, hr =" << hresultText(hr);
    }
}

void WinBackend::stop()
{
    if (_sourceVoice) {
        stopAndFlush();
    }
}

}
