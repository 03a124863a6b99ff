#pragma once
// Computes one file's checksum chunk by chunk, or the checksum of bytes
// handed over piece by piece while they pass (an upload's reads, a
// download's writes).

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <memory>
#include <vector>

namespace FRW {

LODIX_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcChecksumCalculator)

class LODIX_EXPORT ChecksumCalculator
{
public:
    enum class AlgorithmType {
        Undefined = -1,
        MD5 = 0,
        SHA1 = 1,
        SHA256 = 2,
        SHA3_256 = 3,
        Adler32 = 4,
    };

    ChecksumCalculator(const QString &filePath, const QByteArray &checksumType);
    // A calculator without a file: fed with addData(), read with result().
    explicit ChecksumCalculator(const QByteArray &checksumType);
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    // The checksum text of the whole file, or a null byte array.
    QByteArray calculate();

    // Whether the type names a known algorithm.
    bool isValid() const { return _isInitialized; }
    // The next bytes of the content, in order.
    bool addData(const char *data, qint64 size);
    // The checksum text of all bytes added (the same text calculate() gives
    // for a file of these bytes); a null byte array for an unknown type.
    // Ends the calculation: add nothing after it.
    QByteArray result();

    // The algorithm of a type name ("MD5", "SHA1", "SHA256", "SHA3-256",
    // "Adler32"). Servers also write the names in other letter cases
    // ("ADLER32", "sha1"); they name the same algorithms.
    static AlgorithmType algorithmTypeFromName(const QByteArray &checksumType);

private:
    struct Digest;
    void initChecksumAlgorithm();

    std::unique_ptr<QIODevice> _device;
    std::unique_ptr<Digest> _digest;
    unsigned int _adlerHash = 0;
    bool _isInitialized = false;
    AlgorithmType _algorithmType = AlgorithmType::Undefined;
    QMutex _deviceMutex;
};

// The checksums of a stream of bytes, of one or more types, computed while
// the bytes pass: the owner hands over the pieces in order (shared, not
// copied) and collects the checksums at the end. Threaded, the hashing runs
// on a worker thread of its own beside the owner's work; at most a few MiB
// wait for it before add() waits in turn.
class LODIX_EXPORT ChecksumStream
{
public:
    // Types that name no known algorithm are left out.
    ChecksumStream(const QList<QByteArray> &checksumTypes, bool threaded);
    ~ChecksumStream();
    ChecksumStream(const ChecksumStream &) = delete;
    ChecksumStream &operator=(const ChecksumStream &) = delete;

    bool computes(const QByteArray &checksumType) const;
    void add(const QByteArray &piece);
    // Waits for every piece handed over. The checksum text of all pieces for
    // the type, or a null byte array when it was not computed. Ends the
    // stream: add nothing after it.
    QByteArray result(const QByteArray &checksumType);

private:
    struct Worker;
    void finish();

    QList<QByteArray> _types;
    std::vector<std::unique_ptr<ChecksumCalculator>> _calculators;
    std::unique_ptr<Worker> _worker;
    QList<QByteArray> _results;
    bool _finished = false;
};

// The Qt hash of a digest type; -1 (with a warning) for Adler32 and Undefined.
LODIX_EXPORT int algorithmTypeToQCryptoHashAlgorithm(ChecksumCalculator::AlgorithmType type);

}
