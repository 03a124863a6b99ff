/*
 * Plays a notification sound through a backend and tracks whether it is playing and how many loops
 * remain. The source is handed over lazily: play() passes it on only if it changed since the last
 * hand-over, as a file path when the backend needs one. Sounds embedded as resources are copied to
 * disk for that, and a map guarded by a mutex remembers the copies for all players. End reports
 * are queued to the player's thread, where they start the next loop or end the playing.
 */
#include "gui/tray/notificationsoundplayer.h"

#include "gui/tray/winsoundbackend.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtCore/QUrl>

namespace FRW {

Q_LOGGING_CATEGORY(lcSoundPlayer, "brimvale.gui.notificationsoundplayer", QtInfoMsg)

namespace {

// Resource path -> extracted file, for the whole process.
QMutex extractionMutex;
QHash<QString, QString> extractedFiles;

// The caller must hold extractionMutex.
QString recordExtracted(const QString &resourcePath, const QString &target)
{
    extractedFiles.insert(resourcePath, target);
    return target;
}

// Tries the remembered copy, then a file already in the cache folder, then writes one there, and
// last a temporary file; an empty result means that all of them failed. The lock is held
// throughout, so two players wanting the same sound do not extract it twice.
QString extractQrcToCache(const QString &resourcePath)
{
    QMutexLocker lock(&extractionMutex);
    const auto known = extractedFiles.constFind(resourcePath);
    if (known != extractedFiles.constEnd()) {
        // The copy may have been deleted since, for instance by a cache clean-up; the entry is
        // then dropped and the sound extracted again.
        if (QFileInfo::exists(*known)) {
            return *known;
        }
        extractedFiles.remove(resourcePath);
    }

    QFile resource(resourcePath);
    if (!resource.open(QIODevice::ReadOnly)) {
        qCWarning(lcSoundPlayer) << "Cannot open embedded resource" << resourcePath << ":" << resource.errorString();
        return QString();
    }
    const QByteArray bytes = resource.readAll();
    resource.close();

    // The name stands for the resource and its size, so a changed sound is written anew.
    const QByteArray key = QStringLiteral("notificationsoundplayer:%1:%2").arg(resourcePath).arg(bytes.size()).toUtf8();
    // The hash gives 40 hex digits, so the file name is valid whatever characters the resource
    // path has; the suffix is kept, as in "<digits>.wav".
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
    const QString suffix = QFileInfo(resourcePath).suffix();
    const QString extension = suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/sounds");
    const QString target = folder + QLatin1Char('/') + name + extension;

    if (QFileInfo::exists(target)) {
        return recordExtracted(resourcePath, target);
    }
    if (QDir().mkpath(folder)) {
        // QSaveFile puts the file in place only on commit, so a broken-off write leaves no partial
        // target for the existence test above to accept.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly)) {
            qCWarning(lcSoundPlayer) << "Failed to open" << target << "for writing:" << out.errorString();
        } else if (out.write(bytes) != bytes.size() || !out.commit()) {
            qCWarning(lcSoundPlayer) << "Failed to write extracted sound to" << target << ":" << out.errorString();
        } else {
            return recordExtracted(resourcePath, target);
        }
    } else {
        qCWarning(lcSoundPlayer) << "Cannot create cache directory" << folder << "for extracted sounds; falling back to QTemporaryFile";
    }

    QTemporaryFile fallback(QDir::tempPath() + QStringLiteral("/bv-sound-XXXXXX") + extension);
    // The returned path has to outlive this object, which would otherwise delete the file on
    // return.
    fallback.setAutoRemove(false);
    if (fallback.open() && fallback.write(bytes) == bytes.size()) {
        fallback.close();
        return recordExtracted(resourcePath, fallback.fileName());
    }
    qCWarning(lcSoundPlayer) << "Could not materialise embedded sound" << resourcePath << "to a filesystem path";
    return QString();
}

}

NotificationSoundPlayer::Backend::~Backend() = default;

std::unique_ptr<NotificationSoundPlayer::Backend> NotificationSoundPlayer::createBackend()
{
    return std::make_unique<WinBackend>();
}

NotificationSoundPlayer::NotificationSoundPlayer(QObject *parent)
    : NotificationSoundPlayer(createBackend(), parent)
{
}

NotificationSoundPlayer::NotificationSoundPlayer(std::unique_ptr<Backend> backend, QObject *parent)
    : QObject(parent)
    , _backend(std::move(backend))
{
    bindBackend();
}

NotificationSoundPlayer::~NotificationSoundPlayer()
{
    // Stopped first, so that no end report is on its way while the backend goes.
    _backend->stop();
    _backend.reset();
}

void NotificationSoundPlayer::bindBackend()
{
    // The backend may report from its own thread: only a queued call to this
    // object's thread, dropped if the player is gone by then.
    _backend->onFinished = [this] {
        QMetaObject::invokeMethod(this, [this] { handleBackendFinished(); }, Qt::QueuedConnection);
    };
}

void NotificationSoundPlayer::setSource(const QString &source)
{
    if (source == _source) {
        return;
    }
    _source = source;
    // A sound that is playing goes on; the new source reaches the backend at the next play().
    _sourceHanded = false;
    Q_EMIT sourceChanged();
}

void NotificationSoundPlayer::setLoops(int loops)
{
    if (loops == _loops) {
        return;
    }
    _loops = loops;
    Q_EMIT loopsChanged();
}

void NotificationSoundPlayer::setPlaying(bool playing)
{
    if (playing == _playing) {
        return;
    }
    _playing = playing;
    Q_EMIT playingChanged();
}

void NotificationSoundPlayer::play()
{
    if (_source.isEmpty() || _loops <= 0) {
        return;
    }
    if (!_sourceHanded) {
        if (_backend->needsLocalFile()) {
            const QString path = resolveToFilesystemPath(_source);
            // _sourceHanded stays false here, so the next play() tries to resolve the source
            // again.
            if (path.isEmpty()) {
                return;
            }
            _backend->setSource(path);
        } else {
            _backend->setSource(_source);
        }
        _sourceHanded = true;
    }
    // On a restart _playing stays true throughout, so playingChanged is not emitted.
    if (_playing) {
        _backend->stop();
    }
    // The count is copied, so a later setLoops affects only the next play().
    _remainingLoops = _loops;
    setPlaying(true);
    _backend->play(_loops);
}

void NotificationSoundPlayer::stop()
{
    if (!_playing) {
        return;
    }
    _remainingLoops = 0;
    _backend->stop();
    setPlaying(false);
}

void NotificationSoundPlayer::handleBackendFinished()
{
    // A report queued before stop() can still arrive after it and must not start another loop.
    if (!_playing) {
        return;
    }
    // A backend that loops by itself is done at its first report. For others with 3 loops, the
    // reports take the count to 2 and 1, each starting another play, then to 0, which ends it.
    if (!_backend->loopsNatively()) {
        --_remainingLoops;
        if (_remainingLoops > 0) {
            _backend->play(_remainingLoops);
            return;
        }
    }
    _remainingLoops = 0;
    setPlaying(false);
}

QString NotificationSoundPlayer::resolveToFilesystemPath(const QString &source)
{
    if (source.isEmpty()) {
        return QString();
    }
    QString path = source;
    if (source.startsWith(QLatin1String("qrc://"))) {
        path = QLatin1Char(':') + source.mid(6);
    } else if (source.startsWith(QLatin1String("qrc:"))) {
        path = QLatin1Char(':') + source.mid(4);
    } else if (source.startsWith(QLatin1String("file://"))) {
        path = QUrl(source, QUrl::TolerantMode).toLocalFile();
    }
    if (path.startsWith(QLatin1Char(':'))) {
        return extractQrcToCache(path);
    }
    if (QFileInfo::exists(path)) {
        return path;
    }
    qCWarning(lcSoundPlayer) << "Sound source does not exist:" << source;
    return QString();
}

}
