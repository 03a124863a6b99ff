#include "platform/xaudio2.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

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

platform::XAudio2Call named(const char *name, const void *object)
{
    platform::XAudio2Call call;
    call.name = name;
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
        if (FAILED(hr)) {
            return hr;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_queued || _running) {
            return hr;
        }
        const double seconds = _format.nAvgBytesPerSec == 0
            ? 0.0
            : double(_buffer.AudioBytes) / double(_format.nAvgBytesPerSec) * double(_buffer.LoopCount + 1);
        double scale;
        {
            std::lock_guard<std::mutex> recordLock(recordMutex);
            scale = timeScale;
        }
        const auto wait = std::chrono::microseconds(static_cast<long long>(seconds * scale * 1e6));
        const unsigned generation = ++_generation;
        _running = true;
        joinLocked(lock);
        _thread = std::thread([this, wait, generation] { play(wait, generation); });
        return hr;
    }

    HRESULT Stop(UINT32 flags, UINT32) override
    {
        auto call = named("Stop", this);
        call.flags = flags;
        const HRESULT hr = record(call);
        cancel();
        return hr;
    }

    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER *buffer, const XAUDIO2_BUFFER_WMA *) override
    {
        auto call = named("SubmitSourceBuffer", this);
        if (buffer) {
            call.buffer = *buffer;
            if (buffer->pAudioData) {
                call.audio.assign(buffer->pAudioData, buffer->pAudioData + buffer->AudioBytes);
            }
        }
        const HRESULT hr = record(call);
        if (SUCCEEDED(hr) && buffer) {
            std::lock_guard<std::mutex> lock(_mutex);
            _buffer = *buffer;
            _queued = true;
        }
        return buffer ? hr : XAUDIO2_E_INVALID_CALL;
    }

    HRESULT FlushSourceBuffers() override
    {
        const HRESULT hr = record(named("FlushSourceBuffers", this));
        std::lock_guard<std::mutex> lock(_mutex);
        _queued = false;
        return hr;
    }

    void DestroyVoice() override
    {
        record(named("DestroyVoice", this));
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
        ++_generation;
        _running = false;
        _wake.notify_all();
    }

    // Joins a finished or cancelled playback thread; the lock is released meanwhile.
    void joinLocked(std::unique_lock<std::mutex> &lock)
    {
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
            std::thread old = std::move(_thread);
            lock.unlock();
            old.join();
            lock.lock();
        }
    }

    void play(std::chrono::microseconds wait, unsigned generation)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_wake.wait_for(lock, wait, [&] { return _generation != generation; })) {
            return; // stopped, flushed or destroyed first
        }
        _running = false;
        _queued = false;
        void *context = _buffer.pContext;
        lock.unlock();
        {
            std::lock_guard<std::mutex> recordLock(recordMutex);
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
};

class Engine final : public IXAudio2
{
public:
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

void clearXAudio2Calls()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    calls.clear();
}

void setXAudio2Result(const std::string &call, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(recordMutex);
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

int xaudio2BufferEnds()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return bufferEnds;
}

}
