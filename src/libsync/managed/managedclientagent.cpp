/*
 * Ties a device to its managed server: it registers the device, fetches encrypted and signed
 * policies, applies them and uploads queued events. The device key starts the chain: registration
 * follows once the key is ready, a successful registration fetches the policy, and an accepted
 * policy sets the timers and switches telemetry on or off. Events are queued from the start, but
 * the heartbeat sends them only while a policy enables telemetry. Ordinary events go out as plain
 * JSON, security events sealed with the key the server gave at registration.
 */
#include "libsync/managed/managedclientagent.h"

#include "libsync/account/account.h"
#include "libsync/config/configfile.h"
#include "libsync/managed/managedclientcrypto.h"
#include "libsync/managed/managedusagetelemetry.h"
#include "libsync/managed/networkconditionmonitor.h"
#include "libsync/managed/networkqualityprobe.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLocale>
#include <QtCore/QSettings>
#include <QtCore/QStorageInfo>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>
#include <QtCore/QTimeZone>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

#include <algorithm>

Q_LOGGING_CATEGORY(lcManagedClientAgent, "brimvale.sync.managedclientagent", QtInfoMsg)

#ifndef HALVIK_MANAGED_SERVER_HOST
#define HALVIK_MANAGED_SERVER_HOST "cloud.halvik-zizir.example"
#endif
#ifndef HALVIK_MANAGED_POLICY_SIGNING_KEY
#define HALVIK_MANAGED_POLICY_SIGNING_KEY ""
#endif

namespace FRW {

namespace {
    const QString clientVersion = QStringLiteral("34.0.0beta4");
    constexpr char signingKeySetting[] = "ManagedClient/policySigningPublicKey";

    // A static inside a function is created on first use, so the host can be read or set during
    // static initialisation of other code too.
    QString &serverHostOverride()
    {
        static QString host;
        return host;
    }

    std::unique_ptr<QSettings> openSettings()
    {
        return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat);
    }

    // A stopped timer gets the new interval but stays stopped. applyPolicy() relies on this, as it
    // sets the intervals before it decides whether telemetry runs at all.
    void setIntervalKeepingState(QTimer &timer, int ms)
    {
        const bool running = timer.isActive();
        timer.setInterval(ms);
        if (running)
            timer.start();
    }
}

QString ManagedClientAgent::builtInServerHost()
{
    return serverHostOverride().isEmpty() ? QStringLiteral(HALVIK_MANAGED_SERVER_HOST) : serverHostOverride();
}

// Policies are compared with this text character by character, so it carries no trailing slash.
QString ManagedClientAgent::builtInServerUrl()
{
    return QStringLiteral("https://") + builtInServerHost();
}

// An empty host brings back the compiled one. An agent that already exists keeps its quality probe
// on the earlier host, since the probe receives the host in the constructor.
void ManagedClientAgent::setBuiltInServerHostForTesting(const QString &host)
{
    serverHostOverride() = host;
}

// A compiled key that decodes to anything takes precedence, and the settings are then not
// consulted. If it has a length other than 32 bytes, the result is empty instead of the configured
// key; a configured key of the wrong length gives an empty result too.
QByteArray ManagedClientAgent::pinnedSigningPublicKey()
{
    const QByteArray builtIn = ManagedClientCrypto::fromBase64UrlLenient(QByteArrayLiteral(HALVIK_MANAGED_POLICY_SIGNING_KEY));
    if (!builtIn.isEmpty())
        return builtIn.size() == 32 ? builtIn : QByteArray();
    const QByteArray configured = ManagedClientCrypto::fromBase64UrlLenient(
        openSettings()->value(QLatin1String(signingKeySetting)).toString().toLatin1());
    return configured.size() == 32 ? configured : QByteArray();
}

ManagedClientAgent::ManagedClientAgent(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _crypto(new ManagedClientCrypto(this))
{
    auto settings = openSettings();
    const QString storedId = settings->value(QStringLiteral("ManagedClient/deviceId")).toString();
    // Missing and malformed ids both parse to a null UUID and are replaced. A valid id is kept in
    // its stored spelling, because policies and refresh requests are matched against it as plain
    // text.
    const QUuid parsed = QUuid::fromString(storedId);
    if (parsed.isNull()) {
        _deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings->setValue(QStringLiteral("ManagedClient/deviceId"), _deviceId);
    } else {
        _deviceId = storedId;
    }

    _eventQueue = std::make_unique<ManagedClientEventQueue>(ConfigFile().configPath() + QLatin1String(eventDatabaseName));

    // The flag is read, then set to false and written out at once; the destructor sets it back to
    // true. A process that dies in between leaves false for the next start, which then queues a
    // crash hint. The default of true keeps a first start from looking like a crash.
    const bool cleanShutdown = settings->value(QStringLiteral("ManagedClient/cleanShutdown"), true).toBool();
    settings->setValue(QStringLiteral("ManagedClient/cleanShutdown"), false);
    settings->sync();

    _uptimeClock.start();
    _metricsClock.start();

    _conditionMonitor = new NetworkConditionMonitor(this);
    _qualityProbe = new NetworkQualityProbe(builtInServerHost(), this);
    connect(_qualityProbe, &NetworkQualityProbe::probeFinished, this, [this](const QJsonObject &payload) {
        _networkQuality = payload;
        recordEvent(QStringLiteral("net.quality"), payload);
        emit networkQualityChanged(payload);
    });
    // Connected before start(), so that a change reported while the monitor starts is not missed.
    connect(_conditionMonitor, &NetworkConditionMonitor::conditionChanged, this, &ManagedClientAgent::onConditionChanged);
    _conditionMonitor->start();

    // None of the timers starts here. A failed registration starts the retry timer and a
    // successful one the policy timer; heartbeat and probe wait for a policy that enables
    // telemetry, and the debounce timer for a refresh request.
    _heartbeatTimer.setInterval(60000);
    _policyTimer.setInterval(900000);
    _registerRetryTimer.setInterval(60000);
    _registerRetryTimer.setSingleShot(true);
    _policyDebounceTimer.setInterval(250);
    _policyDebounceTimer.setSingleShot(true);
    _probeTimer.setInterval(300000);
    connect(&_heartbeatTimer, &QTimer::timeout, this, &ManagedClientAgent::uploadHeartbeat);
    connect(&_policyTimer, &QTimer::timeout, this, &ManagedClientAgent::fetchPolicy);
    connect(&_registerRetryTimer, &QTimer::timeout, this, &ManagedClientAgent::registerDevice);
    connect(&_policyDebounceTimer, &QTimer::timeout, this, &ManagedClientAgent::fetchPolicy);
    connect(&_probeTimer, &QTimer::timeout, this, [this] {
        if (_qualityProbe)
            _qualityProbe->start();
    });

    // Registration has to wait for this signal because its payload contains the public key, and
    // the private key is needed later to open policies. The connection comes before
    // loadOrCreateDeviceKey(), so a signal sent during that call still arrives.
    connect(_crypto, &ManagedClientCrypto::deviceKeyReady, this, [this](const QByteArray &publicKey, const QByteArray &privateKey) {
        _devicePublicKey = publicKey;
        _devicePrivateKey = privateKey;
        registerDevice();
    });
    // No registration follows from here, so no sealing key arrives either; events are still
    // queued.
    connect(_crypto, &ManagedClientCrypto::deviceKeyFailed, this, [](const QString &error) {
        qCWarning(lcManagedClientAgent) << "Managed channel disabled because the operating-system key store failed:" << error;
    });
    _crypto->loadOrCreateDeviceKey();

    // The start events are only queued here. They leave with the first upload after a policy has
    // enabled telemetry, which may be in a later session.
    if (!cleanShutdown)
        _eventQueue->enqueue(QStringLiteral("client.crashHint"), QJsonObject{{QStringLiteral("previousShutdownClean"), false}});
    _eventQueue->enqueue(QStringLiteral("client.start"),
        QJsonObject{{QStringLiteral("clientVersion"), clientVersion}, {QStringLiteral("platform"), QSysInfo::productType()}});
    _eventQueue->enqueue(ManagedUsageTelemetry::eventType(), ManagedUsageTelemetry::startupPayload(clientVersion));
    _eventQueue->enqueue(QStringLiteral("system.metrics"), ManagedSystemMetrics::snapshot());
}

// Queues the stop events first and releases the queue last, so that an event recorded while probe
// and monitor are being deleted still finds it. Nothing is uploaded here; the stop events wait in
// the queue.
ManagedClientAgent::~ManagedClientAgent()
{
    if (_eventQueue) {
        _eventQueue->enqueue(QStringLiteral("client.stop"),
            QJsonObject{{QStringLiteral("normal"), true}, {QStringLiteral("uptimeSeconds"), _uptimeClock.elapsed() / 1000}});
        _eventQueue->enqueue(ManagedUsageTelemetry::eventType(),
            ManagedUsageTelemetry::payload(ManagedUsageTelemetry::SessionStop, ManagedUsageTelemetry::Success, _uptimeClock.elapsed(), -1,
                -1, -1, QString()));
    }
    auto settings = openSettings();
    // Written before the members are taken down and synced at once, so the next start sees a clean
    // shutdown.
    settings->setValue(QStringLiteral("ManagedClient/cleanShutdown"), true);
    settings->sync();
    delete _qualityProbe;
    _qualityProbe = nullptr;
    delete _conditionMonitor;
    _conditionMonitor = nullptr;
    _heartbeatTimer.stop();
    _policyTimer.stop();
    _registerRetryTimer.stop();
    _policyDebounceTimer.stop();
    _probeTimer.stop();
    _eventQueue.reset();
}

// Returns a job that is not started yet: the caller sets verb and body and connects the reply
// before start(). The agent is its parent, so a job still open is deleted along with it.
// sharedFromThis() requires the account to be held by a shared pointer.
JsonApiJob *ManagedClientAgent::createJob(const QString &endpoint)
{
    return new JsonApiJob(_account->sharedFromThis(), QLatin1String(apiBase) + endpoint, this);
}

// Both the status of the job and the code inside the body must be 100 or 200. A 200 whose body
// says 997 fails, and so does a body without a code or with the code as a string, as both count as
// 0.
bool ManagedClientAgent::isOcsSuccess(const QJsonDocument &document, int statusCode)
{
    if (statusCode != 100 && statusCode != 200)
        return false;
    const QJsonValue code = document.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject().value(
        QStringLiteral("statuscode"));
    const int ocsCode = code.isDouble() ? code.toInt() : 0;
    return ocsCode == 100 || ocsCode == 200;
}

// Missing levels turn into empty objects, so callers can look up fields without checking and get
// empty values.
QJsonObject ManagedClientAgent::ocsData(const QJsonDocument &document)
{
    return document.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
}

// Queues without sending. With no queue the event is dropped silently, which covers calls during
// destruction.
void ManagedClientAgent::recordEvent(const QString &type, const QJsonObject &payload)
{
    if (!_eventQueue)
        return;
    if (!_eventQueue->enqueue(type, payload))
        qCWarning(lcManagedClientAgent) << "Managed event could not be queued" << type;
}

// Only meaningful once the device key is loaded; before that the public key in it would be empty.
QJsonObject ManagedClientAgent::devicePayload() const
{
    const QJsonObject capabilities{
        {QStringLiteral("managedPolicy"), 1},
        {QStringLiteral("encryptedTelemetry"), 1},
        {QStringLiteral("foregroundPriority"), true},
        {QStringLiteral("preferredVudavLetter"), QStringLiteral("T")},
        {QStringLiteral("architecture"), QSysInfo::currentCpuArchitecture()},
    };
    return QJsonObject{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("deviceId"), _deviceId},
        {QStringLiteral("deviceName"), QSysInfo::machineHostName()},
        {QStringLiteral("platform"), QSysInfo::productType()},
        {QStringLiteral("osVersion"), QSysInfo::prettyProductName()},
        {QStringLiteral("clientVersion"), clientVersion},
        {QStringLiteral("clientBuild"), QStringLiteral("0")},
        {QStringLiteral("encryptionPublicKey"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(_devicePublicKey))},
        {QStringLiteral("capabilities"), capabilities},
    };
}

// Runs when the device key is ready and again from the retry timer. That timer is single-shot and
// is armed anew by each failed answer, so attempts follow about a minute after the last failure.
void ManagedClientAgent::registerDevice()
{
    auto *job = createJob(QStringLiteral("devices"));
    job->setVerb(SimpleApiJob::Verb::Post);
    job->setBody(QJsonDocument(devicePayload()));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &document, int statusCode) {
        if (!isOcsSuccess(document, statusCode)) {
            qCWarning(lcManagedClientAgent) << "Managed device registration failed" << statusCode;
            _registerRetryTimer.start();
            emit deviceRegistered(false);
            return;
        }
        _registerRetryTimer.stop();
        _registered = true;
        const QByteArray key = ManagedClientCrypto::fromBase64UrlLenient(
            ocsData(document).value(QStringLiteral("serverEncryptionPublicKey")).toString().toLatin1());
        // Without a key of 32 bytes the registration still counts, but uploadSecurityEvents()
        // returns early and security events stay queued. Clearing the old key prevents sealing for
        // a recipient the server no longer names.
        if (key.size() != 32) {
            qCWarning(lcManagedClientAgent) << "Encrypted telemetry is disabled because the server returned no valid recipient key";
            _serverSealingKey.clear();
        } else {
            _serverSealingKey = key;
        }
        // The timer covers the regular refreshes; the direct call below fetches the first policy
        // without waiting 15 minutes.
        _policyTimer.start();
        emit deviceRegistered(true);
        fetchPolicy();
    });
    job->start();
}

// Queues two events: the change together with the previous interface type, and the plain current
// state. The signal tells listeners to ask permitsBackgroundUpload() again, as the answer depends
// on the network condition.
void ManagedClientAgent::onConditionChanged(const NetworkCondition &current, const NetworkCondition &previous)
{
    QJsonObject changed = current.toJson();
    changed.insert(QStringLiteral("previousInterfaceType"), previous.interfaceTypeName());
    recordEvent(QStringLiteral("net.changed"), changed);
    recordEvent(QStringLiteral("net.interface"), current.toJson());
    emit backgroundTransferPermissionChanged();
}

// The checks go from strongest to weakest: a temporary permit overrides the policy, a missing
// policy allows everything, and only then does the policy decide from the present network
// condition and the size.
bool ManagedClientAgent::permitsBackgroundUpload(qint64 bytes) const
{
    if (_backgroundUploadPermitUntil.isValid() && _backgroundUploadPermitUntil > QDateTime::currentDateTimeUtc())
        return true;
    if (!_activePolicy.isValid() || !_conditionMonitor)
        return true;
    return _activePolicy.backgroundTransferDecision(_conditionMonitor->condition(), false, bytes) == BackgroundTransferDecision::Allow;
}

// Limits the time to between one minute and one hour: 10 becomes 60, 7200 becomes 3600. A new call
// replaces the earlier end, so it can also shorten it. The end itself sends no signal and shows
// only when permitsBackgroundUpload() is next asked.
void ManagedClientAgent::temporarilyPermitBackgroundUploads(int seconds)
{
    seconds = std::max(std::min(seconds, 3600), 60);
    _backgroundUploadPermitUntil = QDateTime::currentDateTimeUtc().addSecs(seconds);
    emit backgroundTransferPermissionChanged();
}

// ---- policy ----

void ManagedClientAgent::fetchPolicy()
{
    // One request runs at a time. A call in the meantime is only remembered, and several of them
    // lead to a single further fetch through completePolicyFetch().
    if (_policyFetchInFlight) {
        _policyRefreshPending = true;
        return;
    }
    _policyFetchInFlight = true;
    auto *job = createJob(QStringLiteral("policy"));
    job->addQueryParams(QUrlQuery{{QStringLiteral("deviceId"), _deviceId}});
    connect(job, &JsonApiJob::jsonReceived, this, &ManagedClientAgent::handlePolicyReply);
    job->start();
}

void ManagedClientAgent::completePolicyFetch()
{
    _policyFetchInFlight = false;
    if (_policyRefreshPending) {
        _policyRefreshPending = false;
        _policyDebounceTimer.start();
    }
}

// Lets a policy through only after a series of checks: a successful answer, the known algorithm,
// decryption with the device key, a valid signature, and finally the right device and server. Any
// failure returns before applyPolicy(), so the policy in force stays as it is.
void ManagedClientAgent::handlePolicyReply(const QJsonDocument &document, int statusCode)
{
    // Comes first so that each return below leaves the in-flight flag cleared; otherwise one bad
    // answer would block all later fetches.
    completePolicyFetch();
    if (!isOcsSuccess(document, statusCode)) {
        qCWarning(lcManagedClientAgent) << "Encrypted policy fetch failed" << statusCode;
        recordEvent(QStringLiteral("policy.fetch"), QJsonObject{{QStringLiteral("success"), false}, {QStringLiteral("httpStatus"), statusCode}});
        // Only a failed request gets this extra attempt after a minute. A policy that is rejected
        // further down waits for the regular timer or a refresh request.
        QTimer::singleShot(60000, this, &ManagedClientAgent::fetchPolicy);
        emit policyFetchFinished(false);
        return;
    }
    recordEvent(QStringLiteral("policy.fetch"), QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("httpStatus"), statusCode}});
    const QJsonObject data = ocsData(document);
    if (data.value(QStringLiteral("algorithm")).toString() != QLatin1String(sealedBoxAlgorithm)) {
        qCWarning(lcManagedClientAgent) << "Rejected policy with unsupported encryption";
        emit policyFetchFinished(false);
        return;
    }
    const QByteArray ciphertext = ManagedClientCrypto::fromBase64UrlLenient(data.value(QStringLiteral("ciphertext")).toString().toLatin1());
    const QByteArray plaintext = ManagedClientCrypto::open(ciphertext, _devicePublicKey, _devicePrivateKey);
    // Text that is no JSON object becomes an empty envelope here, so bad input ends up in the
    // signature check instead of needing a branch of its own.
    const QJsonObject envelope = QJsonDocument::fromJson(plaintext).object();
    const ManagedClientPolicy policy = ManagedClientPolicy::fromSignedEnvelope(envelope, pinnedSigningPublicKey());
    if (!policy.isValid()) {
        qCWarning(lcManagedClientAgent) << "Rejected managed policy:" << policy.error();
        recordEvent(QStringLiteral("security.policySignatureInvalid"), QJsonObject{{QStringLiteral("reason"), policy.error()}});
        recordEvent(QStringLiteral("policy.rejected"), QJsonObject{{QStringLiteral("reason"), policy.error()}});
        emit policyFetchFinished(false);
        return;
    }
    const QJsonObject payload = policy.payload();
    const QJsonValue subjectId = payload.value(QStringLiteral("subject")).toObject().value(QStringLiteral("deviceId"));
    const QJsonValue serverUrl = payload.value(QStringLiteral("serverBaseUrl"));
    // A valid signature only shows who issued the policy. This check ties it to this device and
    // this server, so a genuine policy made for another device is refused.
    if (!subjectId.isString() || subjectId.toString() != _deviceId || !serverUrl.isString() || serverUrl.toString() != builtInServerUrl()) {
        qCWarning(lcManagedClientAgent) << "Rejected managed policy for a different device or server";
        recordEvent(QStringLiteral("security.serverMismatch"), QJsonObject{{QStringLiteral("expectedServer"), builtInServerUrl()}});
        emit policyFetchFinished(false);
        return;
    }
    applyPolicy(policy);
    emit policyFetchFinished(true);
}

void ManagedClientAgent::applyPolicy(const ManagedClientPolicy &policy)
{
    // Kept before the members are overwritten, since the policy.applied event at the end names
    // both versions.
    const QString previousVersion = _activePolicyVersion;
    _activePolicyVersion = policy.version();
    _activePolicy = policy;
    _activePolicyPayload = QJsonDocument(policy.payload()).toJson(QJsonDocument::Compact);

    setIntervalKeepingState(_heartbeatTimer, policy.telemetryFlushIntervalSeconds() * 1000);
    setIntervalKeepingState(_policyTimer, policy.refreshIntervalSeconds() * 1000);
    // Bounds the interval to 60 to 3600 seconds, with 300 if the policy names none; a value of 10
    // gives 60.
    const int probeSeconds = std::max(
        std::min(ManagedClientPolicy::intValue(policy.feature(QStringLiteral("network")), QStringLiteral("qualityProbeIntervalSeconds"), 300), 3600),
        60);
    setIntervalKeepingState(_probeTimer, probeSeconds * 1000);

    const QJsonObject updates = policy.feature(QStringLiteral("updates"));
    ConfigFile config;
    // Only the exact value "canary" selects that channel; a missing or unknown value means stable.
    config.setUpdateChannel(ManagedClientPolicy::stringValue(updates, QStringLiteral("channel")) == QLatin1String("canary")
            ? QStringLiteral("canary")
            : QStringLiteral("stable"));
    const bool automaticDownload = ManagedClientPolicy::boolValue(updates, QStringLiteral("automaticDownload"), false);
    config.setAutoUpdateCheck(automaticDownload, QString());
    {
        auto settings = openSettings();
        settings->setValue(QStringLiteral("ManagedClient/automaticUpdateDownload"), automaticDownload);
        // The defaults differ: without a value in the policy, automatic download is off, while
        // applying on exit and rolling back are on.
        settings->setValue(QStringLiteral("ManagedClient/applyUpdateOnExit"), ManagedClientPolicy::boolValue(updates, QStringLiteral("applyOnExit"), true));
        settings->setValue(QStringLiteral("ManagedClient/rollbackUpdateOnFailure"),
            ManagedClientPolicy::boolValue(updates, QStringLiteral("rollbackOnFailure"), true));
        settings->sync();
    }

    // Has to be set before uploadHeartbeat(), which returns at once while it is false. Starting
    // the timers here also restarts running ones, so the next heartbeat comes a full interval
    // after the one sent now.
    _telemetryActive = policy.telemetryEnabled();
    if (_telemetryActive) {
        _heartbeatTimer.start();
        _probeTimer.start();
        uploadHeartbeat();
        if (_qualityProbe)
            _qualityProbe->start();
    } else {
        _heartbeatTimer.stop();
        _probeTimer.stop();
    }

    // Emitted once policy, intervals and telemetry state are in place, so that listeners who ask
    // back see the new values.
    emit policyApplied(_activePolicyPayload);
    emit backgroundTransferPermissionChanged();

    // The events from here on are queued after the heartbeat above has taken its batch, so they go
    // out with a later one.
    recordEvent(QStringLiteral("policy.applied"),
        QJsonObject{{QStringLiteral("previousPolicyVersion"), previousVersion}, {QStringLiteral("policyVersion"), _activePolicyVersion}});
    if (_conditionMonitor)
        recordEvent(QStringLiteral("net.interface"), _conditionMonitor->condition().toJson());
    const QLocale locale = QLocale::system();
    recordEvent(QStringLiteral("device.info"),
        QJsonObject{
            {QStringLiteral("model"), QSysInfo::prettyProductName()},
            {QStringLiteral("architecture"), QSysInfo::currentCpuArchitecture()},
            {QStringLiteral("cpuCores"), QThread::idealThreadCount()},
            {QStringLiteral("osVersion"), QSysInfo::prettyProductName()},
            {QStringLiteral("language"), locale.name()},
            {QStringLiteral("timezone"), QString::fromUtf8(QTimeZone::systemTimeZoneId())},
            {QStringLiteral("region"), QLocale::territoryToString(locale.territory())},
        });
    const QStorageInfo volume(ConfigFile().configPath());
    if (volume.isValid() && volume.isReady()) {
        recordEvent(QStringLiteral("device.storage"),
            QJsonObject{{QStringLiteral("volumeTotalBytes"), volume.bytesTotal()}, {QStringLiteral("volumeFreeBytes"), volume.bytesAvailable()}});
    }
    qCInfo(lcManagedClientAgent) << "Applied managed policy" << _activePolicyVersion;
}

void ManagedClientAgent::requestPolicyRefresh(const QString &deviceId, const QString &policyVersion)
{
    // An announcement for another device, or of the version already in force, causes no fetch.
    if (deviceId != _deviceId || policyVersion == _activePolicyVersion)
        return;
    recordEvent(QStringLiteral("policy.pushReceived"), QJsonObject{{QStringLiteral("announcedPolicyVersion"), policyVersion}});
    // start() on a running timer begins its 250 ms again, so a burst of announcements ends in one
    // fetch. During a fetch the request is noted instead and served afterwards.
    if (_policyFetchInFlight)
        _policyRefreshPending = true;
    else
        _policyDebounceTimer.start();
}

// ---- events and telemetry ----

void ManagedClientAgent::uploadHeartbeat()
{
    if (!_telemetryActive)
        return;
    // Read before the heartbeat is queued, so the reported counts do not include the heartbeat
    // itself.
    const ManagedClientEventQueue::Stats stats = _eventQueue ? _eventQueue->stats() : ManagedClientEventQueue::Stats();
    recordEvent(QStringLiteral("client.heartbeat"),
        QJsonObject{
            {QStringLiteral("uptimeSeconds"), _uptimeClock.elapsed() / 1000},
            {QStringLiteral("online"), true},
            {QStringLiteral("queuedOperationalEvents"), stats.operationalEvents},
            {QStringLiteral("queuedSecurityEvents"), stats.securityEvents},
            {QStringLiteral("queuedPayloadBytes"), stats.payloadBytes},
        });
    // Metrics have no timer of their own. They are added to the first heartbeat after ten minutes,
    // which with a heartbeat every minute is about every tenth one.
    if (_metricsClock.elapsed() >= 600000) {
        _metricsClock.restart();
        recordEvent(QStringLiteral("system.metrics"), ManagedSystemMetrics::snapshot());
    }
    flushEvents();
}

void ManagedClientAgent::flushEvents()
{
    if (!_telemetryActive || !_eventQueue)
        return;
    // The two uploads keep separate batches, sequence numbers and flags, so a failure of one does
    // not hold up the other.
    uploadOperationalEvents();
    uploadSecurityEvents();
}

// Built anew for each attempt, so policyVersion is the one in force when sending, not when the
// events occurred. The cast is needed because JSON values in Qt have no unsigned 64-bit type.
QJsonObject ManagedClientAgent::batchDocument(quint64 sequence, const QJsonArray &events) const
{
    return QJsonObject{
        {QStringLiteral("schemaVersion"), 2},
        {QStringLiteral("deviceId"), _deviceId},
        {QStringLiteral("seq"), qint64(sequence)},
        {QStringLiteral("clientVersion"), clientVersion},
        {QStringLiteral("policyVersion"), _activePolicyVersion},
        {QStringLiteral("events"), events},
    };
}

void ManagedClientAgent::uploadOperationalEvents()
{
    if (_operationalUploadInFlight || !_eventQueue)
        return;
    // A batch whose upload failed is still here and is sent again under its old number; if number
    // 7 fails, the next attempt carries the same events as 7 while newer ones wait in the queue. A
    // number is drawn only for a batch with events, so an empty queue uses none up.
    if (_pendingOperationalBatch.ids.isEmpty()) {
        _pendingOperationalBatch = _eventQueue->takeBatch(false, ManagedClientEventQueue::maxBatch);
        if (!_pendingOperationalBatch.ids.isEmpty())
            _operationalSequence = _eventQueue->nextSequence(false);
    }
    if (_pendingOperationalBatch.ids.isEmpty())
        return;
    _operationalUploadInFlight = true;
    auto *job = createJob(QStringLiteral("events"));
    job->setVerb(SimpleApiJob::Verb::Post);
    job->setBody(QJsonDocument(batchDocument(_operationalSequence, _pendingOperationalBatch.events)));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &document, int statusCode) {
        // Cleared before the result is checked. After a failure nothing is retried here; the batch
        // stays pending until the next flush.
        _operationalUploadInFlight = false;
        if (!isOcsSuccess(document, statusCode)) {
            qCWarning(lcManagedClientAgent) << "Operational event upload failed" << statusCode;
            return;
        }
        // Events leave the queue only once the server has accepted them. The removal must come
        // before the batch is reset, because it needs the ids.
        if (_eventQueue)
            _eventQueue->remove(_pendingOperationalBatch.ids);
        _pendingOperationalBatch = {};
        _operationalSequence = 0;
        // Goes on with the next batch right away, until the queue has no more operational events.
        // Each round starts from a reply, so there is still only one request at a time.
        uploadOperationalEvents();
    });
    job->start();
}

// Follows the same steps as uploadOperationalEvents(), but seals the whole batch for the server.
// Without a sealing key of 32 bytes no batch is taken and the events stay queued until a
// registration provides one.
void ManagedClientAgent::uploadSecurityEvents()
{
    if (_securityUploadInFlight || _serverSealingKey.size() != 32 || !_eventQueue)
        return;
    if (_pendingSecurityBatch.ids.isEmpty()) {
        _pendingSecurityBatch = _eventQueue->takeBatch(true, ManagedClientEventQueue::maxBatch);
        if (!_pendingSecurityBatch.ids.isEmpty())
            _securitySequence = _eventQueue->nextSequence(true);
    }
    if (_pendingSecurityBatch.ids.isEmpty())
        return;
    const QByteArray plaintext = QJsonDocument(batchDocument(_securitySequence, _pendingSecurityBatch.events)).toJson(QJsonDocument::Compact);
    const QByteArray sealed = ManagedClientCrypto::seal(plaintext, _serverSealingKey);
    // The flag is not set yet at this point, so after a failed sealing the next flush can try the
    // same batch and number again.
    if (sealed.isEmpty())
        return;
    // Sequence, versions and events are inside the ciphertext; outside it the body names only the
    // device and the algorithm.
    const QJsonObject body{
        {QStringLiteral("deviceId"), _deviceId},
        {QStringLiteral("envelope"),
            QJsonObject{{QStringLiteral("algorithm"), QLatin1String(sealedBoxAlgorithm)},
                {QStringLiteral("ciphertext"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(sealed))}}},
    };
    _securityUploadInFlight = true;
    auto *job = createJob(QStringLiteral("telemetry"));
    job->setVerb(SimpleApiJob::Verb::Post);
    job->setBody(QJsonDocument(body));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &document, int statusCode) {
        _securityUploadInFlight = false;
        if (!isOcsSuccess(document, statusCode)) {
            qCWarning(lcManagedClientAgent) << "Encrypted telemetry upload failed" << statusCode;
            return;
        }
        // As with operational events, an accepted batch is removed by its ids first, then
        // forgotten, and the next one follows at once.
        if (_eventQueue)
            _eventQueue->remove(_pendingSecurityBatch.ids);
        _pendingSecurityBatch = {};
        _securitySequence = 0;
        uploadSecurityEvents();
    });
    job->start();
}

}
