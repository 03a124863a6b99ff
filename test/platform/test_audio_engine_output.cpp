// The audio engine's voices are heard through the system's sound player: a
// started voice hands the player a WAV file of its buffer (looped as asked),
// a stop silences the player, and a scaled clock plays nothing.

#include "platform/xaudio2.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>
#include <QtTest/QTest>

namespace {

// A stand-in player: copies the file it is given, then plays for a while.
QString writePlayer(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("player"));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\n"
                 "cp \"$1\" \"$(dirname \"$0\")/heard.wav\"\n"
                 "echo started >> \"$(dirname \"$0\")/runs\"\n"
                 "trap 'kill $!; echo stopped >> \"$(dirname \"$0\")/runs\"; exit 0' TERM\n"
                 "sleep 30 >/dev/null 2>&1 &\n"
                 "wait\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

class TestAudioEngineOutput : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    IXAudio2 *_engine = nullptr;
    IXAudio2SourceVoice *_voice = nullptr;
    const WAVEFORMATEX _format {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    // Two seconds of sound: the voice is still playing when the test looks.
    QByteArray _pcm = QByteArray("\x01\x02\x03\x04", 4).repeated(2 * 44100);

    void startVoice(UINT32 loopCount)
    {
        QVERIFY(SUCCEEDED(XAudio2Create(&_engine)));
        QVERIFY(SUCCEEDED(_engine->CreateSourceVoice(&_voice, &_format)));
        XAUDIO2_BUFFER buffer {};
        buffer.AudioBytes = UINT32(_pcm.size());
        buffer.pAudioData = reinterpret_cast<const uint8_t *>(_pcm.constData());
        buffer.LoopCount = loopCount;
        QVERIFY(SUCCEEDED(_voice->SubmitSourceBuffer(&buffer)));
        QVERIFY(SUCCEEDED(_voice->Start()));
    }

private slots:
    void initTestCase() { qputenv("HALVIK_SOUND_PLAYER", QFile::encodeName(writePlayer(_dir))); }

    void cleanup()
    {
        if (_voice) {
            _voice->DestroyVoice();
            _voice = nullptr;
        }
        if (_engine) {
            _engine->Release();
            _engine = nullptr;
        }
        QFile::remove(_dir.filePath(QStringLiteral("heard.wav")));
        QFile::remove(_dir.filePath(QStringLiteral("runs")));
        platform::setXAudio2TimeScale(1);
    }

    // The player hears the buffer three times (two loops) as a WAV file of
    // the voice's format; a stop ends it before its six seconds are over.
    void startedVoiceIsHeardUntilStopped()
    {
        platform::setXAudio2TimeScale(1);
        startVoice(2);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(_dir.filePath(QStringLiteral("runs"))) == "started\n", 10000);
        const QByteArray wav = readAll(_dir.filePath(QStringLiteral("heard.wav")));
        QCOMPARE(wav.size(), 44 + 3 * _pcm.size());
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 22), quint16(2));
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 24), quint32(44100));
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 34), quint16(16));
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 40), quint32(3 * _pcm.size()));
        QCOMPARE(wav.mid(44), _pcm + _pcm + _pcm);

        QVERIFY(SUCCEEDED(_voice->Stop()));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(_dir.filePath(QStringLiteral("runs"))), QByteArray("started\nstopped\n"), 10000);
    }

    // A test's scaled clock (and an empty player name) plays nothing.
    void nothingIsHeardOffRealTime()
    {
        platform::setXAudio2TimeScale(0);
        const int ends = platform::xaudio2BufferEnds();
        startVoice(0);
        QTRY_VERIFY(platform::xaudio2BufferEnds() > ends);
        QTest::qWait(300);
        QVERIFY(!QFile::exists(_dir.filePath(QStringLiteral("runs"))));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestAudioEngineOutput)
#include "test_audio_engine_output.moc"
