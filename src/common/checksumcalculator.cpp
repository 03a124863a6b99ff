/*
 * Hashes bytes into checksum text, either from a file read in blocks or from pieces handed over as
 * they pass. A calculator picks its engine at construction: zlib for Adler32, OpenSSL for the SHA
 * types, Qt's hash for MD5 and where OpenSSL gives no usable context. calculate() runs on the same
 * addData() and result() that callers can use directly; result() finalises the digest, so it comes
 * last. ChecksumStream feeds each piece to one calculator per type, inline or on a worker thread
 * behind a bounded queue, which finish() drains before it collects the results.
 */
#include "common/checksumcalculator.h"

#include <QtCore/QFile>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcChecksumCalculator, "brimvale.common.checksumcalculator", QtInfoMsg)

namespace {
// Upper bound of one read in calculate(): with full reads, a file of 1,200,000 bytes is taken as
// 512,000, 512,000 and 176,000.
constexpr qint64 bufSize = 500 * 1024;
}

int algorithmTypeToQCryptoHashAlgorithm(ChecksumCalculator::AlgorithmType type)
{
    switch (type) {
    case ChecksumCalculator::AlgorithmType::MD5:
        return QCryptographicHash::Md5;
    case ChecksumCalculator::AlgorithmType::SHA1:
        return QCryptographicHash::Sha1;
    case ChecksumCalculator::AlgorithmType::SHA256:
        return QCryptographicHash::Sha256;
    case ChecksumCalculator::AlgorithmType::SHA3_256:
        return QCryptographicHash::Sha3_256;
    case ChecksumCalculator::AlgorithmType::Adler32:
    case ChecksumCalculator::AlgorithmType::Undefined:
        break;
    }
    qCWarning(lcChecksumCalculator) << "Invalid algorithm type" << static_cast<int>(type);
    return -1;
}

ChecksumCalculator::AlgorithmType ChecksumCalculator::algorithmTypeFromName(const QByteArray &checksumType)
{
    // The match is exact apart from letter case: "sha3-256" is known, while "SHA-256" with a
    // hyphen gives Undefined.
    const QByteArray upper = checksumType.toUpper();
    if (upper == "MD5")
        return AlgorithmType::MD5;
    if (upper == "SHA1")
        return AlgorithmType::SHA1;
    if (upper == "SHA256")
        return AlgorithmType::SHA256;
    if (upper == "SHA3-256")
        return AlgorithmType::SHA3_256;
    if (upper == "ADLER32")
        return AlgorithmType::Adler32;
    return AlgorithmType::Undefined;
}

// The SHA family goes through OpenSSL, which uses the processor's SHA
// instructions where it has them (about twice the speed of QCryptographicHash
// for SHA1 here); MD5 stays with Qt, which is as fast.
struct ChecksumCalculator::Digest
{
    // After initChecksumAlgorithm() one of the two engines is set, and evp is asked first. The
    // context is owned here and freed by the destructor.
    EVP_MD_CTX *evp = nullptr;
    std::unique_ptr<QCryptographicHash> qt;

    ~Digest()
    {
        if (evp)
            EVP_MD_CTX_free(evp);
    }
};

namespace {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
// The digest's implementation looked up once per process: initialising a
// context with the built-in descriptor looks it up again every time, a
// noticeable part of a small download's cost.
const EVP_MD *fetchedDigest(const char *name, const EVP_MD *builtIn)
{
    // The fetched object is never freed: the callers keep it in function statics for the life of
    // the process. If the fetch fails, the built-in descriptor still works.
    const EVP_MD *fetched = EVP_MD_fetch(nullptr, name, nullptr);
    return fetched ? fetched : builtIn;
}
#endif

const EVP_MD *openSslDigest(ChecksumCalculator::AlgorithmType type)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    switch (type) {
    case ChecksumCalculator::AlgorithmType::SHA1: {
        static const EVP_MD *const md = fetchedDigest("SHA1", EVP_sha1());
        return md;
    }
    case ChecksumCalculator::AlgorithmType::SHA256: {
        static const EVP_MD *const md = fetchedDigest("SHA2-256", EVP_sha256());
        return md;
    }
    case ChecksumCalculator::AlgorithmType::SHA3_256: {
        static const EVP_MD *const md = fetchedDigest("SHA3-256", EVP_sha3_256());
        return md;
    }
    default:
        // MD5 ends up here; the null sends initChecksumAlgorithm() to the Qt hash.
        return nullptr;
    }
#else
    switch (type) {
    case ChecksumCalculator::AlgorithmType::SHA1:
        return EVP_sha1();
    case ChecksumCalculator::AlgorithmType::SHA256:
        return EVP_sha256();
    case ChecksumCalculator::AlgorithmType::SHA3_256:
        return EVP_sha3_256();
    default:
        return nullptr;
    }
#endif
}
}

ChecksumCalculator::ChecksumCalculator(const QString &filePath, const QByteArray &checksumType)
    : _device(new QFile(filePath))
    , _algorithmType(algorithmTypeFromName(checksumType))
{
    initChecksumAlgorithm();
}

ChecksumCalculator::ChecksumCalculator(const QByteArray &checksumType)
    : _algorithmType(algorithmTypeFromName(checksumType))
{
    initChecksumAlgorithm();
}

ChecksumCalculator::~ChecksumCalculator()
{
    {
        QMutexLocker locker(&_deviceMutex);
        if (_device && _device->isOpen())
            _device->close();
    }
    _digest.reset();
    _device.reset();
}

void ChecksumCalculator::initChecksumAlgorithm()
{
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to init Checksum Algorithm";
        return;
    }
    if (_algorithmType == AlgorithmType::Adler32) {
        // With Z_NULL, zlib returns its start value 1, not 0, so a calculator that gets no bytes
        // yields "1".
        _adlerHash = adler32(0L, Z_NULL, 0);
    } else {
        _digest = std::make_unique<Digest>();
        if (const EVP_MD *md = openSslDigest(_algorithmType)) {
            _digest->evp = EVP_MD_CTX_new();
            if (_digest->evp && EVP_DigestInit_ex(_digest->evp, md, nullptr) != 1) {
                // A context that failed to initialise must not stay set, or addData() would pick
                // it; clearing it leads into the Qt fallback below.
                EVP_MD_CTX_free(_digest->evp);
                _digest->evp = nullptr;
            }
        }
        if (!_digest->evp) {
            // The cast relies on Undefined and Adler32 having been handled above, as the mapping
            // returns -1 for them.
            _digest->qt = std::make_unique<QCryptographicHash>(
                static_cast<QCryptographicHash::Algorithm>(algorithmTypeToQCryptoHashAlgorithm(_algorithmType)));
        }
    }
    _isInitialized = true;
}

bool ChecksumCalculator::addData(const char *data, qint64 size)
{
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to add a chunk!";
        return false;
    }
    if (size <= 0)
        return true;
    if (_algorithmType == AlgorithmType::Adler32) {
        // adler32 takes at most 4 GiB at once.
        while (size > 0) {
            // zlib's length is a 32-bit uInt, so larger sizes are cut into steps of 1 GiB: 2.5 GiB
            // goes in as 1, 1 and 0.5. The running value carries over, so the cuts do not change
            // the result.
            const uInt piece = static_cast<uInt>(std::min<qint64>(size, 1 << 30));
            _adlerHash = adler32(_adlerHash, reinterpret_cast<const Bytef *>(data), piece);
            data += piece;
            size -= piece;
        }
        return true;
    }
    if (!_digest)
        return false;
    if (_digest->evp)
        return EVP_DigestUpdate(_digest->evp, data, static_cast<size_t>(size)) == 1;
    _digest->qt->addData(QByteArrayView(data, size));
    return true;
}

QByteArray ChecksumCalculator::result()
{
    if (!_isInitialized)
        return QByteArray();
    // No zero padding: the single byte "a" has the sum 0x00620062 and gives "620062".
    if (_algorithmType == AlgorithmType::Adler32)
        return QByteArray::number(_adlerHash, 16);
    if (!_digest)
        return QByteArray();
    if (_digest->evp) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finalising sets length to the digest's real size, for example 20 bytes for SHA1, which
        // become 40 hex digits.
        if (EVP_DigestFinal_ex(_digest->evp, out, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(out), length).toHex();
    }
    return _digest->qt->result().toHex();
}

// Meant for one call per object, since the digest is finalised at the end and not set up again. An
// empty file leaves the loop at once and gets the checksum of zero bytes.
QByteArray ChecksumCalculator::calculate()
{
    QByteArray result;
    if (!_isInitialized || !_device)
        return result;
    {
        QMutexLocker locker(&_deviceMutex);
        if (_device->isOpen()) {
            qCWarning(lcChecksumCalculator) << "Device already open. Ignoring.";
        } else if (!_device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            if (auto *file = qobject_cast<QFile *>(_device.get())) {
                qCWarning(lcChecksumCalculator) << "Could not open file" << file->fileName() << "for reading to compute a checksum"
                                                << file->errorString();
            } else {
                qCWarning(lcChecksumCalculator) << "Could not open device" << _device.get() << "for reading to compute a checksum"
                                                << _device->errorString();
            }
            return result;
        }
    }
    bool failed = false;
    QByteArray buffer;
    for (;;) {
        // The lock is taken anew for each block, so isOpen() has to be asked again each round.
        // Leaving the loop releases it, which the lock after the loop needs because the mutex is
        // not recursive.
        QMutexLocker locker(&_deviceMutex);
        if (!_device->isOpen() || _device->atEnd())
            break;
        const qint64 available = _device->bytesAvailable();
        if (available <= 0)
            break;
        const qint64 toRead = std::min(available, bufSize);
        // Grows but never shrinks; a shorter last block uses just the front of the buffer.
        if (buffer.size() < toRead)
            buffer.resize(toRead);
        const qint64 sizeRead = _device->read(buffer.data(), toRead);
        if (sizeRead < 0 || (sizeRead > 0 && !addData(buffer.constData(), sizeRead))) {
            // A checksum of part of the file would be a wrong one.
            qCWarning(lcChecksumCalculator) << "Reading to compute a checksum failed:" << _device->errorString();
            failed = true;
            break;
        }
        // A read without progress ends the loop, which could otherwise spin.
        if (sizeRead == 0)
            break;
    }
    QMutexLocker locker(&_deviceMutex);
    if (_device->isOpen()) {
        if (failed) {
            _device->close();
            return result;
        }
        // The local variable hides the method of the same name, hence this->.
        result = this->result();
        _device->close();
    }
    return result;
}

// ---- ChecksumStream ----

namespace {
// What may wait for the worker before add() waits for it.
constexpr qint64 maxQueuedBytes = 8 * 1024 * 1024;
}

// The mutex guards queue, queuedBytes and closing. One condition variable serves both directions:
// the worker waits on it for pieces, add() for room.
struct ChecksumStream::Worker
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    bool closing = false;
    std::thread thread;
};

ChecksumStream::ChecksumStream(const QList<QByteArray> &checksumTypes, bool threaded)
{
    for (const QByteArray &type : checksumTypes) {
        if (type.isEmpty() || _types.contains(type)
            || ChecksumCalculator::algorithmTypeFromName(type) == ChecksumCalculator::AlgorithmType::Undefined)
            continue;
        // Types and calculators grow together, so an index into one fits the other and later
        // _results too. Duplicates are compared exactly: "SHA1" and "sha1" both stay.
        _types.append(type);
        _calculators.push_back(std::make_unique<ChecksumCalculator>(type));
    }
    if (threaded && !_calculators.empty()) {
        _worker = std::make_unique<Worker>();
        Worker *w = _worker.get();
        // Started last, because the worker walks _calculators without a lock; the list must not
        // change while it runs.
        w->thread = std::thread([this, w] {
            for (;;) {
                QByteArray piece;
                {
                    std::unique_lock<std::mutex> lock(w->mutex);
                    w->changed.wait(lock, [w] { return w->closing || !w->queue.empty(); });
                    // An empty queue here means closing was set. While pieces remain the worker
                    // goes on, so closing loses none of them.
                    if (w->queue.empty())
                        return;
                    piece = std::move(w->queue.front());
                    w->queue.pop_front();
                }
                // Hashing happens outside the lock, so add() can queue more meanwhile.
                for (const auto &calculator : _calculators)
                    calculator->addData(piece.constData(), piece.size());
                {
                    std::lock_guard<std::mutex> lock(w->mutex);
                    // Subtracted after hashing, so the piece in work still counts towards the
                    // limit.
                    w->queuedBytes -= piece.size();
                }
                w->changed.notify_all();
            }
        });
    }
}

ChecksumStream::~ChecksumStream()
{
    finish();
}

bool ChecksumStream::computes(const QByteArray &checksumType) const
{
    // Compares the spelling given to the constructor: "sha1" is not found if "SHA1" was asked for.
    return _types.contains(checksumType);
}

void ChecksumStream::add(const QByteArray &piece)
{
    if (_finished || piece.isEmpty() || _calculators.empty())
        return;
    if (!_worker) {
        for (const auto &calculator : _calculators)
            calculator->addData(piece.constData(), piece.size());
        return;
    }
    {
        std::unique_lock<std::mutex> lock(_worker->mutex);
        // The test looks at what is already waiting, not at the new piece, so the total can pass
        // the limit by up to one piece. A piece of 20 MiB therefore goes in once less than 8 MiB
        // waits, instead of blocking forever.
        _worker->changed.wait(lock, [this] { return _worker->queuedBytes < maxQueuedBytes; });
        _worker->queue.push_back(piece);
        _worker->queuedBytes += piece.size();
    }
    _worker->changed.notify_all();
}

// Runs its work once, from result() or the destructor, whichever comes first. _finished has no
// lock, so add(), result() and destruction belong on one thread.
void ChecksumStream::finish()
{
    if (_finished)
        return;
    _finished = true;
    if (_worker) {
        {
            std::lock_guard<std::mutex> lock(_worker->mutex);
            _worker->closing = true;
        }
        _worker->changed.notify_all();
        // After the join the worker no longer touches the calculators, so this thread can read
        // them. Destroying a thread that is still joinable would end the process.
        _worker->thread.join();
        _worker.reset();
    }
    for (const auto &calculator : _calculators)
        _results.append(calculator->result());
}

QByteArray ChecksumStream::result(const QByteArray &checksumType)
{
    // Later calls find the stream finished and return the stored text, so several types can be
    // asked for in turn.
    finish();
    const qsizetype i = _types.indexOf(checksumType);
    return i < 0 ? QByteArray() : _results.value(i);
}

}
