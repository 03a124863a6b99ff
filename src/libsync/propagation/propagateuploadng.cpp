// Chunked upload into an upload folder on the server, assembled by a MOVE.

#include "libsync/propagation/propagateupload.h"

#include "libsync/account/account.h"
#include "libsync/config/filesystem.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/networkjobs.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateremotemove.h"
#include "libsync/propagation/seenfile.h"
#include "libsync/network/simplefilejob.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/utility.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>

#include <cmath>

namespace FRW {

// Sends a file in numbered pieces to a server folder named by a transfer id, then has the server
// join them with a MOVE to the file's path. doStartUpload either lists the folder of an
// interrupted upload, to go on after its unbroken run of chunks, or lets startNewUpload make a
// fresh one. Both ways meet in startNextChunk, which runs again after each accepted PUT until
// every byte is handed out and no request is left, and then calls finishUpload. _sent counts bytes
// handed to chunks, _confirmedBytes those the server took. Each wait for an answer holds an entry
// in the propagator's _activeJobList, given back when the answer arrives.
Q_LOGGING_CATEGORY(lcPropagateUploadNG, "brimvale.sync.propagator.upload.ng", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcPropagateUpload)

QUrl PropagateUploadFileNG::uploadFolderUrl() const
{
    return uploadFolderUrlFor(_transferId);
}

// Takes the id as a parameter so that the folder of a transfer other than the current _transferId
// can be named too. Id 42 gives remote.php/dav/uploads/, the user's DAV name, then /42.
QUrl PropagateUploadFileNG::uploadFolderUrlFor(uint transferId) const
{
    const auto account = propagator()->account();
    const QString path = QStringLiteral("remote.php/dav/uploads/") + account->davUser() + QLatin1Char('/') + QString::number(transferId);
    return Utility::concatUrlPath(account->url(), path);
}

// Pads the number to five digits, so chunk 7 is named 00007 and names sort in chunk order up to
// 99999. slotPropfindIterate turns such a name back into its number when an upload is resumed.
QUrl PropagateUploadFileNG::chunkFileUrl(qint64 chunk) const
{
    return Utility::concatUrlPath(uploadFolderUrl(), QStringLiteral("%1").arg(chunk, 5, 10, QLatin1Char('0')));
}

// Joins the DAV URL and the remote path with exactly one slash, whichever of the two brought its
// own. Only the path is percent-encoded here, with its slashes kept: "/a b/c.txt" is appended as
// "a%20b/c.txt".
QByteArray PropagateUploadFileNG::destinationHeaderValue() const
{
    QString davUrl = propagator()->account()->davUrl().toString();
    if (!davUrl.endsWith(QLatin1Char('/'))) {
        davUrl += QLatin1Char('/');
    }
    QString remotePath = propagator()->fullRemotePath(_fileToUpload._file);
    if (remotePath.startsWith(QLatin1Char('/'))) {
        remotePath.remove(0, 1);
    }
    return davUrl.toUtf8() + QUrl::toPercentEncoding(remotePath, "/");
}

// The decoded path on the server, without scheme or host, unlike destinationHeaderValue. cleanPath
// folds the doubled slashes the join may produce. finishUpload encodes it itself where it goes
// into a header.
QString PropagateUploadFileNG::moveDestination() const
{
    const QString davPath = propagator()->account()->davUrl().path(QUrl::FullyDecoded);
    return QDir::cleanPath(davPath + QLatin1Char('/') + propagator()->fullRemotePath(_fileToUpload._file));
}

void PropagateUploadFileNG::doStartUpload()
{
    const auto p = propagator();
    // This single entry covers the whole preparation. It stays until the listing or the MKCOL is
    // answered, and startNewUpload expects to find it exactly once.
    p->_activeJobList.append(this);
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    }

    SyncJournalDb::UploadInfo progressInfo = uploadInfo();
    if (progressInfo._valid && progressInfo._transferid != 0) {
        // Size and time are compared first because they are cheap, but they do not suffice:
        // chunksAreOfThisContent must agree before old chunks are joined with new ones.
        if (progressInfo._modtime == _item->_modtime && progressInfo._size == _item->_size && chunksAreOfThisContent(progressInfo)) {
            if (progressInfo._contentChecksum.isEmpty() && !_item->_checksumHeader.isEmpty()) {
                // Of the content the chunks were cut from: it proves them once the file's times no longer can.
                progressInfo._contentChecksum = _item->_checksumHeader;
                setUploadInfo(progressInfo);
                p->_syncJournal->commit(QStringLiteral("Upload info"));
            }
            _transferId = progressInfo._transferid;
            auto *job = new LsColJob(p->account(), uploadFolderUrl());
            job->setParent(this);
            _jobs.append(job);
            job->setProperties({"resourcetype", "getcontentlength"});
            connect(job, &LsColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotPropfindFinished);
            connect(job, &LsColJob::finishedWithError, this, &PropagateUploadFileNG::slotPropfindFinishedWithError);
            connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
            connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
            job->start();
            return;
        }
        // The file changed since the interrupted upload: drop its chunks.
        _transferId = progressInfo._transferid;
        // Nobody waits for this deletion or looks at its result, since the new upload works in a
        // folder with another id. The URL has to be built before startNewUpload replaces
        // _transferId.
        auto *job = new DeleteJob(p->account(), uploadFolderUrl(), {}, this);
        job->start();
    }
    startNewUpload();
}

// Chunks on the server are reused only when they were cut from this content: the same size and
// time are not proof enough. The checksum shows it; without one (the run that began the upload
// ended before it had hashed the file beside the chunks) the file's inode and times do, when
// they show no write since the upload began.
bool PropagateUploadFileNG::chunksAreOfThisContent(const SyncJournalDb::UploadInfo &info) const
{
    // A noted checksum decides alone. If it differs from the item's, or the item has none yet, the
    // chunks are refused even when the file's times look untouched.
    if (!info._contentChecksum.isEmpty()) {
        return info._contentChecksum == _item->_checksumHeader;
    }
    // Without a checksum the file's state must vouch for the chunks. That is impossible for
    // ciphertext made anew, for a note with no change time, or for a file that cannot be looked at
    // now.
    FileNow now;
    if (_uploadingEncrypted || info._changeTimeNs == 0 || !fileNowAt(_fileToUpload._path, &now)) {
        return false;
    }
    const SeenFile began{info._size, info._modtime, info._inode, info._modtimeNs, info._changeTimeNs};
    // The moment of the earlier look and the granularity of time stamps go into the comparison,
    // because a write within the same tick can leave the stamps as they were.
    const TimeStampTrust trust{info._seenAtNs, qint64(propagator()->syncOptions()._timeStampGranularity.count())};
    return compareWithSeen(now, began, trust) == AsSeen::Unchanged;
}

// The file as the chunks are about to be cut from it. (An encrypted upload's ciphertext is
// made anew for each attempt: nothing of an earlier one is reused.)
void PropagateUploadFileNG::noteFileAsFound(SyncJournalDb::UploadInfo *info) const
{
    // Read before the look: a write after it is stamped later than this, or within a tick of it.
    const qint64 seenAtNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    FileNow now;
    // The look counts only if it shows the regular file the note describes, so the caller must
    // have filled in _size and _modtime already. Otherwise the inode and time fields stay
    // unfilled, and a later resume needs the checksum.
    if (_uploadingEncrypted || !fileNowAt(_fileToUpload._path, &now) || !now.regular || now.size != info->_size
        || now.modtime != info->_modtime) {
        return;
    }
    info->_inode = now.inode;
    info->_modtimeNs = now.modtimeNs;
    info->_changeTimeNs = now.changeTimeNs;
    info->_seenAtNs = seenAtNs;
}

// Runs for each entry of the folder listing, before slotPropfindFinished evaluates _serverChunks.
// The folder itself is listed too and is skipped by comparing decoded paths without trailing
// slashes.
void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    QString folderPath = uploadFolderUrl().path(QUrl::FullyDecoded);
    while (folderPath.endsWith(QLatin1Char('/'))) {
        folderPath.chop(1);
    }
    if (name == folderPath) {
        return;
    }
    // The last path segment is the chunk's name: an entry ending in /42/00003 gives 00003 and so
    // chunk 3. Names that are no number are not chunks and are ignored.
    const QString chunkName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    bool ok = false;
    const qint64 chunkId = chunkName.toLongLong(&ok);
    if (!ok) {
        return;
    }
    ServerChunkInfo chunkInfo;
    chunkInfo.size = properties.value(QStringLiteral("getcontentlength")).toLongLong();
    // Kept as the server spells it, padding included, because a surplus chunk is deleted by this
    // name and not by its number.
    chunkInfo.originalName = chunkName;
    _serverChunks[chunkId] = chunkInfo;
}

void PropagateUploadFileNG::slotPropfindFinished()
{
    const auto p = propagator();
    auto *job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    p->_activeJobList.removeOne(this);

    _currentChunk = 1;
    _sent = 0;
    // Only the unbroken run from chunk 1 can be kept, as chunk sizes vary and the offset of a
    // chunk behind a gap is unknown. With chunks 1, 2 and 4 of 10 bytes each, _sent becomes 20,
    // _currentChunk becomes 3, and chunk 4 stays in the map to be deleted.
    while (_serverChunks.contains(_currentChunk)) {
        _sent += _serverChunks[_currentChunk].size;
        _serverChunks.remove(_currentChunk);
        ++_currentChunk;
    }
    _confirmedBytes = _sent;
    _runningChunkSent.clear();
    _resumedFromServerChunks = _currentChunk > 1;

    if (_sent > _fileToUpload._size) {
        qCCritical(lcPropagateUploadNG) << "Inconsistency while resuming " << _item->_file << ": the size on the server (" << _sent
                                        << ") is bigger than the size of the file (" << _fileToUpload._size << ")";
        auto *deleteJob = new DeleteJob(p->account(), uploadFolderUrl(), {}, this);
        deleteJob->start();
        // The entry was given back above when the listing ended. startNewUpload needs one again,
        // for the wait on its MKCOL.
        p->_activeJobList.append(this);
        startNewUpload();
        return;
    }

    qCInfo(lcPropagateUploadNG) << "Resuming " << _item->_file << " from chunk " << _currentChunk << "; sent =" << _sent;

    // Chunks behind the gap must be gone before uploading goes on, since their numbers will be
    // used again for other bytes. One active entry covers the whole batch of deletions, and
    // slotDeleteJobFinished continues after the last of them.
    if (!_serverChunks.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << "To Delete" << _serverChunks.keys();
        p->_activeJobList.append(this);
        _removeJobError = false;
        for (auto it = _serverChunks.cbegin(); it != _serverChunks.cend(); ++it) {
            auto *deleteJob = new DeleteJob(p->account(), Utility::concatUrlPath(uploadFolderUrl(), it->originalName), {}, this);
            connect(deleteJob, &DeleteJob::finishedSignal, this, &PropagateUploadFileNG::slotDeleteJobFinished);
            connect(deleteJob, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
            _jobs.append(deleteJob);
            deleteJob->start();
        }
        _serverChunks.clear();
        return;
    }
    startNextChunk();
}

void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    const auto p = propagator();
    auto *job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    QNetworkReply::NetworkError err = job->reply()->error();
    const int httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const auto status = classifyNetworkError(err, httpErrorCode, &p->_followUpSyncNeeded);
    // A fatal error ends the item. After any other failure the old chunks are given up and a new
    // upload starts, which takes over the active entry still held from doStartUpload.
    if (status == SyncFileItem::FatalError) {
        _item->setRequestId(job->requestId());
        p->_activeJobList.removeOne(this);
        abortWithError(status, job->errorStringParsingBody());
        return;
    }
    startNewUpload();
}

void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto *job = qobject_cast<DeleteJob *>(sender());
    Q_ASSERT(job);
    slotJobDestroyed(job);

    const QNetworkReply::NetworkError err = job->reply()->error();
    // A chunk that is not found is as good as deleted. Other errors that are not fatal are
    // remembered in _removeJobError and judged once the whole batch has ended.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const SyncFileItem::Status status = classifyNetworkError(err, httpStatus);
        if (status == SyncFileItem::FatalError) {
            _item->setRequestId(job->requestId());
            abortWithError(status, job->errorString());
            return;
        }
        qCWarning(lcPropagateUploadNG) << "DeleteJob errored out" << job->errorString() << job->reply()->url();
        _removeJobError = true;
    }

    if (_jobs.isEmpty()) {
        if (_removeJobError) {
            // Start over: the chunks that could not be removed would get in the way.
            startNewUpload();
            return;
        }
        // Given back here because startOneChunk adds an entry of its own for each chunk. The
        // branch above keeps it instead, as startNewUpload relies on it.
        propagator()->_activeJobList.removeOne(this);
        startNextChunk();
    }
}

void PropagateUploadFileNG::startNewUpload()
{
    const auto p = propagator();
    SOFT_ASSERT(p->_activeJobList.count(this) == 1);
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    }
    // Mixes a random number with the file's time, size and path, so that two uploads are unlikely
    // to share a folder. From here on uploadFolderUrl points to the new folder.
    _transferId = uint(Utility::rand()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16)
        ^ uint(qHash(_fileToUpload._file, 0));
    _sent = 0;
    _confirmedBytes = 0;
    _runningChunkSent.clear();
    _resumedFromServerChunks = false;
    _currentChunk = 1;
    p->reportProgress(*_item, 0);

    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._transferid = _transferId;
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    }
    pi._modtime = _item->_modtime;
    pi._errorCount = 0;
    pi._contentChecksum = _item->_checksumHeader;
    pi._size = _item->_size;
    // Must come after _modtime and _size are set, because the look at the file is checked against
    // both.
    noteFileAsFound(&pi);
    // Stored and committed before the folder is requested, so that a run interrupted at any later
    // point still knows the transfer id and can resume or remove the chunks.
    setUploadInfo(pi);
    p->_syncJournal->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers["FR-Total-Length"] = QByteArray::number(_fileToUpload._size);
    headers["Destination"] = destinationHeaderValue();
    auto *job = new MkColJob(p->account(), uploadFolderUrl(), headers, this);
    connect(job, &MkColJob::finishedWithError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileNG::slotMkColFinished()
{
    const auto p = propagator();
    p->_activeJobList.removeOne(this);
    auto *job = qobject_cast<MkColJob *>(sender());
    slotJobDestroyed(job);
    const QNetworkReply::NetworkError err = job->reply()->error();
    _item->_httpErrorCode = quint16(job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());

    // Both signals of the job end here, so success is tested again. Only 201, a folder newly
    // created, will do; any other code fails the item even without a network error.
    if (err != QNetworkReply::NoError || _item->_httpErrorCode != 201) {
        _item->setRequestId(job->requestId());
        const SyncFileItem::Status status = classifyNetworkError(err, _item->_httpErrorCode, &p->_followUpSyncNeeded);
        abortWithError(status, job->errorStringParsingBody());
        return;
    }
    startNextChunk();
}

// Answers between 1 and 6: a server value of 0 still gives one chunk at a time, and 10 gives six.
int PropagateUploadFileNG::parallelChunks() const
{
    const auto &caps = propagator()->account()->capabilities();
    if (caps.chunkingParallelUploadDisabled()) {
        return 1;
    }
    // As many as the server takes at once, within the connections to one host.
    return qBound(1, caps.maxConcurrentChunkUploads(), 6);
}

qint64 PropagateUploadFileNG::chunkSizeLimit() const
{
    const auto p = propagator();
    qint64 limit = p->_currentChunkSize;
    const qint64 serverMax = p->account()->capabilities().maxChunkSize();
    // Zero or less means the server states no maximum.
    if (serverMax > 0) {
        limit = qMin(limit, serverMax);
    }
    const int parallel = parallelChunks();
    if (parallel > 1) {
        // Small enough that the chunks travel side by side, and that the last ones to
        // arrive, which the server joins after them, are a small part of the file.
        const qint64 pieces = qint64(parallel) * 8;
        // Eight chunks per parallel slot, rounded up. With 4 slots and a file of 320 MB there are
        // 32 pieces of 10 MB; a larger limit is cut to that, or to the configured minimum if this
        // is larger.
        const qint64 share = (_fileToUpload._size + pieces - 1) / pieces;
        limit = qMin(limit, qMax(p->syncOptions().minChunkSize(), share));
    }
    // A limit of 0 would cut empty chunks, and _sent would stop advancing.
    return qMax<qint64>(1, limit);
}

void PropagateUploadFileNG::startNextChunk()
{
    const auto p = propagator();
    if (p->_abortPending) {
        return;
    }
    ENFORCE(_sent <= _fileToUpload._size, "Sent data exceeds file size");

    // _sent counts what was handed out, not what arrived, so the running jobs have to be checked
    // as well. An empty file gets here at once and goes straight to finishUpload without any
    // chunk.
    if (_sent == _fileToUpload._size) {
        // Every chunk is on its way; the last one to arrive completes the file.
        if (_jobs.isEmpty()) {
            finishUpload();
        }
        return;
    }
    const int parallel = parallelChunks();
    // Fills all free slots, not just the one that became free, so the first call starts several
    // chunks. A false from startOneChunk means the item has already been ended.
    while (_sent < _fileToUpload._size && _jobs.size() < parallel) {
        if (!startOneChunk()) {
            return;
        }
    }
}

bool PropagateUploadFileNG::startOneChunk()
{
    const auto p = propagator();
    // The limit can change between two chunks, so offsets come from _sent and not from chunk
    // number times size. The last chunk takes the rest: 25 bytes with a limit of 10 are cut into
    // 10, 10 and 5.
    _currentChunkSize = qMin(chunkSizeLimit(), _fileToUpload._size - _sent);

    // Checked for each chunk, because another program may lock the file while the upload is under
    // way.
    if (FileSystem::isFileLocked(_fileToUpload._path, FileSystem::LockMode::SharedRead)) {
        emit p->seenLockedFile(_fileToUpload._path);
        abortWithError(SyncFileItem::FileLocked, tr("File is locked preventing syncing it"));
        return false;
    }

    auto device = std::make_unique<UploadDevice>(_fileToUpload._path, _sent, _currentChunkSize, p->_bandwidth);
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUploadNG) << "Could not prepare upload device: " << device->errorString();
        abortWithError(SyncFileItem::SoftError, device->errorString());
        return false;
    }

    QMap<QByteArray, QByteArray> headers;
    headers["FR-Chunk-Offset"] = QByteArray::number(_sent);
    headers["Destination"] = destinationHeaderValue();
    headers["FR-Total-Length"] = QByteArray::number(_fileToUpload._size);

    // Advanced at hand-out, so that the next turn of the loop in startNextChunk cuts the following
    // range while this one is still travelling.
    _sent += _currentChunkSize;
    const QUrl url = chunkFileUrl(_currentChunk);

    auto *job = new PUTFileJob(p->account(), url, device.release(), headers, _currentChunk, this);
    job->setPriority(transferPriority());
    _jobs.append(job);
    // Registered before the job starts, so that slotUploadProgress finds the chunk from its first
    // report on.
    _runningChunkSent.insert(job, 0);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileNG::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, static_cast<UploadDevice *>(job->device()), &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
    p->_activeJobList.append(this);
    _currentChunk++;
    return true;
}

void PropagateUploadFileNG::contentChecksumKnown()
{
    const auto p = propagator();
    SyncJournalDb::UploadInfo pi = uploadInfo();
    // The checksum may be added only to the note of this very transfer, and it does not overwrite
    // one already there.
    if (pi._valid && pi._transferid == _transferId && pi._contentChecksum.isEmpty() && !_item->_checksumHeader.isEmpty()) {
        // From now on an interrupted upload can be resumed from its chunks.
        pi._contentChecksum = _item->_checksumHeader;
        setUploadInfo(pi);
        p->_syncJournal->commit(QStringLiteral("Upload info"));
    }
    // finishUpload had parked itself with an active entry, which is returned before it runs again.
    // _contentChecksumPending must be cleared by now, or it would park once more.
    if (_finishWaitingForChecksum) {
        _finishWaitingForChecksum = false;
        p->_activeJobList.removeOne(this);
        finishUpload();
    }
}

void PropagateUploadFileNG::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    Q_ASSERT(job);
    const auto p = propagator();
    slotJobDestroyed(job);
    p->_activeJobList.removeOne(this);
    // An answer arriving after the item has ended still releases its job and active entry above,
    // but must not start further chunks.
    if (_finished) {
        return;
    }

    if (!takeUploadAnswer(job)) {
        return;
    }

    ENFORCE(_sent <= _fileToUpload._size, "can't send more than size");

    // The job's device pointer turns null once the device is deleted. The size of the chunk cut
    // last then stands in.
    const qint64 chunkSize = job->device() ? job->device()->size() : _currentChunkSize;
    _confirmedBytes += chunkSize;
    _runningChunkSent.remove(job);
    const qint64 targetDuration = p->syncOptions()._targetChunkUploadDuration.count();
    if (targetDuration > 0) {
        const qint64 uploadTime = job->msSinceStart() + 1; // never 0
        // The size that would have taken the target time at the measured speed. With a target of
        // 60000 ms, 10,000,000 bytes in 30000 ms predict 20,000,000.
        const qint64 predictedGoodSize = targetDuration * chunkSize / uploadTime;
        const auto &options = p->syncOptions();
        // Averaging the old size with the prediction dampens a single odd measurement: 10,000,000
        // and 20,000,000 give 15,000,000. The result is kept on the propagator, so it also guides
        // chunks of other files.
        qint64 newChunkSize = p->_currentChunkSize / 2 + predictedGoodSize / 2;
        newChunkSize = qMin(options.maxChunkSize(), newChunkSize);
        newChunkSize = qMax(options.minChunkSize(), newChunkSize);
        p->_currentChunkSize = newChunkSize;
        qCInfo(lcPropagateUploadNG) << "Chunked upload of" << chunkSize << "bytes took" << uploadTime << "ms, desired is"
                                    << targetDuration << "ms, expected good chunk size is" << predictedGoodSize
                                    << "bytes and nudged next chunk size to " << newChunkSize << "bytes";
    }

    // Complete once the last chunk is there and no other is still on its way.
    _finished = _sent == _item->_size && _jobs.isEmpty();
    if (!localFileStillMatches(_finished)) {
        return;
    }

    if (!_finished) {
        chunkTaken();
        SyncJournalDb::UploadInfo pi = uploadInfo();
        pi._errorCount = 0;
        setUploadInfo(pi);
        p->_syncJournal->commit(QStringLiteral("Upload info"));
    }
    // _finished was only a check of the local file: the MOVE makes the upload whole.
    _finished = false;
    startNextChunk();
}

void PropagateUploadFileNG::finishUpload()
{
    const auto p = propagator();
    if (_contentChecksumPending) {
        // The chunks went faster than the checksum beside them.
        _finishWaitingForChecksum = true;
        p->_activeJobList.append(this);
        return;
    }
    // Set before the MOVE is sent: no chunk is running any more, and the server's next answer
    // decides about the whole file.
    _finished = true;

    const QString destination = moveDestination();
    QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::headers();
    // take removes both conditions from the map, so neither goes out in its plain form. The ETag
    // returns below in an If header that names the destination in front of it, which ties the
    // condition to the file being replaced.
    const QByteArray ifMatch = headers.take("If-Match");
    // On the assembly MOVE a condition would be checked against the upload folder, not the file:
    // a new file says instead that it must not replace anything (Overwrite below).
    const bool mustNotReplace = headers.take("If-None-Match") == "*";
    if (!ifMatch.isEmpty()) {
        headers["If"] = "<" + QUrl::toPercentEncoding(destination, "/") + "> ([" + ifMatch + "])";
    }
    if (!_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << destination << _transmissionChecksumHeader;
        headers["FR-Checksum"] = _transmissionChecksumHeader;
    }
    headers["FR-Total-Length"] = QByteArray::number(_fileToUpload._size);
    // For an existing file locked by token, the lock's condition replaces the ETag condition set
    // above, since both use the If header.
    if (_item->_locked == SyncFileItemEnums::LockStatus::LockedItem
        && _item->details()._lockOwnerType == SyncFileItemEnums::LockOwnerType::TokenLock && _item->_instruction != LODIX_INSTRUCTION_NEW
        && _item->_instruction != LODIX_INSTRUCTION_TYPE_CHANGE) {
        headers["If"] = p->lockIfHeaderValue(_fileToUpload._file, _item->details()._lockToken);
    }

    // The assembled file replaces the one it updates; the ETag or lock
    // condition above keeps it from replacing anything else. A new file
    // replaces nothing that appeared on the server meanwhile.
    headers["Overwrite"] = mustNotReplace ? "F" : "T";

    const QUrl source = Utility::concatUrlPath(uploadFolderUrl(), QStringLiteral("/.file"));
    auto *job = new MoveJob(p->account(), source, destination, headers, this);
    _jobs.append(job);
    connect(job, &MoveJob::finishedSignal, this, &PropagateUploadFileNG::slotMoveJobFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    p->_activeJobList.append(this);
    // Set before the start, because the server joins the chunks during this request and a large
    // file takes it longer.
    adjustLastJobTimeout(job, _fileToUpload._size);
    job->start();
}

void PropagateUploadFileNG::slotMoveJobFinished()
{
    const auto p = propagator();
    p->_activeJobList.removeOne(this);
    auto *job = qobject_cast<MoveJob *>(sender());
    slotJobDestroyed(job);
    QNetworkReply *reply = job->reply();
    // The order matters: failures end the item first, then a 202 hands it over to polling. Past
    // this point the answer must describe the finished file.
    if (!takeUploadAnswer(job) || pollIfAccepted(reply)) {
        return;
    }

    if (_item->_httpErrorCode != 201 && _item->_httpErrorCode != 204) {
        abortWithError(SyncFileItem::NormalError, tr("Unexpected return code from server (%1)").arg(_item->_httpErrorCode));
        return;
    }

    const QByteArray fid = reply->rawHeader("FR-FileID");
    if (fid.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return a FR-FileID" << _item->_file;
        abortWithError(SyncFileItem::NormalError, tr("Missing File ID from server"));
        return;
    }
    // A changed id is logged but does not fail the upload; the server's new id is taken over.
    if (!_item->_fileId.isEmpty() && _item->_fileId != fid) {
        qCWarning(lcPropagateUploadNG) << "File ID changed!" << _item->_fileId << fid;
    }
    _item->_fileId = fid;

    SyncJournalFileRecord record;
    // Has to run before _etag is overwritten below, as it compares the journal's ETag with the one
    // the item had before this upload.
    if (p->_syncJournal->getFileRecord(_item->destination(), &record) && record.isValid() && record._etag != _item->_etag) {
        _item->updateLockStateFromDbRecord(record);
    }
    _item->_etag = getEtagFromReply(reply);
    if (_item->_etag.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return an ETAG" << _item->_file;
        abortWithError(SyncFileItem::NormalError,
            _item->isDirectory() ? tr("Folder is not accessible on the server.") : tr("File is not accessible on the server."));
        return;
    }
    finalize();
}

void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0) {
        return;
    }
    qint64 elapsed = 1;
    if (auto *putJob = qobject_cast<PUTFileJob *>(sender())) {
        elapsed = qMax<qint64>(1, putJob->msSinceStart());
    }
    const auto p = propagator();
    // Reports are per chunk and cumulative, so the value is replaced and not added. A late report
    // of a chunk already confirmed finds no entry and is not counted twice.
    const auto running = _runningChunkSent.find(sender());
    if (running != _runningChunkSent.end()) {
        *running = sent;
    }
    qint64 bytes = _confirmedBytes;
    for (const qint64 chunkSent : std::as_const(_runningChunkSent)) {
        bytes += chunkSent;
    }
    bytes = qBound<qint64>(0, bytes, _fileToUpload._size);
    // Chunks travel side by side: the chunk shown is the first one not yet taken by
    // the server, out of those started and those still to start.
    const int started = qMax(0, _currentChunk - 1);
    // Example: a file of 100 bytes in chunks of 10, with five started and three of them running.
    // Then _sent is 50, the total is 5 + 5 = 10, and the chunk shown is 5 - 3 + 1 = 3.
    const int inFlight = int(_runningChunkSent.size());
    const int totalChunks = qMax(1,
        started + int(std::ceil(double(qMax<qint64>(0, _fileToUpload._size - _sent)) / double(qMax<qint64>(1, _currentChunkSize)))));
    const int currentChunk = qBound(1, started - inFlight + 1, totalChunks);
    // The speed is that of the reporting chunk alone, in bytes per second: its bytes times 1000
    // over its milliseconds, which are at least 1 to avoid dividing by zero.
    p->reportTransferProgress(*_item, bytes, currentChunk, totalChunks, _currentChunkSize, sent * 1000 / elapsed,
        uploadErrorCountForProgress(), _resumedFromServerChunks ? 1 : 0);
}

// An asynchronous abort leaves a running MOVE alone, since the server may already be putting the
// file in place and its answer carries the new ETag and file id. Other kinds of abort stop it as
// well.
void PropagateUploadFileNG::abort(PropagatorJob::AbortType abortType)
{
    abortNetworkJobs(abortType, [abortType](AbstractNetworkJob *job) {
        return abortType != PropagatorJob::Asynchronous || !qobject_cast<MoveJob *>(job);
    });
}

}
