// The ring tone from file to audio engine: WAV files are parsed for real and
// malformed ones refused without reading past their end; the player hands the
// built-in tone, extracted once to the cache, to the audio engine, which plays
// the "data" bytes as one buffer looped by the engine and reports the end from
// its own thread; failures of the engine leave a silent but working player.

#include "gui/tray/notificationsoundplayer.h"
#include "gui/tray/winsoundbackend.h"

#include "platform/xaudio2.h"
#include "testutils/testmain.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

namespace {

// WAV fields are little-endian whatever the host's byte order is: 1 becomes the bytes 01 00.
QByteArray le16(quint16 v)
{
    QByteArray b(2, 0);
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, 0);
    qToLittleEndian(v, b.data());
    return b;
}

// Builds a chunk whose stated size need not match its content, which is how the malformed rows are
// made. The pad byte after odd content is not part of the stated size: "xyz" takes 8 + 3 + 1 = 12
// bytes and states 3.
QByteArray chunk(const QByteArray &id, const QByteArray &content, quint32 statedSize, bool pad = true)
{
    QByteArray c = id + le32(statedSize) + content;
    if (pad && content.size() % 2) {
        c += '\0';
    }
    return c;
}

// The well-formed case: the stated size is the content's own.
QByteArray chunk(const QByteArray &id, const QByteArray &content)
{
    return chunk(id, content, quint32(content.size()));
}

// The 16 bytes of a plain "fmt " chunk. The defaults describe 16-bit stereo at 44.1 kHz, which is
// 44100 * 4 = 176400 bytes per second.
QByteArray fmtContent(quint16 tag = 1, quint16 channels = 2, quint32 rate = 44100, quint16 bits = 16)
{
    // Bytes per frame over all channels: 2 * 16 / 8 = 4, or 6 for 24-bit stereo.
    const quint16 align = quint16(channels * bits / 8);
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// The RIFF size covers "WAVE" and the chunks but not the 8 bytes before it, so a 44-byte file
// states 36.
QByteArray riff(const QByteArray &chunks)
{
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

QByteArray goodWav(const QByteArray &samples = QByteArray(64, '\x11'))
{
    return riff(chunk("fmt ", fmtContent()) + chunk("data", samples));
}

// Returns the path, or a null string if the file could not be opened or was written short. The
// file is closed on return, so its bytes are on disk before a player reads it.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return QString();
    }
    return path;
}

// Hands out copies in call order, so a result stays valid after the log is cleared or grows.
std::vector<platform::XAudio2Call> callsNamed(const std::string &name)
{
    std::vector<platform::XAudio2Call> out;
    for (const auto &call : platform::xaudio2Calls()) {
        if (call.name == name) {
            out.push_back(call);
        }
    }
    return out;
}

// A backend that loops by being asked again, recording what it is asked.
struct ScriptedBackend : NotificationSoundPlayer::Backend
{
    // Not owned. The list has to outlive the player that owns this backend, so the tests declare
    // it first.
    QStringList *log;
    // When false, the player has to count the loops itself and call play() again after each end.
    bool native;
    explicit ScriptedBackend(QStringList *log, bool native = false)
        : log(log)
        , native(native)
    {
    }
    void setSource(const QString &path) override { log->append(QStringLiteral("source ") + path); }
    void play(int loops) override { log->append(QStringLiteral("play %1").arg(loops)); }
    void stop() override { log->append(QStringLiteral("stop")); }
    bool loopsNatively() const override { return native; }
    // Makes the player resolve a resource name to a real file first; playerStates() sees that in
    // the logged path, which starts with "/".
    bool needsLocalFile() const override { return true; }
};

}

// The tests go from the bottom up: the parser on bytes built by the helpers above, the cached file
// behind a source name, then player and backend against a recorded audio engine. The last two
// tests replace the backend with a scripted one to look at the player's own states and loop
// counting. Each test starts with an empty engine log and has to leave no voice or engine behind.
class TestRingTonePlayback : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Test mode has to be on before this line, or the real cache folder would be deleted.
        // Starting empty is also what lets builtInRingToneIsExtractedOnce() expect exactly one
        // file.
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
    }

    void init()
    {
        platform::clearXAudio2Calls();
        // engineFailures() leaves a failing result set; without this the tests after it would meet
        // the same failure.
        platform::clearXAudio2Results();
        // At scale 0 a buffer takes no time to play. A test that needs the sound to be still
        // running raises the scale itself.
        platform::setXAudio2TimeScale(0);
    }

    // Runs after the test function's locals are destroyed, so a player or backend that did not
    // release its voice and engine shows up here.
    void cleanup()
    {
        QCOMPARE(platform::xaudio2LiveVoices(), 0);
        QCOMPARE(platform::xaudio2LiveEngines(), 0);
    }

    // Offsets add up from 12 bytes of RIFF header, 24 for the "fmt " chunk (8 + 16) and 8 for the
    // header of "data": 12 + 24 + 8 = 44. For refused files the offset and size columns are not
    // compared.
    void wavFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<int>("dataOffset");
        QTest::addColumn<int>("dataSize");

        const QByteArray fmt = chunk("fmt ", fmtContent());
        QTest::newRow("smallest: fmt and empty data") << riff(fmt + chunk("data", {})) << QString() << 44 << 0;
        // One byte below the smallest file, which the row above accepts.
        QTest::newRow("43 bytes") << riff(fmt + chunk("data", {})).left(43) << "file is shorter than the smallest possible RIFF/WAVE header" << 0 << 0;
        QTest::newRow("not RIFF") << QByteArray("RIFX") + goodWav().mid(4) << "not a RIFF/WAVE file" << 0 << 0;
        QTest::newRow("not WAVE") << goodWav().replace(8, 4, "AVI ") << "not a RIFF/WAVE file" << 0 << 0;
        // The LIST chunk takes 8 + 8 = 16 bytes, so the samples start at 36 + 16 + 8 = 60.
        QTest::newRow("LIST between fmt and data is skipped")
            << riff(fmt + chunk("LIST", "INFOabcd") + chunk("data", "abcd")) << QString() << 36 + 16 + 8 << 4;
        // "junk" states 3 bytes but takes 12 with header and pad, so the samples start at 56.
        // Without the pad the next header would be looked for one byte early.
        QTest::newRow("odd chunk has a pad byte") << riff(fmt + chunk("junk", "xyz") + chunk("data", "ab")) << QString() << 36 + 12 + 8 << 2;
        QTest::newRow("odd data last, no pad, trailing bytes ignored")
            << riff(fmt + chunk("data", "abc", 3, false)) + "123" << QString() << 44 << 3;
        // The chunks may come in either order: with "data" first, the samples start at 12 + 8 =
        // 20.
        QTest::newRow("data before fmt") << riff(chunk("data", "abcd") + fmt) << QString() << 20 << 4;
        // The first "data" chunk takes 10 bytes, which puts the samples of the second at 36 + 10 +
        // 8 = 54.
        QTest::newRow("later data wins") << riff(fmt + chunk("data", "ab") + chunk("data", "wxyz")) << QString() << 54 << 4;
        QTest::newRow("float") << riff(chunk("fmt ", fmtContent(3)) + chunk("data", "abcd")) << "only uncompressed PCM is supported" << 0 << 0;
        QTest::newRow("extensible") << riff(chunk("fmt ", fmtContent(0xFFFE)) + chunk("data", "abcd")) << "only uncompressed PCM is supported" << 0 << 0;
        QTest::newRow("3 channels") << riff(chunk("fmt ", fmtContent(1, 3)) + chunk("data", "abcd")) << "only mono and stereo are supported" << 0 << 0;
        QTest::newRow("32 bits") << riff(chunk("fmt ", fmtContent(1, 2, 44100, 32)) + chunk("data", "abcd")) << "only 8-, 16- and 24-bit PCM are supported" << 0 << 0;
        QTest::newRow("8 bits") << riff(chunk("fmt ", fmtContent(1, 1, 8000, 8)) + chunk("data", "abcd")) << QString() << 44 << 4;
        QTest::newRow("24 bits") << riff(chunk("fmt ", fmtContent(1, 2, 48000, 24)) + chunk("data", "abcdef")) << QString() << 44 << 6;
        // 14 bytes stop just before the bits-per-sample field. The longer data keeps the file
        // above 44 bytes, so the length check does not refuse it first.
        QTest::newRow("fmt too small") << riff(chunk("fmt ", fmtContent().left(14)) + chunk("data", "abcdefgh")) << "fmt chunk too small" << 0 << 0;
        // 32 bytes of data make the file 52 bytes long, enough to get past the length check to the
        // search for chunks.
        QTest::newRow("no fmt") << riff(chunk("data", QByteArray(32, 'x'))) << "no fmt chunk" << 0 << 0;
        QTest::newRow("no data") << riff(fmt + chunk("LIST", QByteArray(12, 'x'))) << "no data chunk" << 0 << 0;
        QTest::newRow("data past the end, after a good fmt")
            << riff(fmt + chunk("data", "abcd", 100)) << "chunk extends past end of file" << 0 << 0;
        // In 32 bits the end of this chunk, 36 + 8 + 0xFFFFFFF8, would wrap round to 36, the
        // chunk's own start, and a parser trusting it would never get on.
        QTest::newRow("size near 4 GiB does not wrap")
            << riff(fmt + chunk("LIST", "abcd", 0xFFFFFFF8u) + chunk("data", "ab")) << "chunk extends past end of file" << 0 << 0;
        // The 8 extra bytes bring the file to exactly 44, so it is the stated size that gets it
        // refused.
        QTest::newRow("fmt size past the end") << riff(chunk("fmt ", fmtContent(), 0xFFFFFFFFu) + QByteArray(8, 'x')) << "chunk extends past end of file" << 0 << 0;
    }
    void wavFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        QFETCH(int, dataOffset);
        QFETCH(int, dataSize);
        // The bytes alone in a buffer of their own size: a read past them is caught by the sanitiser builds.
        const QByteArray exact(bytes.constData(), bytes.size());
        WavLayout layout;
        QString reason;
        const bool ok = parseWavFile(exact, &layout, &reason);
        // An empty error column stands for acceptance, so both outcomes are checked by one
        // comparison.
        QCOMPARE(ok, error.isEmpty());
        if (!ok) {
            QCOMPARE(reason, error);
            return;
        }
        QCOMPARE(int(layout.dataOffset), dataOffset);
        QCOMPARE(int(layout.dataSize), dataSize);
        // Whoever plays the sound reads this range straight from the file's bytes, so it must not
        // reach past them.
        QVERIFY(layout.dataOffset + layout.dataSize <= quint32(exact.size()));
        QCOMPARE(layout.format.wFormatTag, quint16(1));
        // Plain PCM has no extra format bytes after the structure.
        QCOMPARE(layout.format.cbSize, quint16(0));
    }

    // Every truncation of a good file either parses inside its bytes or is refused.
    void truncatedFilesAreRefusedSafely()
    {
        // 12 + 24 + 16 + 48 = 100 bytes, cut at every length from 0 to 99, so the cuts fall inside
        // each header and each content.
        const QByteArray whole = riff(chunk("fmt ", fmtContent()) + chunk("LIST", "INFOabcd") + chunk("data", QByteArray(40, 'z')));
        for (int n = 0; n < whole.size(); ++n) {
            // Copies the first n bytes into an allocation of their own; a mere view of the whole
            // file would hide a read past the cut.
            const QByteArray part(whole.constData(), n);
            WavLayout layout;
            QString reason;
            if (parseWavFile(part, &layout, &reason)) {
                QVERIFY(layout.dataOffset + layout.dataSize <= quint32(n));
            } else {
                QVERIFY(!reason.isEmpty());
            }
        }
    }

    // The built-in tone, as the call window names it: extracted once, a stereo
    // 16-bit 44.1 kHz PCM file of about 5.2 s with a LIST chunk before "data".
    void builtInRingToneIsExtractedOnce()
    {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/sounds");
        const QString path = NotificationSoundPlayer::resolveToFilesystemPath(QStringLiteral("qrc:///client/theme/call-notification.wav"));
        QVERIFY(!path.isEmpty());
        QCOMPARE(QFileInfo(path).absolutePath(), folder);
        QVERIFY(path.endsWith(QLatin1String(".wav")));
        QCOMPARE(NotificationSoundPlayer::resolveToFilesystemPath(QStringLiteral("qrc:/client/theme/call-notification.wav")), path);
        QCOMPARE(NotificationSoundPlayer::resolveToFilesystemPath(QStringLiteral(":/client/theme/call-notification.wav")), path);
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
        // Has to be set before the call that warns. The test also fails if the warning does not
        // come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot open embedded resource")));
        QVERIFY(NotificationSoundPlayer::resolveToFilesystemPath(QStringLiteral("qrc:/client/theme/no-such-tone.wav")).isEmpty());

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        WavLayout layout;
        QString reason;
        QVERIFY2(parseWavFile(bytes, &layout, &reason), qPrintable(reason));
        QCOMPARE(layout.format.nChannels, quint16(2));
        QCOMPARE(layout.format.nSamplesPerSec, quint32(44100));
        QCOMPARE(layout.format.wBitsPerSample, quint16(16));
        // At 176400 bytes per second, 5.2 s are about 917000 bytes of samples.
        const double seconds = double(layout.dataSize) / layout.format.nAvgBytesPerSec;
        QVERIFY2(seconds > 5.0 && seconds < 5.4, qPrintable(QString::number(seconds)));
        const int list = bytes.indexOf("LIST");
        // indexOf() gives -1 when there is no LIST chunk, which the first condition catches. With
        // the chunk in front, the samples do not start at the usual 44, so a fixed offset would
        // play wrong bytes.
        QVERIFY(list > 0 && list < int(layout.dataOffset));

        // Deleted from the cache, it is written again.
        QVERIFY(QFile::remove(path));
        // The path alone would not prove anything, as it is the same before and after; the
        // existence check does.
        QCOMPARE(NotificationSoundPlayer::resolveToFilesystemPath(QStringLiteral("qrc:/client/theme/call-notification.wav")), path);
        QVERIFY(QFileInfo::exists(path));
    }

    void otherSources()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, QStringLiteral("tone.wav"), goodWav());
        // Files already on disk are used where they are: URL and plain path both give the original
        // path, not one in the cache.
        QCOMPARE(NotificationSoundPlayer::resolveToFilesystemPath(QUrl::fromLocalFile(path).toString()), path);
        QCOMPARE(NotificationSoundPlayer::resolveToFilesystemPath(path), path);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Sound source does not exist:")));
        QVERIFY(NotificationSoundPlayer::resolveToFilesystemPath(dir.filePath(QStringLiteral("missing.wav"))).isEmpty());
    }

    // play(9): one submission of the "data" bytes with loop count 8 and one
    // end, reported on the engine's thread and handled on the player's.
    void playNineTimesThroughTheEngine()
    {
        NotificationSoundPlayer player;
        player.setSource(QStringLiteral("qrc:///client/theme/call-notification.wav"));
        player.setLoops(9);
        QThread *endThread = nullptr;
        connect(&player, &NotificationSoundPlayer::playingChanged, this, [&] {
            if (!player.playing()) {
                endThread = QThread::currentThread();
            }
        });
        // The ends are compared as a difference, so earlier tests do not matter.
        const int endsBefore = platform::xaudio2BufferEnds();
        player.play();
        QVERIFY(player.playing());

        const auto creates = callsNamed("XAudio2Create");
        QCOMPARE(creates.size(), size_t(1));
        QCOMPARE(creates.front().flags, 0u);
        QCOMPARE(creates.front().processor, UINT32(XAUDIO2_DEFAULT_PROCESSOR));
        QCOMPARE(callsNamed("CreateMasteringVoice").front().streamCategory, int(AudioCategory_GameEffects));
        const auto voices = callsNamed("CreateSourceVoice");
        QCOMPARE(voices.size(), size_t(1));
        QCOMPARE(voices.front().format.nChannels, uint16_t(2));
        QCOMPARE(voices.front().format.nSamplesPerSec, uint32_t(44100));
        const auto submits = callsNamed("SubmitSourceBuffer");
        QCOMPARE(submits.size(), size_t(1));
        // Nine plays are one pass and 8 repeats.
        QCOMPARE(submits.front().buffer.LoopCount, 8u);
        QCOMPARE(submits.front().buffer.Flags, UINT32(XAUDIO2_END_OF_STREAM));
        // A PlayLength of 0 means the whole buffer.
        QCOMPARE(submits.front().buffer.PlayLength, 0u);

        // Resolving the same source again finds the cached file, which gives the bytes to expect
        // without the player having to expose them.
        QFile file(NotificationSoundPlayer::resolveToFilesystemPath(player.source()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        WavLayout layout;
        QString reason;
        QVERIFY(parseWavFile(bytes, &layout, &reason));
        // Only the samples may reach the engine; header or LIST bytes among them would be heard as
        // noise.
        QCOMPARE(submits.front().audio.size(), size_t(layout.dataSize));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(submits.front().audio.data()), qsizetype(submits.front().audio.size())),
            bytes.mid(layout.dataOffset, layout.dataSize));
        QCOMPARE(callsNamed("Start").size(), size_t(1));

        // Waiting runs the event loop, which the end needs to get from the engine's thread to the
        // player's.
        QTRY_VERIFY(!player.playing());
        QCOMPARE(platform::xaudio2BufferEnds(), endsBefore + 1);
        QCOMPARE(endThread, QThread::currentThread());
        // Still one submission after the end: the engine did the looping, and the player did not
        // ask again.
        QCOMPARE(callsNamed("SubmitSourceBuffer").size(), size_t(1));
    }

    void loopCounts_data()
    {
        QTest::addColumn<int>("loops");
        // The engine counts repeats, so one less than the loops. 0 has to stay 0, as 0 - 1 would
        // wrap to a huge unsigned count.
        QTest::addColumn<uint>("loopCount");
        QTest::newRow("0") << 0 << 0u;
        QTest::newRow("1") << 1 << 0u;
        QTest::newRow("2") << 2 << 1u;
        QTest::newRow("300, handed over unclamped") << 300 << 299u;
    }
    void loopCounts()
    {
        QFETCH(int, loops);
        QFETCH(uint, loopCount);
        QTemporaryDir dir;
        // Used without a player, because the player would not pass on a play() with 0 loops;
        // playerStates() shows that.
        WinBackend backend;
        backend.setSource(writeFile(dir, QStringLiteral("a.wav"), goodWav()));
        backend.play(loops);
        QCOMPARE(callsNamed("SubmitSourceBuffer").back().buffer.LoopCount, loopCount);
    }

    // A stop before the play time is over: no end comes, and playing ends at once.
    void stopBeforeTheEnd()
    {
        // One pass of 64 bytes takes 64 / 176400 s, about 0.36 ms, and the scale stretches it a
        // thousandfold. Unstretched, the end could come before stop().
        platform::setXAudio2TimeScale(1000); // 64 bytes at 176400 B/s: about 0.36 s
        QTemporaryDir dir;
        NotificationSoundPlayer player;
        player.setSource(writeFile(dir, QStringLiteral("a.wav"), goodWav()));
        QSignalSpy playing(&player, &NotificationSoundPlayer::playingChanged);
        const int endsBefore = platform::xaudio2BufferEnds();
        player.play();
        player.stop();
        // One change to playing and one back. No event loop ran in between, so both signals came
        // directly from the calls.
        QCOMPARE(playing.size(), 2);
        QVERIFY(!player.playing());
        QCOMPARE(callsNamed("Stop").size() >= 2, true);
        QCOMPARE(platform::xaudio2BufferEnds(), endsBefore);
    }

    void engineFailures_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("submitted");
        // The result code 0x88960004 is printed as a signed hexadecimal number, hence "-7769fffc".
        // The last column tells whether SubmitSourceBuffer was reached: a refused submission is in
        // the log as well, and Start comes after it.
        QTest::newRow("no engine") << "XAudio2Create" << "XAudio2Create failed, hr = \"-7769fffc\"" << false;
        QTest::newRow("no output device") << "CreateMasteringVoice" << "CreateMasteringVoice failed, hr = \"-7769fffc\"" << false;
        QTest::newRow("no voice") << "CreateSourceVoice" << "CreateSourceVoice failed, hr = \"-7769fffc\"" << false;
        QTest::newRow("submit refused") << "SubmitSourceBuffer" << "SubmitSourceBuffer failed, hr = \"-7769fffc\"" << true;
        QTest::newRow("start refused") << "Start" << "Start failed, hr = \"-7769fffc\"" << true;
    }
    // The failing call is logged, the rest is released; the player still runs its
    // states (it stays playing, as no end will come, until stopped).
    void engineFailures()
    {
        QFETCH(QString, call);
        QFETCH(QString, warning);
        QFETCH(bool, submitted);
        // Stays in force until init() clears it, so every later call of that name in this test
        // fails too.
        platform::setXAudio2Result(call.toStdString(), XAUDIO2_E_DEVICE_INVALIDATED);
        QTemporaryDir dir;
        const QString path = writeFile(dir, QStringLiteral("a.wav"), goodWav());
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        {
            NotificationSoundPlayer player;
            player.setSource(path);
            player.play();
            // The failure shows only in the log; from outside, the player behaves as if it were
            // sounding.
            QVERIFY(player.playing());
            QCOMPARE(callsNamed("SubmitSourceBuffer").empty(), !submitted);
            player.stop();
            QVERIFY(!player.playing());
        }
        // cleanup() checks that every voice and engine went.
    }

    // A path that cannot be opened keeps the loaded sound; a bad file drops it.
    void replacingTheSource()
    {
        QTemporaryDir dir;
        WinBackend backend;
        // Ten bytes of 'a' can be told from any other sound in the engine's log.
        backend.setSource(writeFile(dir, QStringLiteral("a.wav"), goodWav(QByteArray(10, 'a'))));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not open")));
        backend.setSource(dir.filePath(QStringLiteral("missing.wav")));
        backend.play(1);
        // The same bytes as before, so the failed replacement left the first sound loaded.
        QCOMPARE(callsNamed("SubmitSourceBuffer").back().audio, std::vector<uint8_t>(10, 'a'));

        platform::clearXAudio2Calls();
        // 64 bytes pass the length check, so the file is refused for its missing RIFF mark.
        QTest::ignoreMessage(QtWarningMsg, "Cannot parse WAV file: \"not a RIFF/WAVE file\"");
        backend.setSource(writeFile(dir, QStringLiteral("bad.wav"), QByteArray(64, 'x')));
        // The old voice was stopped and flushed before its bytes were replaced.
        QCOMPARE(callsNamed("Stop").size(), size_t(1));
        QCOMPARE(callsNamed("FlushSourceBuffers").size(), size_t(1));
        backend.play(1);
        // With the sound dropped, play() has nothing to submit.
        QVERIFY(callsNamed("SubmitSourceBuffer").empty());
    }

    void playerStates()
    {
        QStringList log;
        // The player takes over the backend but not the list, which is declared above it and so
        // destroyed after it.
        NotificationSoundPlayer player(std::make_unique<ScriptedBackend>(&log));
        QSignalSpy playing(&player, &NotificationSoundPlayer::playingChanged);
        QSignalSpy source(&player, &NotificationSoundPlayer::sourceChanged);

        // Not remembered for later: the setSource() below does not start the sound.
        player.play(); // no source
        player.setLoops(0);
        player.setSource(QStringLiteral(":/client/theme/call-notification.wav"));
        player.setSource(QStringLiteral(":/client/theme/call-notification.wav"));
        // Setting the same source again sends no second signal.
        QCOMPARE(source.size(), 1);
        player.play(); // no loops
        player.setLoops(-2);
        player.play();
        // Still empty although a source was set: the backend gets its path only when a play()
        // really starts.
        QVERIFY(log.isEmpty());
        QCOMPARE(playing.size(), 0);

        player.stop(); // idle: nothing
        QVERIFY(log.isEmpty());

        player.setLoops(3);
        // A valid source and a positive count are both there now, so the path is handed over first
        // and then the whole count.
        player.play();
        QCOMPARE(log.size(), 2);
        QVERIFY(log.at(0).startsWith(QLatin1String("source /")));
        QCOMPARE(log.at(1), QStringLiteral("play 3"));
        player.play(); // again while playing: stopped, then the whole count; no new signal
        // The path is not handed over again, as the source has not changed.
        QCOMPARE(log.mid(2), (QStringList{QStringLiteral("stop"), QStringLiteral("play 3")}));
        QCOMPARE(playing.size(), 1);
    }

    // A backend that does not loop itself is asked for the rest after each end.
    void loopingByAskingAgain()
    {
        QStringList log;
        auto scripted = std::make_unique<ScriptedBackend>(&log);
        // Taken before the move. It stays valid because the player keeps the same object alive.
        ScriptedBackend *backend = scripted.get();
        NotificationSoundPlayer player(std::move(scripted));
        player.setSource(QStringLiteral(":/client/theme/call-notification.wav"));
        player.setLoops(3);
        player.play();
        // Drops the path and the first "play 3", so the log holds only what the ends bring about.
        log.clear();
        for (int i = 0; i < 3; ++i) {
            // Plays the engine's part by reporting an end; processEvents() then lets a queued
            // report reach the player before the next one. Of 3 loops the first end leaves 2, the
            // second leaves 1, and the third stops the player.
            backend->onFinished();
            QCoreApplication::processEvents();
        }
        QCOMPARE(log, (QStringList{QStringLiteral("play 2"), QStringLiteral("play 1")}));
        QVERIFY(!player.playing());
        // A late end after the run: ignored.
        backend->onFinished();
        QCoreApplication::processEvents();
        // Still the two entries from the run: the late end did not start another play.
        QCOMPARE(log.size(), 2);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestRingTonePlayback)
#include "test_ring_tone_playback.moc"
