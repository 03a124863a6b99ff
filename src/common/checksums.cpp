/*
 * Turns "type:checksum" headers into file verdicts. ValidateChecksumHeader splits the header,
 * keeps the expected halves and hands the type to a ComputeChecksum, which hashes the file on a
 * pool thread and reports back through done(). That lands in slotChecksumCalculated(), where
 * expected and calculated values are compared and a validated or validationFailed signal goes out;
 * startWithChecksum() enters the same slot directly with a checksum it is given. A null checksum
 * means failure throughout, while the sync hook answers with a header computed on the calling
 * thread.
 */
#include "common/checksums.h"
#include "common/checksumcalculator.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QThreadPool>

#include <algorithm>

namespace FRW {

// Info is the default threshold, so the debug line in ComputeChecksum::start() stays hidden until
// the category is enabled, while the hook's info line shows.
Q_LOGGING_CATEGORY(lcChecksums, "brimvale.sync.checksums", QtInfoMsg)

namespace {
bool environmentFlag(const char *name)
{
    // Unset and set-but-empty both count as off; any other value turns the flag on, even "0".
    return !qEnvironmentVariableIsEmpty(name);
}
}

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    // Without this check an empty type would give ":abc", which parseChecksumHeader() accepts as a
    // header with an empty type.
    if (checksumType.isEmpty() || checksum.isEmpty())
        return QByteArray();
    return checksumType + ':' + checksum;
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    if (header.isEmpty()) {
        type->clear();
        checksum->clear();
        return true;
    }
    // Only the colon is required: "SHA1:" succeeds with an empty checksum and ":abc" with an empty
    // type, so callers can't take success to mean that both parts are filled.
    const auto idx = header.indexOf(':');
    if (idx < 0)
        return false;
    *type = header.left(idx);
    *checksum = header.mid(idx + 1);
    return true;
}

QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const auto idx = header.indexOf(':');
    if (idx < 0)
        return QByteArray();
    return header.left(idx);
}

namespace {
    // The first position of an ASCII prefix in ASCII text, letters of either case.
    char asciiLower(char c)
    {
        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    // Returns -1 when the prefix is absent. The prefix must not be empty, as its first byte is
    // read up front.
    qsizetype indexOfAsciiIgnoringCase(const QByteArray &text, const char *prefix)
    {
        const qsizetype length = qsizetype(qstrlen(prefix));
        const char first = asciiLower(prefix[0]);
        // The bound keeps the whole prefix inside the text, and text shorter than the prefix never
        // enters the loop. Comparing the first letter spares a qstrnicmp() call at most positions.
        for (qsizetype at = 0; at + length <= text.size(); ++at) {
            if (asciiLower(text.at(at)) == first && qstrnicmp(text.constData() + at, prefix, size_t(length)) == 0)
                return at;
        }
        return -1;
    }
}

QByteArray findBestChecksum(const QByteArray &checksums)
{
    if (checksums.isEmpty())
        return QByteArray();
    // Plain ASCII (every server's answer): the bytes are searched as they
    // are, without a conversion to UTF-16 for each header and listing entry.
    if (std::all_of(checksums.cbegin(), checksums.cend(), [](char c) { return uchar(c) < 0x80; })) {
        // The order of this list is the ranking, not the order in the input: "MD5:aa SHA1:bb"
        // yields "SHA1:bb". The fallback list below must stay in the same order, or the answer
        // would depend on whether the input is ASCII.
        for (const char *prefix : {"SHA3-256:", "SHA256:", "SHA1:", "MD5:", "ADLER32:"}) {
            const qsizetype i = indexOfAsciiIgnoringCase(checksums, prefix);
            if (i < 0)
                continue;
            // The entry ends at the next space, else at the next '<', else at the end of the text
            // (length -1). In "MD5:aa SHA1:bb ADLER32:cc" the match is at 7 and the space at 14,
            // so mid(7, 7) gives "SHA1:bb".
            qsizetype end = checksums.indexOf(' ', i);
            if (end < 0)
                end = checksums.indexOf('<', i);
            QByteArray best = checksums.mid(i, end < 0 ? -1 : end - i);
            best.squeeze();
            return best;
        }
    }
    // Reached with non-ASCII input, or with ASCII that holds no known prefix, which then ends in
    // the warning below. Positions found here count UTF-16 units, so the result must be cut from
    // str and not from the original bytes.
    const QString str = QString::fromUtf8(checksums);
    qsizetype i = -1;
    for (const char *prefix : {"SHA3-256:", "SHA256:", "SHA1:", "MD5:", "ADLER32:"}) {
        i = str.indexOf(QLatin1String(prefix), 0, Qt::CaseInsensitive);
        if (i >= 0)
            break;
    }
    if (i < 0) {
        qCWarning(lcChecksums) << "Failed to parse" << checksums;
        return QByteArray();
    }
    qsizetype end = str.indexOf(QLatin1Char(' '), i);
    if (end < 0)
        end = str.indexOf(QLatin1Char('<'), i);
    QByteArray best = str.mid(i, end < 0 ? -1 : end - i).toUtf8();
    // Held by every item of a run: not at the worst-case size of the conversion.
    best.squeeze();
    return best;
}

bool uploadChecksumEnabled()
{
    // Read once, on the first call; later changes to the environment have no effect in this
    // process.
    static const bool enabled = !environmentFlag("FERROW_DISABLE_CHECKSUM_UPLOAD");
    return enabled;
}

QByteArray calcSha256(const QByteArray &data)
{
    if (data.isEmpty())
        return QByteArray();
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{
}

// Blocks the destroying thread until the watched calculation has finished, which can take as long
// as hashing the file.
ComputeChecksum::~ComputeChecksum()
{
    // The task must not outlive the calculator it reads.
    _watcher.waitForFinished();
    _checksumCalculator.reset();
}

void ComputeChecksum::setChecksumType(const QByteArray &type)
{
    _checksumType = type;
}

QByteArray ComputeChecksum::checksumType() const
{
    return _checksumType;
}

void ComputeChecksum::start(const QString &filePath)
{
    qCDebug(lcChecksums) << "Computing" << checksumType() << "checksum of" << filePath << "in a thread";
    // Connected before the future is set, so its end can't be missed; UniqueConnection keeps a
    // repeated start() from emitting done() twice. The watcher delivers finished through the event
    // loop of its thread, so that loop must be running.
    connect(&_watcher, &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone, Qt::UniqueConnection);
    _checksumCalculator = std::make_shared<ChecksumCalculator>(filePath, _checksumType);
    // The queued task doesn't keep the calculator alive. Once running, lock() holds it until
    // calculate() returns, even if another start() replaces the member meanwhile.
    std::weak_ptr<ChecksumCalculator> calculator = _checksumCalculator;
    _watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [calculator]() -> QByteArray {
        const auto current = calculator.lock();
        if (!current) {
            qCDebug(lcChecksums) << "checksumCalculator instance was destroyed before calculation started, returning empty checksum";
            return QByteArray();
        }
        return current->calculate();
    }));
}

QByteArray ComputeChecksum::computeNowOnFile(const QString &filePath, const QByteArray &checksumType)
{
    return computeNow(filePath, checksumType);
}

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &checksumType)
{
    static const bool disabled = environmentFlag("FERROW_DISABLE_CHECKSUM_COMPUTATIONS");
    if (disabled) {
        qCWarning(lcChecksums) << "Checksum computation disabled by environment variable";
        return QByteArray();
    }
    ChecksumCalculator calculator(filePath, checksumType);
    return calculator.calculate();
}

void ComputeChecksum::slotCalculationDone()
{
    // The future has already finished here, so result() doesn't wait. The test is for null, not
    // empty, since null is what marks failure.
    const QByteArray result = _watcher.future().result();
    if (result.isNull())
        emit done(QByteArray(), QByteArray());
    else
        emit done(checksumType(), result);
}

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{
}

// Returns a connected calculator that still has to be started, or null when the outcome was
// already emitted. Those signals fire before start() returns, so receivers must connect
// beforehand.
ComputeChecksum *ValidateChecksumHeader::prepareStart(const QByteArray &checksumHeader)
{
    if (checksumHeader.isEmpty()) {
        emit validated(QByteArray(), QByteArray());
        return nullptr;
    }
    if (!parseChecksumHeader(checksumHeader, &_expectedChecksumType, &_expectedChecksum)) {
        qCWarning(lcChecksums) << "Checksum header malformed:" << checksumHeader;
        // Nothing was calculated for this header, so both values are left from an earlier
        // validation, or empty on the first.
        emit validationFailed(tr("The checksum header is malformed."), _calculatedChecksumType, _calculatedChecksum,
                              ChecksumHeaderMalformed);
        return nullptr;
    }
    // Owned by the validator and freed with it, not when the calculation ends.
    auto *calculator = new ComputeChecksum(this);
    calculator->setChecksumType(_expectedChecksumType);
    connect(calculator, &ComputeChecksum::done, this, &ValidateChecksumHeader::slotChecksumCalculated);
    return calculator;
}

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader)
{
    if (auto *calculator = prepareStart(checksumHeader))
        calculator->start(filePath);
}

void ValidateChecksumHeader::startWithChecksum(const QByteArray &checksumHeader, const QByteArray &computedChecksum)
{
    if (checksumHeader.isEmpty()) {
        emit validated(QByteArray(), QByteArray());
        return;
    }
    if (!parseChecksumHeader(checksumHeader, &_expectedChecksumType, &_expectedChecksum)) {
        qCWarning(lcChecksums) << "Checksum header malformed:" << checksumHeader;
        emit validationFailed(tr("The checksum header is malformed."), _calculatedChecksumType, _calculatedChecksum,
                              ChecksumHeaderMalformed);
        return;
    }
    // A null checksum is passed on as done() reports a failure, so it ends as an unreadable file
    // or an unknown type rather than a mismatch.
    if (computedChecksum.isNull())
        slotChecksumCalculated(QByteArray(), QByteArray());
    else
        slotChecksumCalculated(_expectedChecksumType, computedChecksum);
}

QByteArray ValidateChecksumHeader::calculatedChecksumType() const
{
    return _calculatedChecksumType;
}

QByteArray ValidateChecksumHeader::calculatedChecksum() const
{
    return _calculatedChecksum;
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    // Stored before any signal goes out, so a receiver that calls the getters sees this result.
    _calculatedChecksumType = checksumType;
    _calculatedChecksum = checksum;
    if (checksumType != _expectedChecksumType) {
        // A known type that produced nothing means the file could not be read.
        if (checksumType.isEmpty()
            && ChecksumCalculator::algorithmTypeFromName(_expectedChecksumType) != ChecksumCalculator::AlgorithmType::Undefined) {
            emit validationFailed(tr("The downloaded file could not be read to compute its \"%1\" checksum.")
                                      .arg(QString::fromLatin1(_expectedChecksumType)),
                                  _calculatedChecksumType, _calculatedChecksum, ChecksumFileUnreadable);
            return;
        }
        emit validationFailed(tr("The checksum header contained an unknown checksum type \"%1\"").arg(QString::fromLatin1(_expectedChecksumType)),
                              _calculatedChecksumType, _calculatedChecksum, ChecksumTypeUnknown);
        return;
    }
    // Compared byte for byte, so hex digits that differ only in case count as a mismatch.
    if (checksum != _expectedChecksum) {
        emit validationFailed(tr("The downloaded file does not match its checksum; it was discarded and the next sync downloads it "
                                 "again from the start (\"%1\" != \"%2\").")
                                  .arg(QString::fromUtf8(_expectedChecksum), QString::fromUtf8(checksum)),
                              _calculatedChecksumType, _calculatedChecksum, ChecksumMismatch);
        return;
    }
    emit validated(checksumType, checksum);
}

QByteArray LodixChecksumHook::hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void * /*thisObj*/)
{
    const QByteArray type = parseChecksumHeaderType(otherChecksumHeader);
    // Covers an empty header, one without a colon and one that starts with a colon.
    if (type.isEmpty())
        return QByteArray();
    qCInfo(lcChecksums) << "Computing" << type << "checksum of" << path << "in the lodix hook";
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(QString::fromUtf8(path), type);
    if (checksum.isNull()) {
        qCWarning(lcChecksums) << "Failed to compute checksum" << type << "for" << path;
        return QByteArray();
    }
    return makeChecksumHeader(type, checksum);
}

}
