// Managed releases: a signed rollout in the device policy leads to the
// manifest (one "deviceId", no redirect), a package checked by its digest
// and signature, and a recorded installer whose start is gated; every step is
// reported as a managed event. The update server is the development server's.

#include "updaterfixture.h"

#include "gui/folders/folderman.h"
#include "devserver/managedclientapi.h"
#include "libsync/managed/managedclientcrypto.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace UpdaterTest;

namespace {
// The same id goes into the manifest, the publish calls and applyManagedPolicy. The redirect
// target in manifestFailuresStopTheFlow spells it out again as a literal, so a change here must be
// made there too.
const QString deviceId = QStringLiteral("device-1");

// One release as the server publishes it and the policy orders it.
struct Release
{
    QString releaseId = QStringLiteral("r-35");
    QString version = QStringLiteral("35.0.0.0");
    // 15 bytes repeated 100 times make 1500 bytes. The content is no real installer; the tests
    // need only its digest and its signature to match.
    QByteArray package = QByteArray("MSI package 35\n").repeated(100);
    // policyFor writes this flag twice, as silentInstall and negated as requiresUserConfirmation,
    // so the two fields can't contradict each other.
    bool silent = false;
    // Null orders the release without a maintenance window; closedMaintenanceWindowDefersTheStart
    // puts an object with startAt and endAt here.
    QJsonValue window = QJsonValue::Null;

    // The release id is only in the directory part. The tests expect the download in the config
    // directory under the last path segment, so two releases share one local file name.
    QString packagePath() const { return QStringLiteral("/update/managed/%1/HalvikZizir.msi").arg(releaseId); }
    QString manifestPath() const { return QStringLiteral("/update/managed/%1/manifest.json").arg(releaseId); }
};
}

// Tests the whole flow against the server in the fixture: a test publishes a Release, gets the
// matching policy text from publishAndOrder or policyFor, hands it to a fresh updater and compares
// the emitted events, the requests the server saw, the stored settings and the files on disk.
// Server, settings and config directory are shared by the tests and are reset by init before each
// one. _releaseSigner is built from the address of _f.server, so _f has to stay declared before
// it.
class TestManagedUpdateRollout : public QObject
{
    Q_OBJECT

    Fixture _f;
    // Releases are signed with the development server's Ed25519 key.
    DevServer::ManagedClientApi _releaseSigner{&_f.server};

    // The id "k1" must equal the releaseKeyId that policyFor writes, because the key for the
    // rollout signature is listed under it.
    QJsonObject releaseKeys() const
    {
        return {{QStringLiteral("k1"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(_releaseSigner.policySigningPublicKey()))}};
    }

    QString packageUrl(const Release &r) const { return _f.url(r.packagePath()).toString(); }

    // QJsonObject keeps its keys sorted, so equal releases give byte for byte the same text. The
    // tests rely on that when they call this twice, once to publish the manifest and once to hash
    // it for the policy.
    QByteArray manifestOf(const Release &r) const
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("releaseId"), r.releaseId},
                                 {QStringLiteral("deviceId"), deviceId}, {QStringLiteral("product"), QStringLiteral("halvik-drive")},
                                 {QStringLiteral("channel"), QStringLiteral("stable")}, {QStringLiteral("version"), r.version},
                                 {QStringLiteral("packageUrl"), packageUrl(r)},
                                 {QStringLiteral("packageSha256"), QString::fromLatin1(QCryptographicHash::hash(r.package, QCryptographicHash::Sha256).toHex())}})
            .toJson(QJsonDocument::Compact);
    }

    // Publishes the manifest and the signed package, and returns the policy text that orders the release.
    QByteArray publishAndOrder(const Release &r)
    {
        // The same bytes are published and hashed into the policy; a second formatting of the
        // manifest would break the digest.
        const QByteArray manifest = manifestOf(r);
        _f.updates.publishManifest(r.manifestPath(), deviceId, manifest);
        // Two different keys are in play: signingKey signs the package and leaves a ".sig" next to
        // it, while the rollout in the policy is signed by _releaseSigner.
        _f.updates.publishSignedInstaller(r.packagePath(), r.package, _f.signingKey);
        return policyFor(r, manifest);
    }

    // The manifest is a parameter of its own, so that a test can order one release with the digest
    // of a manifest that describes another.
    QByteArray policyFor(const Release &r, const QByteArray &manifest) const
    {
        // The manifest URL may carry device ids of its own: the updater sends exactly one, the device's.
        QJsonObject rollout{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("releaseId"), r.releaseId},
            {QStringLiteral("product"), QStringLiteral("halvik-drive")}, {QStringLiteral("platform"), QStringLiteral("windows")},
            {QStringLiteral("channel"), QStringLiteral("stable")}, {QStringLiteral("version"), r.version},
            {QStringLiteral("manifestUrl"), QString(_f.url(r.manifestPath()).toString() + QStringLiteral("?deviceId=other&lang=en&deviceId=x"))},
            {QStringLiteral("manifestSha256"), QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex())},
            {QStringLiteral("packageUrl"), packageUrl(r)},
            {QStringLiteral("packageSha256"), QString::fromLatin1(QCryptographicHash::hash(r.package, QCryptographicHash::Sha256).toHex())},
            {QStringLiteral("releaseKeyId"), QStringLiteral("k1")}, {QStringLiteral("rolloutPercent"), 100},
            {QStringLiteral("requiresUserConfirmation"), !r.silent}, {QStringLiteral("silentInstall"), r.silent},
            {QStringLiteral("maintenanceWindow"), r.window}};
        // The signature comes last, because canonicalRelease builds the signed text from the
        // rollout as it is filled at this point. A field added further down would not be part of
        // what was signed.
        rollout.insert(QStringLiteral("releaseSignature"),
            QString::fromLatin1(ManagedClientCrypto::toBase64Url(_releaseSigner.signPolicy(ManagedUpdateRollout::canonicalRelease(rollout)))));
        // The updater finds the order under features, updates, rollout; policies lacking that last
        // object are covered by policiesWithoutARolloutWithdrawOnlyManagedInstallers.
        return QJsonDocument(QJsonObject{{QStringLiteral("features"),
                                 QJsonObject{{QStringLiteral("updates"), QJsonObject{{QStringLiteral("channel"), QStringLiteral("stable")},
                                                                            {QStringLiteral("rollout"), rollout}}}}}})
            .toJson(QJsonDocument::Compact);
    }

    // The release keys have to be set before applyManagedPolicy is called: without them a
    // correctly signed rollout ends with code 1001, as withoutReleaseKeysNoSignedReleaseIsValid
    // shows.
    std::unique_ptr<NSISUpdater> makeUpdater()
    {
        auto updater = std::make_unique<NSISUpdater>(Updater::updateUrl());
        updater->setManagedReleaseKeys(releaseKeys());
        return updater;
    }

    // Turns each signal into "type releaseId code", for example "client.updateFailed r-35 1001",
    // so that a whole sequence can be compared at once, order included. Code 0 stands in the
    // events that report no failure.
    static QStringList events(const QSignalSpy &spy)
    {
        QStringList out;
        for (const auto &e : spy)
            out << QStringLiteral("%1 %2 %3").arg(e.at(0).toString(), e.at(1).toString()).arg(e.at(2).toInt());
        return out;
    }

    // Waits until the updater has emitted its last event of a flow (a download or a failure).
    static bool flowEnds(const QSignalSpy &spy, int count)
    {
        QElapsedTimer timer;
        timer.start();
        // qWait runs the event loop, which the network replies need. The loop gives up after 20
        // seconds and ends as soon as the count is reached.
        while (spy.size() < count && timer.elapsed() < 20000)
            QTest::qWait(10);
        // Equality also rejects a surplus that is already there, but an event arriving later goes
        // unnoticed here. A true result doesn't tell success from failure, so callers still
        // compare the events.
        return spy.size() == count;
    }

    // Writes a small file and the two settings that record it, without the managedInstaller key.
    // Tests that need a managed one set that key afterwards. A failing QVERIFY in here leaves only
    // this helper, not the test that called it.
    void recordUnmanagedInstaller()
    {
        const QString path = _f.configPath() + QStringLiteral("setup.exe");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("exe");
        const auto s = _f.settings();
        s->setValue(QStringLiteral("Updater/updateAvailable"), path);
        s->setValue(QStringLiteral("Updater/updateTargetVersion"), QStringLiteral("35.0.0.0"));
    }

private Q_SLOTS:
    void initTestCase() { _f.setUp(); }
    // Qt Test calls this before every test function and again before every data row, so no row
    // sees the files, settings or requests of the one before.
    void init() { _f.reset(); }

    void orderedReleaseIsFetchedVerifiedAndRecorded()
    {
        const Release release;
        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        // The argument is evaluated first, so manifest, package and signature are on the server
        // before the updater sees the policy.
        updater->applyManagedPolicy(publishAndOrder(release), deviceId);
        QVERIFY(flowEnds(spy, 2));
        QCOMPARE(events(spy), (QStringList{QStringLiteral("client.updateCheck r-35 0"), QStringLiteral("client.updateDownloaded r-35 0")}));
        QCOMPARE(updater->downloadState(), int(FRUpdater::ReadyToInstall));

        const auto gets = _f.server.requests("GET");
        // The order matters: the manifest is fetched first, then the package, then its signature.
        QCOMPARE(_f.getPaths(), (QStringList{release.manifestPath(), release.packagePath(), release.packagePath() + QStringLiteral(".sig")}));
        // The ordered URL carried deviceId=other and deviceId=x. Both must be gone and the
        // device's own id be there once, while the unrelated lang parameter survives.
        QCOMPARE(QUrlQuery(QString::fromLatin1(gets.at(0).query)).allQueryItemValues(QStringLiteral("deviceId")), QStringList{deviceId});
        QCOMPARE(QUrlQuery(QString::fromLatin1(gets.at(0).query)).queryItemValue(QStringLiteral("lang")), QStringLiteral("en"));

        const QString installer = _f.configPath() + QStringLiteral("HalvikZizir.msi");
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateAvailable")).toString(), installer);
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateTargetVersion")).toString(), QStringLiteral("35.0.0.0"));
        QCOMPARE(_f.setting(QStringLiteral("Updater/managedInstaller")).toBool(), true);
        // This key is true only for a release ordered as silent; here the user has to start the
        // installer.
        QCOMPARE(_f.setting(QStringLiteral("Updater/managedSilentInstallerVerified")).toBool(), false);
        QCOMPARE(_f.setting(QStringLiteral("Updater/managedReleaseId")).toString(), QStringLiteral("r-35"));

        // Verified in this process: the button starts it through the Windows Installer.
        QVERIFY(quitsApplication([&] { updater->slotStartInstaller(); }));
        QCOMPARE(platform::processStarts().size(), 1);
        QCOMPARE(platform::processStarts().at(0).program, QStringLiteral("powershell.exe"));
    }

    void invalidRolloutIsReportedAndWithdrawsAManagedInstaller()
    {
        Release release;
        release.version = QStringLiteral("34.0.0.0"); // not newer than the running client
        // The release is fully published and signed, so its version is the one thing that can get
        // it refused.
        const QByteArray policy = publishAndOrder(release);
        recordUnmanagedInstaller();
        // Turns the recorded installer into a managed one, which a refused rollout must remove.
        _f.settings()->setValue(QStringLiteral("Updater/managedInstaller"), true);

        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(policy, deviceId);
        // There is no waiting here: the rollout is refused within the call, so both events must
        // already have been emitted.
        QCOMPARE(events(spy), (QStringList{QStringLiteral("client.updateCheck r-35 0"), QStringLiteral("client.updateFailed r-35 1001")}));
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
        QVERIFY(!QFile::exists(_f.configPath() + QStringLiteral("setup.exe")));
        // Not even the manifest is requested, which shows that the rollout is validated before any
        // network access.
        QCOMPARE(_f.server.requests().size(), 0);
    }

    void withoutReleaseKeysNoSignedReleaseIsValid()
    {
        // The built-in release key set is empty: no rollout validates.
        auto updater = std::make_unique<NSISUpdater>(Updater::updateUrl());
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        // The same order succeeds in orderedReleaseIsFetchedVerifiedAndRecorded, where the updater
        // gets its keys from makeUpdater. The missing key set is the only difference.
        updater->applyManagedPolicy(publishAndOrder(Release()), deviceId);
        QCOMPARE(events(spy), (QStringList{QStringLiteral("client.updateCheck r-35 0"), QStringLiteral("client.updateFailed r-35 1001")}));
    }

    void policiesWithoutARolloutWithdrawOnlyManagedInstallers_data()
    {
        QTest::addColumn<QByteArray>("policy");
        QTest::addColumn<bool>("managed");
        // Expected result: file and settings are both gone. A policy that can't be parsed counts
        // like one without a rollout, so it withdraws a managed installer as well.
        QTest::addColumn<bool>("wiped");
        QTest::newRow("not JSON, managed") << QByteArray("not json") << true << true;
        QTest::newRow("JSON array, managed") << QByteArray("[1]") << true << true;
        QTest::newRow("no rollout, managed") << QByteArray(R"({"features":{"updates":{"channel":"stable"}}})") << true << true;
        QTest::newRow("no rollout, ordinary installer") << QByteArray(R"({"features":{}})") << false << false;
    }

    void policiesWithoutARolloutWithdrawOnlyManagedInstallers()
    {
        QFETCH(QByteArray, policy);
        QFETCH(bool, managed);
        QFETCH(bool, wiped);
        recordUnmanagedInstaller();
        if (managed)
            _f.settings()->setValue(QStringLiteral("Updater/managedInstaller"), true);
        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(policy, deviceId);
        // Without a rollout there is no release to report on, so even the withdrawal of an
        // installer stays silent.
        QCOMPARE(spy.size(), 0);
        QCOMPARE(QFile::exists(_f.configPath() + QStringLiteral("setup.exe")), !wiped);
        QCOMPARE(_f.presentUpdaterKeys().isEmpty(), wiped);
    }

    void manifestFailuresStopTheFlow_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("server error") << "500";
        QTest::newRow("redirect is not followed") << "redirect";
        QTest::newRow("manifest changed") << "changed";
        QTest::newRow("manifest of another release") << "otherRelease";
    }

    void manifestFailuresStopTheFlow()
    {
        QFETCH(QString, failure);
        const Release release;
        // Not const, because the last branch replaces the policy with one made for a different
        // manifest.
        QByteArray policy = publishAndOrder(release);
        if (failure == QLatin1String("500")) {
            _f.server.addFault(DevServer::Fault{"GET", release.manifestPath(), 500});
        } else if (failure == QLatin1String("redirect")) {
            // A valid manifest waits at the redirect target. An updater that followed the redirect
            // would carry on to the package, and the checks on events and requests below would
            // fail.
            _f.updates.publishManifest(QStringLiteral("/update/elsewhere.json"), deviceId, manifestOf(release));
            DevServer::Fault redirect{"GET", release.manifestPath(), 302};
            redirect.headers = {{"Location", _f.url(QStringLiteral("/update/elsewhere.json?deviceId=device-1")).toEncoded()}};
            _f.server.addFault(redirect);
        } else if (failure == QLatin1String("changed")) {
            // One trailing space leaves the JSON valid but changes its SHA-256, so only the digest
            // check can catch it.
            _f.updates.publishManifest(release.manifestPath(), deviceId, manifestOf(release) + " ");
        } else {
            // Its digest is the signed one, but it names another release.
            Release other = release;
            other.releaseId = QStringLiteral("r-36");
            _f.updates.publishManifest(release.manifestPath(), deviceId, manifestOf(other));
            // The policy is signed anew with the digest of the r-36 manifest but still orders
            // r-35. Signature and digest both hold, which leaves the comparison of the release ids
            // to stop the flow.
            policy = policyFor(release, manifestOf(other));
        }
        recordUnmanagedInstaller();
        const QStringList keysBefore = _f.presentUpdaterKeys();

        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(policy, deviceId);
        QVERIFY(flowEnds(spy, 2));
        // All four rows share code 1002: the event doesn't tell a failed request from a manifest
        // with the wrong content.
        QCOMPARE(events(spy), (QStringList{QStringLiteral("client.updateCheck r-35 0"), QStringLiteral("client.updateFailed r-35 1002")}));
        // A single GET means that the manifest is neither retried nor followed by a request for
        // the package.
        QCOMPARE(_f.getPaths(), QStringList{release.manifestPath()});
        // An installer recorded before stays.
        QCOMPARE(_f.presentUpdaterKeys(), keysBefore);
        QVERIFY(QFile::exists(_f.configPath() + QStringLiteral("setup.exe")));
    }

    void packageFailures_data()
    {
        QTest::addColumn<QString>("failure");
        // The code names the step that failed: 1003 for the package download, 1004 for its digest
        // and 1005 for its signature, whether wrong or missing.
        QTest::addColumn<int>("code");
        QTest::newRow("download fails") << "404" << 1003;
        QTest::newRow("redirect is not followed") << "redirect" << 1003;
        QTest::newRow("digest differs") << "digest" << 1004;
        QTest::newRow("signed with another key") << "otherKey" << 1005;
        QTest::newRow("unsigned") << "unsigned" << 1005;
    }

    void packageFailures()
    {
        QFETCH(QString, failure);
        QFETCH(int, code);
        const Release release;
        const QByteArray policy = publishAndOrder(release);
        if (failure == QLatin1String("404")) {
            _f.updates.unpublish(release.packagePath());
        } else if (failure == QLatin1String("redirect")) {
            DevServer::Fault redirect{"GET", release.packagePath(), 302};
            redirect.headers = {{"Location", _f.url(release.packagePath() + QStringLiteral("x")).toEncoded()}};
            _f.server.addFault(redirect);
        } else if (failure == QLatin1String("digest")) {
            // The altered bytes get a signature that is valid for them, so the digest in the
            // policy is the only thing they fail.
            _f.updates.publishSignedInstaller(release.packagePath(), release.package + "!", _f.signingKey);
        } else if (failure == QLatin1String("otherKey")) {
            // The package bytes stay as ordered and the signature is well formed, but it comes
            // from a freshly generated key that the updater doesn't know.
            _f.updates.publishSignedInstaller(release.packagePath(), release.package, DevServer::UpdateServer::generateSigningKey().first);
        } else {
            // Package and digest are right; just the signature request finds nothing.
            _f.updates.unpublish(release.packagePath() + QStringLiteral(".sig"));
        }
        recordUnmanagedInstaller();
        // The path of the older installer, which a failed managed download must leave recorded.
        const QString previous = _f.setting(QStringLiteral("Updater/updateAvailable")).toString();

        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(policy, deviceId);
        QVERIFY(flowEnds(spy, 2));
        QCOMPARE(events(spy), (QStringList{QStringLiteral("client.updateCheck r-35 0"), QStringLiteral("client.updateFailed r-35 %1").arg(code)}));
        QVERIFY(settles(*updater));
        QCOMPARE(updater->downloadState(), int(FRUpdater::DownloadError));
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateAvailable")).toString(), previous);
        // An invalid value means that the key was never written, which is stricter than reading
        // false: the older installer must not turn into a managed one.
        QCOMPARE(_f.setting(QStringLiteral("Updater/managedInstaller")).isValid(), false);
        QVERIFY(!QFile::exists(_f.configPath() + QStringLiteral("HalvikZizir.msi")));
        // The package is asked for once; a failure doesn't start a second attempt.
        QCOMPARE(_f.getPaths().count(release.packagePath()), 1);
    }

    void laterPolicyWins()
    {
        Release first;
        first.releaseId = QStringLiteral("r-1");
        Release second;
        second.releaseId = QStringLiteral("r-2");
        second.version = QStringLiteral("35.0.0.1");
        const QByteArray firstPolicy = publishAndOrder(first);
        const QByteArray secondPolicy = publishAndOrder(second);
        // The first manifest reply is held on the server until releaseAllHeld, so the second
        // policy surely arrives while the first flow is still waiting.
        _f.server.addFault(DevServer::Fault::heldBack("GET", first.manifestPath(), -1));

        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(firstPolicy, deviceId);
        // Wait for the held request before the next policy; otherwise the first flow might be
        // replaced before it has sent anything.
        QTRY_COMPARE(_f.server.heldReplyCount(), 1);
        updater->applyManagedPolicy(secondPolicy, deviceId);
        // Now the outdated reply gets out as well, and it must not lead to a download of r-1.
        _f.server.releaseAllHeld();
        QTRY_VERIFY(events(spy).contains(QStringLiteral("client.updateDownloaded r-2 0")));
        QVERIFY(settles(*updater));
        // The spaces around the id match the middle field of the event text. Events of r-1 are
        // left out on purpose, since its check was already reported when the second policy came.
        QCOMPARE(events(spy).filter(QStringLiteral(" r-2 ")),
            (QStringList{QStringLiteral("client.updateCheck r-2 0"), QStringLiteral("client.updateDownloaded r-2 0")}));
        QVERIFY(!_f.getPaths().contains(first.packagePath()));
        QCOMPARE(_f.setting(QStringLiteral("Updater/managedReleaseId")).toString(), QStringLiteral("r-2"));
    }

    void packageAlreadyOnDiskIsReusedWhenItChecksOut()
    {
        const Release release;
        const QByteArray policy = publishAndOrder(release);
        const QString installer = _f.configPath() + QStringLiteral("HalvikZizir.msi");
        QFile file(installer);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(release.package);
        file.close();
        QFile signature(installer + QStringLiteral(".sig"));
        QVERIFY(signature.open(QIODevice::WriteOnly));
        // The signature is laid beside the package just as a download would leave it; both have to
        // be valid for the file to be reused.
        signature.write(DevServer::UpdateServer::sign(release.package, _f.signingKey));
        signature.close();

        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(policy, deviceId);
        QVERIFY(flowEnds(spy, 2));
        QCOMPARE(events(spy), (QStringList{QStringLiteral("client.updateCheck r-35 0"), QStringLiteral("client.updateDownloaded r-35 0")}));
        QCOMPARE(updater->downloadState(), int(FRUpdater::ReadyToInstall));
        // Only the manifest is requested, so the package and its signature were taken from disk.
        QCOMPARE(_f.getPaths(), QStringList{release.manifestPath()});

        // Another file at that path is deleted and downloaded again.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The ".sig" file stays as it was, so it no longer fits the content, and neither does the
        // digest.
        file.write("planted");
        file.close();
        _f.server.clearRequests();
        // Requests and events start from zero again; without this flowEnds would return at once
        // with the two events of the first run.
        spy.clear();
        updater->applyManagedPolicy(policy, deviceId);
        QVERIFY(flowEnds(spy, 2));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("client.updateDownloaded"));
        // Manifest, package and signature: this time the files on disk were not reused.
        QCOMPARE(_f.getPaths().size(), 3);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), release.package);
    }

    void silentReleaseStartsAtStartupUnlessASyncRuns()
    {
        Release release;
        release.silent = true;
        const QByteArray policy = publishAndOrder(release);
        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(policy, deviceId);
        QVERIFY(flowEnds(spy, 2));
        // A silent release sets this key once its package has been verified; startup then starts
        // it without asking.
        QCOMPARE(_f.setting(QStringLiteral("Updater/managedSilentInstallerVerified")).toBool(), true);

        FolderMan folders;
        folders.setSyncRunningForTesting(true);
        TestUtils::MessageCollector log;
        // False tells the caller to go on starting the client. A running sync holds back both ways
        // of starting the installer, this one and the button below.
        QVERIFY(!updater->handleStartup());
        QVERIFY(log.contains(QStringLiteral("Deferring a managed silent update while foreground file operations are active")));
        updater->slotStartInstaller();
        QVERIFY(log.contains(QStringLiteral("Deferring a managed update while foreground file operations are active")));
        QCOMPARE(platform::processStarts().size(), 0);
        // A deferred start must not be recorded as an attempt; the next call to handleStartup is
        // expected to go through.
        QCOMPARE(_f.setting(QStringLiteral("Updater/autoUpdateAttempted")).isValid(), false);

        folders.setSyncRunningForTesting(false);
        bool exits = false;
        // The return value is carried out through the captured variable, because quitsApplication
        // reports only whether the application was told to quit.
        QVERIFY(quitsApplication([&] { exits = updater->handleStartup(); }));
        QVERIFY(exits);
        QCOMPARE(platform::processStarts().size(), 1);
        QCOMPARE(platform::processStarts().at(0).program, QStringLiteral("powershell.exe"));
    }

    void closedMaintenanceWindowDefersTheStart()
    {
        Release release;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The window opened a minute ago and closes in two seconds, so it is open when the policy
        // is applied and closed by the time of the start.
        const QDateTime end = now.addSecs(2);
        release.window = QJsonObject{{QStringLiteral("startAt"), now.addSecs(-60).toString(Qt::ISODate)}, {QStringLiteral("endAt"), end.toString(Qt::ISODate)}};
        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(publishAndOrder(release), deviceId);
        QVERIFY(flowEnds(spy, 2));
        // flowEnds would also accept a failure as the second event, so the download is confirmed
        // here.
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("client.updateDownloaded"));

        // Qt::ISODate drops the milliseconds: an end at 12:00:02.700 is written as 12:00:02.
        // Waiting until a second after the full value is past the end either way.
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > end.addSecs(1), 10000);
        TestUtils::MessageCollector log;
        updater->slotStartInstaller();
        QVERIFY(log.contains(QStringLiteral("Deferring a managed update until its maintenance window")));
        QCOMPARE(platform::processStarts().size(), 0);
    }

    void startChecksTheManagedPackageAgain()
    {
        const Release release;
        auto updater = makeUpdater();
        QSignalSpy spy(updater.get(), &NSISUpdater::managedUpdateEvent);
        updater->applyManagedPolicy(publishAndOrder(release), deviceId);
        QVERIFY(flowEnds(spy, 2));
        // The package is swapped after it was verified, with a signature that holds for the new bytes.
        const QString installer = _f.configPath() + QStringLiteral("HalvikZizir.msi");
        const QByteArray other = "another package";
        QFile file(installer);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(other);
        file.close();
        QFile signature(installer + QStringLiteral(".sig"));
        QVERIFY(signature.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The new signature is made with the right key, so a check of the signature alone would
        // accept the swapped file. What gives it away is the digest from the policy, which the
        // start has to compare once more.
        signature.write(DevServer::UpdateServer::sign(other, _f.signingKey));
        signature.close();

        updater->slotStartInstaller();
        QCOMPARE(platform::processStarts().size(), 0);
        QCOMPARE(updater->downloadState(), int(FRUpdater::DownloadError));
        // The refusal also cleans up: the swapped file and the settings that recorded it are gone,
        // so a later start can't pick them up.
        QVERIFY(!QFile::exists(installer));
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included below
// it; without that include the meta-object through which Qt Test finds the slots would be missing
// at link time.
HALVIK_TEST_MAIN(TestManagedUpdateRollout)
#include "test_managed_update_rollout.moc"
