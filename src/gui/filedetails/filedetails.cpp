/*
 * Collects what the details window shows about one local path and tells QML when it changes.
 * setLocalPath drives it: it reads the file system, then the sync journal for the lock, then the
 * account for sharing, and finally builds a new tag model. Afterwards the file watcher refreshes
 * the file facts, while a repeating timer recomputes the lock text for as long as the stored lock
 * state says locked. The text builders are static and take all they need as arguments.
 */
#include "gui/filedetails/filedetails.h"

#include "common/syncjournaldb.h"
#include "common/vfs.h"
#include "libsync/account/capabilities.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>

#include <limits>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileDetails, "brimvale.gui.filedetails", QtInfoMsg)

namespace {
    constexpr qint64 minuteSecs = 60;
    constexpr qint64 hourSecs = 3600;
    constexpr qint64 daySecs = 86400;
    constexpr qint64 monthSecs = 30 * daySecs; // a month counts 30 days
    constexpr qint64 yearSecs = 12 * monthSecs; // a year counts 360 days
}

FileDetails::FileDetails(QObject *parent)
    : QObject(parent)
{
    _lockRefreshTimer.setInterval(lockRefreshIntervalMs);
    _lockRefreshTimer.setSingleShot(false);
    // Only the connection is made here; updateLockExpireString starts and stops the timer.
    connect(&_lockRefreshTimer, &QTimer::timeout, this, &FileDetails::updateLockExpireString);
}

FileDetails::~FileDetails() = default;

QString FileDetails::sizeString() const
{
    // IEC units count in steps of 1024, so 1536 bytes read as 1.50 KiB, with the decimal sign of
    // the locale.
    return _locale.formattedDataSize(_fileInfo.size(), 2, QLocale::DataSizeIecFormat);
}

QString FileDetails::ageText(qint64 secs)
{
    struct Text
    {
        const char *source;
        const char *comment;
    };
    struct Step
    {
        qint64 below; // the first age this step no longer covers
        qint64 unit;
        Text text;
    };
    // The steps must stay in ascending order, since the first one whose limit lies above the age
    // wins. The macros only mark the texts for translation and expand to the source and comment
    // pair that fills Text; tr looks them up later, so their context has to remain this class's
    // name.
    static const Step steps[] = {
        {minuteSecs, 1, QT_TRANSLATE_N_NOOP3("FRW::FileDetails", "%1 second(s) ago", "seconds elapsed since file last modified")},
        {hourSecs, minuteSecs, QT_TRANSLATE_N_NOOP3("FRW::FileDetails", "%1 minute(s) ago", "minutes elapsed since file last modified")},
        {daySecs, hourSecs, QT_TRANSLATE_N_NOOP3("FRW::FileDetails", "%1 hour(s) ago", "hours elapsed since file last modified")},
        {monthSecs, daySecs, QT_TRANSLATE_N_NOOP3("FRW::FileDetails", "%1 day(s) ago", "days elapsed since file last modified")},
        {yearSecs, monthSecs, QT_TRANSLATE_N_NOOP3("FRW::FileDetails", "%1 month(s) ago", "months elapsed since file last modified")},
        {std::numeric_limits<qint64>::max(), yearSecs,
            QT_TRANSLATE_N_NOOP3("FRW::FileDetails", "%1 year(s) ago", "years elapsed since file last modified")},
    };
    // A modification time ahead of the clock (a skewed peer) reads as "now".
    const qint64 age = std::max<qint64>(secs, 0);
    for (const Step &step : steps) {
        if (age < step.below) {
            // The division drops the remainder: 59 gives 59 seconds, 60 gives 1 minute, 7199 gives
            // 1 hour and 7200 gives 2 hours.
            const int count = int(age / step.unit);
            return tr(step.text.source, step.text.comment, count).arg(count);
        }
    }
    return QString();
}

QString FileDetails::lastChangedString() const
{
    // Computed on each read, so a QML binding shows a newer age only after the next fileChanged.
    return ageText(_fileInfo.lastModified().secsTo(QDateTime::currentDateTime()));
}

QString FileDetails::lockText(const QString &ownerDisplayName, qint64 remainingSecs)
{
    // Whole minutes, rounded down: 119 seconds left give 1, while 59 seconds or an expired lock
    // give 0. The number goes to tr to pick the plural form and again to arg for the text. Both
    // placeholders are filled by one arg call, so a "%2" inside an owner's name is not replaced.
    const int minutes = remainingSecs < 1 ? 0 : int(remainingSecs / minuteSecs);
    //: remaining time before lock expires
    return tr("Locked by %1 - Expires in %2 minute(s)", nullptr, minutes).arg(ownerDisplayName, QString::number(minutes));
}

QString FileDetails::tagPath(const SyncFolderRef &folder, const SyncJournalFileRecord &record)
{
    QString path = folder.remotePathTrailingSlash() + QString::fromUtf8(record._path);
    // A virtual file in suffix mode carries an extra ending in its local name. With the suffix
    // ".virtual", "/Docs/a.txt.virtual" becomes "/Docs/a.txt"; a path without that ending is left
    // alone.
    if (record.isVirtualFile() && folder.vfs && folder.vfs->mode() == Vfs::WithSuffix) {
        const QString suffix = folder.vfs->fileSuffix();
        if (!suffix.isEmpty() && path.endsWith(suffix)) {
            path.chop(suffix.size());
        }
    }
    return path;
}

void FileDetails::setLocalPath(const QString &localPath)
{
    // An empty path is ignored, and the details of the previous file stay.
    if (localPath.isEmpty()) {
        return;
    }
    // The previous file must leave the watcher, or its changes would go on refreshing the details
    // of the new one.
    if (!_localPath.isEmpty()) {
        _fileWatcher.removePath(_localPath);
        disconnect(&_fileWatcher, &QFileSystemWatcher::fileChanged, this, &FileDetails::refreshFileDetails);
    }
    _localPath = localPath;
    // Set before the signal, so that a handler reading the name or size already gets the new file.
    _fileInfo = QFileInfo(localPath);
    emit localPathChanged();
    _fileWatcher.addPath(_localPath);
    connect(&_fileWatcher, &QFileSystemWatcher::fileChanged, this, &FileDetails::refreshFileDetails, Qt::UniqueConnection);

    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    const auto folder = lookup ? SyncFolders::folderForPath(lookup->folders(), _localPath) : std::nullopt;
    if (!folder) {
        qCWarning(lcFileDetails) << "No folder found for path:" << _localPath << "will not load file details.";
        return;
    }
    const QString relativePath = SyncFolders::relativeLocalPath(*folder, _localPath);
    _fileRecord = SyncJournalFileRecord();
    if (!folder->journal || !folder->journal->getFileRecord(relativePath, &_fileRecord)) {
        qCWarning(lcFileDetails) << "Invalid file record for path:" << _localPath << "will not load file details.";
        // Drops whatever the failed read may have left behind. The method goes on from here, so
        // the lock text is recomputed from an empty record.
        _fileRecord = SyncJournalFileRecord();
    }
    // The timer works on this copy and does not read the journal again; a lock changed later shows
    // up only when setLocalPath runs again, which it does even for the same path.
    _lockState = _fileRecord._lockstate;
    updateLockExpireString();

    if (!folder->accountState) {
        qCWarning(lcFileDetails) << "No account state found for path:" << _localPath << "will not correctly load file details.";
        return;
    }
    const AccountPtr account = folder->accountState->account();
    if (!account) {
        qCWarning(lcFileDetails) << "No account found for path:" << _localPath << "will not correctly load file details.";
        return;
    }
    // Has to precede fileChanged, which is also the notify signal of sharingAvailable.
    _sharingAvailable = account->capabilities().shareAPI();
    updateFileTagModel(*folder, account);
    emit fileChanged();
    emit isFolderChanged();
}

void FileDetails::refreshFileDetails()
{
    // QFileInfo caches what it has read; without the refresh the signals would announce the old
    // size and time.
    _fileInfo.refresh();
    emit fileChanged();
    emit isFolderChanged();
}

void FileDetails::updateLockExpireString()
{
    if (_lockState._locked) {
        // Each timeout comes back through here, and calling start on a running timer would begin
        // its interval anew.
        if (!_lockRefreshTimer.isActive()) {
            _lockRefreshTimer.start();
        }
        // Start and duration are added as seconds since the epoch: a lock taken at 1000 with a
        // timeout of 1800 ends at 2800, so at 2500 the text says 5 minutes.
        const qint64 expiry = _lockState._lockTime + _lockState._lockTimeout;
        const qint64 remaining = QDateTime::currentDateTimeUtc().secsTo(QDateTime::fromSecsSinceEpoch(expiry, Qt::UTC));
        _lockExpireString = lockText(_lockState._lockOwnerDisplayName, remaining);
    } else {
        _lockRefreshTimer.stop();
        _lockExpireString.clear();
    }
    emit lockExpireStringChanged();
}

void FileDetails::updateFileTagModel(const SyncFolderRef &folder, const AccountPtr &account)
{
    // The model gets no QObject parent, which leaves the unique_ptr as its sole owner. Its
    // constructor already sends the tag request.
    _fileTagModel = std::make_unique<FileTagModel>(tagPath(folder, _fileRecord), account);
    emit fileTagModelChanged();
}

}
