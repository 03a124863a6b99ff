#pragma once
// Checksum headers ("SHA1:0a4d..."), computing checksums of files on the
// global thread pool or synchronously, and validating downloads.

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QFutureWatcher>
#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>

namespace FRW {

LODIX_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcChecksums)

class ChecksumCalculator;

// "type:checksum"; empty when either part is empty.
LODIX_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);
// Splits at the first colon. An empty header clears both and succeeds; a
// header without a colon fails and leaves both untouched.
LODIX_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);
LODIX_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);
// The header of the strongest type in the server's space-separated list.
LODIX_EXPORT QByteArray findBestChecksum(const QByteArray &checksums);
LODIX_EXPORT bool uploadChecksumEnabled();
// Lowercase hex SHA-256; empty for empty input.
LODIX_EXPORT QByteArray calcSha256(const QByteArray &data);

class LODIX_EXPORT ComputeChecksum : public QObject
{
    Q_OBJECT
public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void setChecksumType(const QByteArray &type);
    QByteArray checksumType() const;

    // Computes on the global thread pool; the result arrives through done().
    void start(const QString &filePath);

    // On the calling thread; a null byte array on failure.
    static QByteArray computeNow(const QString &filePath, const QByteArray &checksumType);
    static QByteArray computeNowOnFile(const QString &filePath, const QByteArray &checksumType);

signals:
    // Both empty on failure.
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private slots:
    void slotCalculationDone();

private:
    QByteArray _checksumType;
    QFutureWatcher<QByteArray> _watcher;
    std::shared_ptr<ChecksumCalculator> _checksumCalculator;
};

class LODIX_EXPORT ValidateChecksumHeader : public QObject
{
    Q_OBJECT
public:
    enum FailureReason {
        Success = 0,
        ChecksumHeaderMalformed = 1,
        ChecksumTypeUnknown = 2,
        ChecksumMismatch = 3,
        // The file could not be read; the checksum type itself was fine.
        ChecksumFileUnreadable = 4,
    };
    Q_ENUM(FailureReason)

    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    // Emits validated or validationFailed exactly once.
    void start(const QString &filePath, const QByteArray &checksumHeader);
    // As start(), with the content's checksum of the header's type already
    // computed (while the content was written); emits at once.
    void startWithChecksum(const QByteArray &checksumHeader, const QByteArray &computedChecksum);

    QByteArray calculatedChecksumType() const;
    QByteArray calculatedChecksum() const;

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg, const QByteArray &calculatedChecksumType, const QByteArray &calculatedChecksum,
                          FRW::ValidateChecksumHeader::FailureReason reason);

private slots:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    ComputeChecksum *prepareStart(const QByteArray &checksumHeader);

    QByteArray _expectedChecksumType;
    QByteArray _expectedChecksum;
    QByteArray _calculatedChecksumType;
    QByteArray _calculatedChecksum;
};

class LODIX_EXPORT LodixChecksumHook : public QObject
{
    Q_OBJECT
public:
    // The header of the local file for the type of the given header, or a
    // null byte array. The context is not used.
    static QByteArray hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *thisObj);
};

}
