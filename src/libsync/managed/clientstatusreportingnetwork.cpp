/*
 * Decides on each timer tick whether a report is due, builds it from the stored records and
 * handles the answer. The list of records that went into the report travels with the request, so
 * that an accepted answer takes back just those counts and then stores the time. On a failure
 * neither the counts nor the time change, and a later tick tries again. One flag keeps a second
 * request from starting while the first is unanswered.
 */
#include "libsync/managed/clientstatusreportingnetwork.h"

#include "libsync/account/account.h"
#include "libsync/managed/clientstatusreportingdatabase.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>

Q_LOGGING_CATEGORY(lcClientStatusReportingNetwork, "brimvale.sync.clientstatusreportingnetwork", QtInfoMsg)

namespace FRW {

// Milliseconds, here two minutes. The value is read once, in init(), so a change reaches only
// objects created afterwards.
int ClientStatusReportingNetwork::clientStatusReportingTrySendTimerInterval = 1000 * 60 * 2;
// Milliseconds, 86,400,000 for one day. Unlike the timer interval it is read on each tick, so a
// change works at once.
quint64 ClientStatusReportingNetwork::repordSendIntervalMs = 24ULL * 60 * 60 * 1000;

namespace {
    // These four strings are both the keys of the report and the results of classifyStatus();
    // prepareReport() compares and inserts by them, so they have to stay the same in both places.
    const QString syncConflicts = QStringLiteral("sync_conflicts");
    const QString problems = QStringLiteral("problems");
    const QString virusDetected = QStringLiteral("virus_detected");
    const QString e2eeErrors = QStringLiteral("e2ee_errors");

    bool isAcceptedCode(int code)
    {
        // 0 counts as accepted because toInt() gives 0 for a body without a status code, such as
        // the empty one of a 204 answer. That is why handleReply() looks at the HTTP status first.
        return code == 0 || code == 200 || code == 201 || code == 204;
    }
}

// Starts the timer right away, but the first check comes only after a full interval. The account
// is held as a plain pointer and is not owned.
ClientStatusReportingNetwork::ClientStatusReportingNetwork(Account *account, const QSharedPointer<ClientStatusReportingDatabase> &database,
    QObject *parent)
    : QObject(parent)
    , _account(account)
    , _database(database)
{
    init();
}

ClientStatusReportingNetwork::~ClientStatusReportingNetwork()
{
    _clientStatusReportingSendTimer.stop();
}

// The switch has no default, so the value of a stored row that matches no enumerator falls through
// to the warning and an empty result, which prepareReport() skips.
QByteArray ClientStatusReportingNetwork::classifyStatus(ClientStatusReportingStatus status)
{
    switch (status) {
    case ClientStatusReportingStatus::DownloadError_ConflictCaseClash:
    case ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters:
        return syncConflicts.toLatin1();
    case ClientStatusReportingStatus::DownloadError_ServerError:
    case ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure:
    case ClientStatusReportingStatus::UploadError_ServerError:
        return problems.toLatin1();
    case ClientStatusReportingStatus::E2EeError_General:
        return e2eeErrors.toLatin1();
    case ClientStatusReportingStatus::UploadResult_VirusDetected:
        return virusDetected.toLatin1();
    }
    qCWarning(lcClientStatusReportingNetwork) << "Invalid status:" << static_cast<qint32>(status);
    return {};
}

void ClientStatusReportingNetwork::init()
{
    // A second pass would connect the timeout again and run the send slot twice per tick.
    if (_isInitialized)
        return;
    _clientStatusReportingSendTimer.setInterval(clientStatusReportingTrySendTimerInterval);
    connect(&_clientStatusReportingSendTimer, &QTimer::timeout, this, &ClientStatusReportingNetwork::sendReportToServer);
    _clientStatusReportingSendTimer.start();
    _isInitialized = true;
}

// Gives an empty map if nothing is stored, which the sender reads as nothing to do. Otherwise all
// four categories are present, those without records as empty maps. Problems are listed one by one
// under their names, while the other categories are summed: two conflict statuses with counts 3
// and 4 become one count of 7.
QVariantMap ClientStatusReportingNetwork::prepareReport(QList<ClientStatusReportingRecord> *included) const
{
    const QList<ClientStatusReportingRecord> records = _database ? _database->getClientStatusReportingRecords() : QList<ClientStatusReportingRecord>();
    if (records.isEmpty())
        return {};
    QVariantMap report{{syncConflicts, QVariantMap()}, {problems, QVariantMap()}, {virusDetected, QVariantMap()}, {e2eeErrors, QVariantMap()}};
    QHash<QString, QVariantMap> working;
    for (const ClientStatusReportingRecord &record : records) {
        const QString category = QString::fromLatin1(classifyStatus(static_cast<ClientStatusReportingStatus>(record._status)));
        // A skipped record is not added to included either, so its row stays in the store after
        // the report is accepted.
        if (category.isEmpty()) {
            qCWarning(lcClientStatusReportingNetwork) << "Could not classify status:" << record._status;
            continue;
        }
        // The sums build up in working, as the report holds only a QVariant copy of each map; that
        // copy is replaced after each record.
        QVariantMap &map = working[category];
        if (category == problems) {
            map.insert(QString::fromUtf8(record._name),
                QVariantMap{{QStringLiteral("count"), record._numOccurences}, {QStringLiteral("oldest"), record._lastOccurence}});
        } else {
            map.insert(QStringLiteral("count"), map.value(QStringLiteral("count")).toInt() + qint64(record._numOccurences));
            map.insert(QStringLiteral("oldest"), record._lastOccurence);
        }
        report.insert(category, map);
        if (included)
            included->append(record);
    }
    return report;
}

void ClientStatusReportingNetwork::sendReportToServer()
{
    if (!_isInitialized) {
        qCWarning(lcClientStatusReportingNetwork) << "Could not send client status report to server. Status reporting is not initialized";
        return;
    }
    const quint64 last = _database->getLastSentReportTimestamp();
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
    // The subtraction is unsigned. With last at 0 the difference is the whole time since 1970 and
    // the report is due; if the clock was set back behind last, it wraps to a huge number and the
    // report is due as well.
    if (now - last < repordSendIntervalMs) {
        qCDebug(lcClientStatusReportingNetwork) << "Skipped sending client status report because interval is not met";
        return;
    }
    if (_requestInFlight) {
        // The report under way carries the same records; its answer decides.
        qCDebug(lcClientStatusReportingNetwork) << "Skipped sending client status report because one is under way";
        return;
    }
    QList<ClientStatusReportingRecord> included;
    const QVariantMap report = prepareReport(&included);
    if (report.isEmpty()) {
        qCDebug(lcClientStatusReportingNetwork) << "Skipped sending client status report because no records are queued";
        return;
    }
    if (!_account)
        return;
    auto *job = new JsonApiJob(_account->sharedFromThis(), QStringLiteral("ocs/v2.php/apps/security_guard/diagnostics"));
    job->setBody(QJsonDocument::fromVariant(report));
    job->setVerb(SimpleApiJob::Verb::Put);
    // The context is this object: a reply that arrives after it is gone is dropped.
    connect(job, &JsonApiJob::jsonReceived, this, [this, job, included](const QJsonDocument &document, int statusCode) {
        handleReply(job, document, statusCode, included);
    });
    // Set before start(), so that handleReply() is what clears it, however early the answer comes.
    // Until then the time of the last report is unchanged, and the interval check alone would let
    // further ticks through.
    _requestInFlight = true;
    job->start();
}

void ClientStatusReportingNetwork::handleReply(JsonApiJob *job, const QJsonDocument &document, int statusCode,
    const QList<ClientStatusReportingRecord> &included)
{
    // Cleared ahead of the checks, so that every way out of this method lets the next tick send
    // again.
    _requestInFlight = false;
    const QNetworkReply *reply = job->reply();
    const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (!reply || reply->error() != QNetworkReply::NoError || httpStatus < 200 || httpStatus >= 300) {
        // No answer from the server (or an error answer): nothing was accepted.
        qCWarning(lcClientStatusReportingNetwork) << "Client status report was not delivered, status:" << statusCode
                                                  << (reply ? reply->errorString() : QString());
        return;
    }
    if (!isAcceptedCode(statusCode))
        return;
    // A missing level yields an empty object and finally 0, so an answer without this structure is
    // judged by its HTTP status and statusCode alone.
    const int codeFromJson = document.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject().value(
        QStringLiteral("statuscode")).toInt();
    if (isAcceptedCode(codeFromJson)) {
        reportToServerSentSuccessfully(included);
    } else {
        qCWarning(lcClientStatusReportingNetwork) << "Received error when sending client status report statusCode:" << statusCode
                                                  << "codeFromJson:" << codeFromJson;
    }
}

// Stores the time of the answer, not of the request, and does so even if the counts could not be
// subtracted; those then go into the next report a day later.
void ClientStatusReportingNetwork::reportToServerSentSuccessfully(const QList<ClientStatusReportingRecord> &included)
{
    qCInfo(lcClientStatusReportingNetwork) << "Succesfully sent client status report";
    if (!_database->deleteClientStatusReportingRecords(included))
        qCWarning(lcClientStatusReportingNetwork) << "Could not delete records after sending the report";
    _database->setLastSentReportTimestamp(quint64(QDateTime::currentMSecsSinceEpoch()));
}

}
