/*
 * Imitates the audio engine by keeping a record: the calls on the engine and its voices go through
 * record(), which picks the preset answer and stores the call, and handOut() then makes the object
 * unless that answer was a failure. A source voice needs a submitted buffer before Start, which
 * launches a thread that sleeps for the play time and then makes the callbacks. Stop and
 * DestroyVoice end that sleep early by changing a generation number. Records, presets, time scale
 * and counters are shared by the whole process under one mutex, while each source voice guards its
 * playback with its own.
 */
#include "platform/xaudio2.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtCore/QtEndian>

#include <signal.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Guards the variables below. Start takes it while holding a voice's _mutex, so code that holds
// this one must not take a voice's _mutex, or the two could deadlock.
std::mutex recordMutex;
std::vector<platform::XAudio2Call> calls;
std::map<std::string, std::deque<HRESULT>> results;
double timeScale = 1.0;
int liveVoices = 0;
int liveEngines = 0;
int bufferEnds = 0;

// Takes the preset answer of the call and records it.
HRESULT record(platform::XAudio2Call call)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    auto &queue = results[call.name];
    if (!queue.empty()) {
        call.result = queue.front();
        queue.pop_front();
    }
    const HRESULT hr = call.result;
    calls.push_back(std::move(call));
    return hr;
}

// Hands out a new object through out unless the recorded answer was a failure.
template <typename Interface, typename Make>
HRESULT handOut(Interface **out, HRESULT hr, int *live, Make make)
{
    // The callers have recorded the call by now, so a null out can stand in the record as S_OK
    // although the caller gets XAUDIO2_E_INVALID_CALL.
    if (!out) {
        return XAUDIO2_E_INVALID_CALL;
    }
    *out = nullptr;
    if (FAILED(hr)) {
        return hr;
    }
    *out = make();
    std::lock_guard<std::mutex> lock(recordMutex);
    ++*live;
    return hr;
}

// The desktop's sound output: the system's sound player, which plays a WAV
// file on the default output. HALVIK_SOUND_PLAYER names another program
// (empty: none).
QString soundPlayer()
{
    // Tests for being set, not for being non-empty: an empty value comes back as an empty path,
    // which Sounding::start takes as no player.
    if (qEnvironmentVariableIsSet("HALVIK_SOUND_PLAYER")) {
        return qEnvironmentVariable("HALVIK_SOUND_PLAYER");
    }
    for (const char *name : {"paplay", "pw-play", "aplay"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty()) {
            return path;
        }
    }
    return QString();
}

// A voice's buffer as the player hears it: a WAV file holding the PCM bytes
// as often as the buffer plays (once plus its loop count).
class Sounding
{
public:
    ~Sounding() { stop(); }

    // Has no lock of its own; SourceVoice calls start, stop and finish with its _mutex held. When
    // it returns early the voice is silent, but its timing and callbacks go on.
    void start(const QString &player, const WAVEFORMATEX &format, const XAUDIO2_BUFFER &buffer)
    {
        stop();
        if (player.isEmpty() || format.wFormatTag != WAVE_FORMAT_PCM || !buffer.pAudioData || buffer.AudioBytes == 0) {
            return;
        }
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/halvik-sound-XXXXXX.wav"));
        // The player is a separate process that reads the file after this local object is gone, so
        // stop() does the removing instead.
        file.setAutoRemove(false);
        if (!file.open()) {
            return;
        }
        // A LoopCount of 2 means three plays: 1000 bytes become 3000 data bytes, and the RIFF size
        // below becomes 3036.
        const quint32 plays = buffer.LoopCount + 1;
        const quint32 dataBytes = buffer.AudioBytes * plays;
        QByteArray header(44, '\0');
        char *h = header.data();
        memcpy(h, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
        qToLittleEndian<quint32>(36 + dataBytes, h + 4);
        memcpy(h + 8, "WAVEfmt ", 8);
        qToLittleEndian<quint32>(16, h + 16);
        qToLittleEndian<quint16>(format.wFormatTag, h + 20);
        qToLittleEndian<quint16>(format.nChannels, h + 22);
        qToLittleEndian<quint32>(format.nSamplesPerSec, h + 24);
        qToLittleEndian<quint32>(format.nAvgBytesPerSec, h + 28);
        qToLittleEndian<quint16>(format.nBlockAlign, h + 32);
        qToLittleEndian<quint16>(format.wBitsPerSample, h + 34);
        memcpy(h + 36, "data", 4);
        qToLittleEndian<quint32>(dataBytes, h + 40);
        file.write(header);
        for (quint32 i = 0; i < plays; ++i) {
            file.write(reinterpret_cast<const char *>(buffer.pAudioData), buffer.AudioBytes);
        }
        // Kept before the launch, so that stop() removes the file even when the player could not
        // be started.
        _file = file.fileName();
        // Closing writes out what is still buffered, so the player finds the whole file.
        file.close();
        qint64 pid = 0;
        if (QProcess::startDetached(player, {_file}, QString(), &pid)) {
            _pid = pid;
        }
    }

    // The buffer's time is over: the player ends by itself (a little later,
    // as it began a little later); it keeps the file open as long as it reads.
    void finish()
    {
        // With the pid cleared first, stop() only removes the file and does not cut off the end of
        // the sound.
        _pid = 0;
        stop();
    }

    // Silences the player (when it still plays) and removes its file.
    void stop()
    {
        // The test matters: kill() with pid 0 would signal this program's whole process group.
        if (_pid > 0) {
            ::kill(pid_t(_pid), SIGTERM);
            _pid = 0;
        }
        if (!_file.isEmpty()) {
            QFile::remove(_file);
            _file.clear();
        }
    }

private:
    QString _file;
    qint64 _pid = 0;
};

platform::XAudio2Call named(const char *name, const void *object)
{
    platform::XAudio2Call call;
    call.name = name;
    // Only the address is kept, as a number, so a record stays readable after the object is
    // deleted. A later object may get the same address.
    call.object = reinterpret_cast<uintptr_t>(object);
    return call;
}

class MasteringVoice final : public IXAudio2MasteringVoice
{
public:
    void DestroyVoice() override
    {
        record(named("DestroyVoice", this));
        {
            std::lock_guard<std::mutex> lock(recordMutex);
            --liveVoices;
        }
        delete this;
    }
};

// Plays one queued buffer at a time: Start runs a thread that waits out the
// play time and reports the buffer's end unless Stop, a flush or the voice's
// end came first.
class SourceVoice final : public IXAudio2SourceVoice
{
public:
    SourceVoice(const WAVEFORMATEX &format, IXAudio2VoiceCallback *callback)
        : _format(format)
        , _callback(callback)
    {
    }

    HRESULT Start(UINT32 flags, UINT32 operationSet) override
    {
        auto call = named("Start", this);
        call.flags = flags;
        const HRESULT hr = record(call);
        // A preset failure starts nothing and leaves the buffer queued for another Start.
        if (FAILED(hr)) {
            return hr;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_queued || _running) {
            return hr;
        }
        // With 176400 bytes per second, 88200 bytes and LoopCount 1 this is 0.5 * 2 = 1 second; a
        // scale of 0.1 makes the wait 100000 microseconds. A byte rate of 0 gives no wait instead
        // of a division by zero.
        const double seconds = _format.nAvgBytesPerSec == 0
            ? 0.0
            : double(_buffer.AudioBytes) / double(_format.nAvgBytesPerSec) * double(_buffer.LoopCount + 1);
        double scale;
        {
            std::lock_guard<std::mutex> recordLock(recordMutex);
            scale = timeScale;
        }
        const auto wait = std::chrono::microseconds(static_cast<long long>(seconds * scale * 1e6));
        // The new thread keeps this number and gives up once _generation differs from it.
        const unsigned generation = ++_generation;
        // Set before joinLocked, which releases the lock: a second Start in that gap sees a
        // running voice and returns.
        _running = true;
        joinLocked(lock);
        // Heard only in real time: a test that scales the time plays nothing.
        if (scale == 1.0) {
            _sounding.start(soundPlayer(), _format, _buffer);
        }
        _thread = std::thread([this, wait, generation] { play(wait, generation); });
        return hr;
    }

    HRESULT Stop(UINT32 flags, UINT32) override
    {
        auto call = named("Stop", this);
        call.flags = flags;
        const HRESULT hr = record(call);
        // Cancels even when the preset answer is a failure. The buffer stays queued, so a later
        // Start plays it again from its beginning.
        cancel();
        return hr;
    }

    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER *buffer, const XAUDIO2_BUFFER_WMA *) override
    {
        auto call = named("SubmitSourceBuffer", this);
        if (buffer) {
            // The copied pAudioData still points to the caller's memory; the bytes in call.audio
            // are the record's own.
            call.buffer = *buffer;
            if (buffer->pAudioData) {
                call.audio.assign(buffer->pAudioData, buffer->pAudioData + buffer->AudioBytes);
            }
        }
        const HRESULT hr = record(call);
        if (SUCCEEDED(hr) && buffer) {
            std::lock_guard<std::mutex> lock(_mutex);
            // There is one slot, so a second buffer submitted before Start replaces the first.
            // Only the fields are copied: the audio bytes must stay valid until Start has written
            // them to the player's file.
            _buffer = *buffer;
            _queued = true;
        }
        return buffer ? hr : XAUDIO2_E_INVALID_CALL;
    }

    HRESULT FlushSourceBuffers() override
    {
        const HRESULT hr = record(named("FlushSourceBuffers", this));
        std::lock_guard<std::mutex> lock(_mutex);
        // Clears only the queued mark; a playback under way keeps its generation and still reports
        // its end.
        _queued = false;
        return hr;
    }

    void DestroyVoice() override
    {
        record(named("DestroyVoice", this));
        // The thread uses this object's members, so it is woken here and joined below before the
        // delete.
        cancel();
        {
            std::unique_lock<std::mutex> lock(_mutex);
            joinLocked(lock);
        }
        {
            std::lock_guard<std::mutex> lock(recordMutex);
            --liveVoices;
        }
        delete this;
    }

private:
    void cancel()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Makes the sleeping thread's number stale, so it returns without callbacks. A thread
        // already past its wait still makes them, as nothing is joined here.
        ++_generation;
        _running = false;
        _sounding.stop();
        _wake.notify_all();
    }

    // Joins a finished or cancelled playback thread; the lock is released meanwhile.
    void joinLocked(std::unique_lock<std::mutex> &lock)
    {
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
            // Moved to a local so that the lock can be released: the old thread needs _mutex to
            // wake up and end, and joining it with the lock held would deadlock.
            std::thread old = std::move(_thread);
            lock.unlock();
            old.join();
            lock.lock();
        }
    }

    void play(std::chrono::microseconds wait, unsigned generation)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The condition is tested even with a wait of 0, so a cancelled playback is noticed at
        // time scale 0 too.
        if (_wake.wait_for(lock, wait, [&] { return _generation != generation; })) {
            return; // stopped, flushed or destroyed first
        }
        _running = false;
        _queued = false;
        _sounding.finish();
        // Copied under the lock, because a new submission may replace _buffer once it is released.
        void *context = _buffer.pContext;
        // The callbacks run unlocked, so they can submit another buffer, which takes _mutex.
        lock.unlock();
        {
            std::lock_guard<std::mutex> recordLock(recordMutex);
            // Counted before the callbacks, so a test that sees the count rise cannot yet assume
            // that they have run.
            ++bufferEnds;
        }
        if (_callback) {
            _callback->OnStreamEnd();
            _callback->OnBufferEnd(context);
        }
    }

    const WAVEFORMATEX _format;
    IXAudio2VoiceCallback *const _callback;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::thread _thread;
    XAUDIO2_BUFFER _buffer {};
    bool _queued = false;
    bool _running = false;
    unsigned _generation = 0;
    Sounding _sounding;
};

class Engine final : public IXAudio2
{
public:
    // There is no reference count: the first Release deletes the engine. Its voices hold no
    // pointer to it, live on and stay counted until destroyed.
    ULONG Release() override
    {
        record(named("Release", this));
        {
            std::lock_guard<std::mutex> lock(recordMutex);
            --liveEngines;
        }
        delete this;
        return 0;
    }

    HRESULT CreateSourceVoice(IXAudio2SourceVoice **sourceVoice, const WAVEFORMATEX *sourceFormat, UINT32 flags, float,
        IXAudio2VoiceCallback *callback, const XAUDIO2_VOICE_SENDS *, const XAUDIO2_EFFECT_CHAIN *) override
    {
        auto call = named("CreateSourceVoice", this);
        call.flags = flags;
        if (sourceFormat) {
            call.format = *sourceFormat;
        }
        const HRESULT hr = record(call);
        // Refused only after recording, so a preset answer is used up, and *sourceVoice is left
        // unwritten.
        if (!sourceFormat) {
            return XAUDIO2_E_INVALID_CALL;
        }
        return handOut(sourceVoice, hr, &liveVoices, [&] { return new SourceVoice(*sourceFormat, callback); });
    }

    HRESULT CreateMasteringVoice(IXAudio2MasteringVoice **masteringVoice, UINT32, UINT32, UINT32 flags, LPCWSTR_XAUDIO,
        const XAUDIO2_EFFECT_CHAIN *, AUDIO_STREAM_CATEGORY streamCategory) override
    {
        auto call = named("CreateMasteringVoice", this);
        call.flags = flags;
        call.streamCategory = streamCategory;
        return handOut(masteringVoice, record(call), &liveVoices, [] { return new MasteringVoice; });
    }
};

}

HRESULT XAudio2Create(IXAudio2 **engine, UINT32 flags, UINT32 processor)
{
    auto call = named("XAudio2Create", nullptr);
    call.flags = flags;
    call.processor = processor;
    return handOut(engine, record(call), &liveEngines, [] { return new Engine; });
}

namespace platform {

std::vector<XAudio2Call> xaudio2Calls()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return calls;
}

// Leaves preset answers and the counters as they are.
void clearXAudio2Calls()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    calls.clear();
}

void setXAudio2Result(const std::string &call, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    // The name must match the recorded one exactly. A failure followed by S_OK makes the first
    // call fail and the second succeed.
    results[call].push_back(hr);
}

void clearXAudio2Results()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    results.clear();
}

void setXAudio2TimeScale(double scale)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    // A negative factor counts as 0. Start reads the scale once, so a playback under way keeps its
    // wait.
    timeScale = scale < 0 ? 0 : scale;
}

int xaudio2LiveVoices()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return liveVoices;
}

int xaudio2LiveEngines()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return liveEngines;
}

// The total is never reset, so compare it with a value read earlier.
int xaudio2BufferEnds()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return bufferEnds;
}

}
