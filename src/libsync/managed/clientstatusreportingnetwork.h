#pragma once
// The sending half of client status reporting: every two minutes it checks
// whether a day has passed since the last accepted report and whether any
// statuses are stored, and if so sends a four-part report to the server's
// diagnostics endpoint. Records leave the store only when the server really
// accepted the report that carried them.

#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/managed/clientstatusreportingrecord.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>

class QJsonDocument;

namespace FRW {

class Account;
class ClientStatusReportingDatabase;
class JsonApiJob;

class REZIVIROR_EXPORT ClientStatusReportingNetwork : public QObject
{
    Q_OBJECT
public:
    ClientStatusReportingNetwork(Account *account, const QSharedPointer<ClientStatusReportingDatabase> &database, QObject *parent = nullptr);
    ~ClientStatusReportingNetwork() override;

    bool isInitialized() const { return _isInitialized; }

    static QByteArray classifyStatus(ClientStatusReportingStatus status);

    static int clientStatusReportingTrySendTimerInterval;
    static quint64 repordSendIntervalMs;

    // Runs one timer tick now (for tests and diagnostics).
    void sendReportNow() { sendReportToServer(); }
    QVariantMap prepareReport() const { return prepareReport(nullptr); }

private slots:
    void sendReportToServer();

private:
    void init();
    QVariantMap prepareReport(QList<ClientStatusReportingRecord> *included) const;
    void handleReply(JsonApiJob *job, const QJsonDocument &document, int statusCode, const QList<ClientStatusReportingRecord> &included);
    void reportToServerSentSuccessfully(const QList<ClientStatusReportingRecord> &included);

    Account *_account;
    QSharedPointer<ClientStatusReportingDatabase> _database;
    bool _isInitialized = false;
    bool _requestInFlight = false;
    QTimer _clientStatusReportingSendTimer;
};

}
