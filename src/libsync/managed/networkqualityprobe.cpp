/*
 * Runs one timed probe at a time as a chain of callbacks: start() begins the name lookup, its
 * success leads to connectTls(), and success, error or the guard timer ends in finish(). That
 * method computes the figures, releases the helpers and emits the result. Connect times and run
 * counters outlive the single run and feed the percentiles and the timeout rate.
 */
#include "libsync/managed/networkqualityprobe.h"

#include <QtCore/QTimer>
#include <QtNetwork/QDnsLookup>
#include <QtNetwork/QSslSocket>

#include <algorithm>

namespace FRW {

namespace {
    // Shared by all probes of the process and null until a test sets it.
    QHostAddress &testNameserver()
    {
        static QHostAddress address;
        return address;
    }
}

void NetworkQualityProbe::setNameserverForTesting(const QHostAddress &nameserver)
{
    testNameserver() = nameserver;
}

NetworkQualityProbe::NetworkQualityProbe(const QString &host, QObject *parent)
    : QObject(parent)
    , _host(host)
{
}

NetworkQualityProbe::~NetworkQualityProbe() = default;

void NetworkQualityProbe::start()
{
    // A call during a run, or with an empty host, is ignored and brings no probeFinished of its
    // own.
    if (_running || _host.isEmpty())
        return;
    _running = true;
    _dnsMs = 0;
    _tcpMs = 0;
    _runClock.restart();

    _guardTimer = new QTimer(this);
    _guardTimer->setSingleShot(true);
    connect(_guardTimer, &QTimer::timeout, this, [this] { finish(true); });
    // The ten seconds cover lookup, connection and handshake together, not each step.
    _guardTimer->start(10000);

    _dnsLookup = new QDnsLookup(QDnsLookup::A, _host, this);
    if (!testNameserver().isNull())
        _dnsLookup->setNameserver(testNameserver());
    connect(_dnsLookup, &QDnsLookup::finished, this, [this] {
        _dnsMs = _runClock.elapsed();
        if (_dnsLookup && _dnsLookup->error() == QDnsLookup::NoError)
            connectTls();
        else
            finish(false);
    });
    _dnsLookup->lookup();
}

void NetworkQualityProbe::connectTls()
{
    _socket = new QSslSocket(this);
    // The clock runs from the start of the probe, so the lookup is subtracted: connected at 50 ms
    // after a 20 ms lookup gives 30. The socket gets the host name, not the looked-up address, so
    // its own resolving counts here.
    connect(_socket, &QSslSocket::connected, this, [this] { _tcpMs = std::max<qint64>(0, _runClock.elapsed() - _dnsMs); });
    connect(_socket, &QSslSocket::encrypted, this, [this] { finish(false); });
    // An error ends the run as a failure but not as a timeout; it still raises the number of runs
    // and so lowers the timeout rate.
    connect(_socket, &QAbstractSocket::errorOccurred, this, [this] { finish(false); });
    _socket->connectToHostEncrypted(_host, _port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void NetworkQualityProbe::finish(bool timedOut)
{
    // Only the first ending of a run counts.
    if (!_running)
        return;
    _running = false;
    ++_probeCount;
    if (timedOut)
        ++_timeoutCount;
    const qint64 tlsMs = std::max<qint64>(0, _runClock.elapsed() - _tcpMs - _dnsMs);
    // A run whose handshake failed still gives a sample if TCP connected. A connect time that
    // rounds to 0 ms is not kept.
    if (!timedOut && _tcpMs > 0) {
        _rttSamples.append(double(_tcpMs));
        if (_rttSamples.size() > 60)
            _rttSamples.removeFirst();
    }
    const QJsonObject payload{
        {QStringLiteral("host"), _host},
        {QStringLiteral("dnsMs"), _dnsMs},
        {QStringLiteral("tcpMs"), _tcpMs},
        {QStringLiteral("tlsMs"), tlsMs},
        {QStringLiteral("rttP50Ms"), percentile(0.5)},
        {QStringLiteral("rttP95Ms"), percentile(0.95)},
        {QStringLiteral("timeoutRate"), _probeCount > 0 ? double(_timeoutCount) / double(_probeCount) : 0.0},
    };
    // Tear the run down before announcing it, so a receiver may start the next run.
    if (_guardTimer) {
        _guardTimer->stop();
        _guardTimer->deleteLater();
    }
    if (_socket) {
        // Disconnected first, so that abort() cannot call back into this object. Deletion is
        // deferred because finish() may be running inside a signal of the very object it releases.
        _socket->disconnect(this);
        _socket->abort();
        _socket->deleteLater();
    }
    if (_dnsLookup) {
        _dnsLookup->disconnect(this);
        _dnsLookup->deleteLater();
    }
    _guardTimer.clear();
    _socket.clear();
    _dnsLookup.clear();
    emit probeFinished(payload);
}

double NetworkQualityProbe::percentile(double fraction) const
{
    if (_rttSamples.isEmpty())
        return 0;
    // Sorts a copy, since _rttSamples must stay in order of arrival for finish() to drop the
    // oldest.
    QList<double> sorted = _rttSamples;
    std::sort(sorted.begin(), sorted.end());
    // Rounds down to an existing sample without interpolating: with 60 samples, 59 * 0.95 = 56.05
    // picks index 56, and the median picks index 29.
    qsizetype index = qsizetype((sorted.size() - 1) * fraction);
    index = std::clamp<qsizetype>(index, 0, sorted.size() - 1);
    return sorted.at(index);
}

}
