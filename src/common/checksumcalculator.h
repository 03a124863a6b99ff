#pragma once
// Computes one file's checksum chunk by chunk.

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QIODevice>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <memory>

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
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    // The checksum text of the whole file, or a null byte array.
    QByteArray calculate();

    // The algorithm of a type name ("MD5", "SHA1", "SHA256", "SHA3-256",
    // "Adler32"). Servers also write the names in other letter cases
    // ("ADLER32", "sha1"); they name the same algorithms.
    static AlgorithmType algorithmTypeFromName(const QByteArray &checksumType);

private:
    void initChecksumAlgorithm();
    bool addChunk(const QByteArray &chunk, qint64 size);

    std::unique_ptr<QIODevice> _device;
    std::unique_ptr<QCryptographicHash> _cryptographicHash;
    unsigned int _adlerHash = 0;
    bool _isInitialized = false;
    AlgorithmType _algorithmType = AlgorithmType::Undefined;
    QMutex _deviceMutex;
};

// The Qt hash of a digest type; -1 (with a warning) for Adler32 and Undefined.
LODIX_EXPORT int algorithmTypeToQCryptoHashAlgorithm(ChecksumCalculator::AlgorithmType type);

}
