#include "common/checksumcalculator.h"

#include <QtCore/QFile>

#include <zlib.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcChecksumCalculator, "brimvale.common.checksumcalculator", QtInfoMsg)

namespace {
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

ChecksumCalculator::ChecksumCalculator(const QString &filePath, const QByteArray &checksumType)
    : _device(new QFile(filePath))
    , _algorithmType(algorithmTypeFromName(checksumType))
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
    _cryptographicHash.reset();
    _device.reset();
}

void ChecksumCalculator::initChecksumAlgorithm()
{
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to init Checksum Algorithm";
        return;
    }
    if (_algorithmType == AlgorithmType::Adler32) {
        _adlerHash = adler32(0L, Z_NULL, 0);
    } else {
        _cryptographicHash = std::make_unique<QCryptographicHash>(
            static_cast<QCryptographicHash::Algorithm>(algorithmTypeToQCryptoHashAlgorithm(_algorithmType)));
    }
    _isInitialized = true;
}

bool ChecksumCalculator::addChunk(const QByteArray &chunk, qint64 size)
{
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to add a chunk!";
        return false;
    }
    if (_algorithmType == AlgorithmType::Adler32) {
        _adlerHash = adler32(_adlerHash, reinterpret_cast<const Bytef *>(chunk.constData()), static_cast<uInt>(size));
        return true;
    }
    if (!_cryptographicHash)
        return false;
    _cryptographicHash->addData(QByteArrayView(chunk.constData(), size));
    return true;
}

QByteArray ChecksumCalculator::calculate()
{
    QByteArray result;
    if (!_isInitialized)
        return result;
    {
        QMutexLocker locker(&_deviceMutex);
        if (_device->isOpen()) {
            qCWarning(lcChecksumCalculator) << "Device already open. Ignoring.";
        } else if (!_device->open(QIODevice::ReadOnly)) {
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
    for (;;) {
        QMutexLocker locker(&_deviceMutex);
        if (!_device->isOpen() || _device->atEnd())
            break;
        const qint64 available = _device->bytesAvailable();
        if (available <= 0)
            break;
        const qint64 toRead = std::min(available, bufSize);
        QByteArray buffer(toRead, Qt::Uninitialized);
        const qint64 sizeRead = _device->read(buffer.data(), toRead);
        if (sizeRead < 0 || (sizeRead > 0 && !addChunk(buffer, sizeRead))) {
            // A checksum of part of the file would be a wrong one.
            qCWarning(lcChecksumCalculator) << "Reading to compute a checksum failed:" << _device->errorString();
            failed = true;
            break;
        }
        if (sizeRead == 0)
            break;
    }
    QMutexLocker locker(&_deviceMutex);
    if (_device->isOpen()) {
        if (failed) {
            _device->close();
            return result;
        }
        if (_algorithmType == AlgorithmType::Adler32)
            result = QByteArray::number(_adlerHash, 16);
        else if (_cryptographicHash)
            result = _cryptographicHash->result().toHex();
        _device->close();
    }
    return result;
}

}
