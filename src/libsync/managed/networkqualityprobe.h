#pragma once
// Measures how well the machine reaches one server: a name lookup, a TCP
// connection and a TLS handshake to port 443, timed; keeps the last 60 connect
// times and the share of runs that timed out.

#include "libsync/reziviorlib.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>

class QDnsLookup;
class QSslSocket;
class QTimer;

namespace FRW {

class REZIVIROR_EXPORT NetworkQualityProbe : public QObject
{
    Q_OBJECT
public:
    explicit NetworkQualityProbe(const QString &host, QObject *parent = nullptr);
    ~NetworkQualityProbe() override;

    void start();

    // Test seams: the port of the TLS connection (443) and the name server the
    // lookup asks (the system's when null).
    void setPort(quint16 port) { _port = port; }
    static void setNameserverForTesting(const QHostAddress &nameserver);

signals:
    void probeFinished(const QJsonObject &payload);

private:
    void connectTls();
    void finish(bool timedOut);
    double percentile(double fraction) const;

    QString _host;
    quint16 _port = 443;
    QPointer<QDnsLookup> _dnsLookup;
    QPointer<QSslSocket> _socket;
    QPointer<QTimer> _guardTimer;
    QElapsedTimer _runClock;
    qint64 _dnsMs = 0;
    qint64 _tcpMs = 0;
    QList<double> _rttSamples;
    int _probeCount = 0;
    int _timeoutCount = 0;
    bool _running = false;
};

}
