// Avatar download by server version and icon downloads (with the account's
// credentials only on its own server), against the development server.

#include "testutils/networkjobfixture.h"

#include "libsync/network/avatarjob.h"
#include "libsync/network/iconjob.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtGui/QImage>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// The icon tests compare these bytes as they are and do not decode them.
const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" height=\"16\" fill=\"red\"/></svg>";

// Runs one avatar job and returns the first argument of its signal. The result is empty both when
// no signal came while waiting and when the signal carried no data, so callers can't tell the two
// apart.
QByteArray fetchAvatar(Fixture &f, const QString &user, int size, QUrl *url = nullptr)
{
    auto *job = new AvatarJob(f.account, user, size);
    // Read before start(), because the function does not touch the job again once it has waited.
    if (url) {
        *url = job->avatarUrl();
    }
    QSignalSpy spy(job, &AvatarJob::avatarData);
    job->start();
    waitFor(spy);
    return spy.isEmpty() ? QByteArray() : spy[0][0].toByteArray();
}

}

class TestAvatarAndIconJobs : public QObject
{
    Q_OBJECT

private slots:
    void avatarUrlByServerVersion_data()
    {
        // An unknown version is treated like an old server. The rows place the switch to the DAV
        // path, with its .png ending, above 9.1.0 and no later than 10.0.0.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown") << QString() << "/index.php/avatar/alice/128";
        QTest::newRow("9.1.0") << "9.1.0" << "/index.php/avatar/alice/128";
        QTest::newRow("10.0.0") << "10.0.0" << "/remote.php/dav/avatars/alice/128.png";
        QTest::newRow("25.0.0") << "25.0.0" << "/remote.php/dav/avatars/alice/128.png";
    }

    void avatarUrlByServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, path);
        Fixture f;
        // The version has to be set before fetchAvatar, which reads the URL right after building
        // the job.
        f.account->setServerVersion(version);
        QUrl url;
        const QByteArray data = fetchAvatar(f, QStringLiteral("alice"), 128, &url);
        QCOMPARE(url, f.url(path));
        QCOMPARE(f.requests().last().path, path);
        QCOMPARE(f.requests().last().method, QByteArray("GET"));
        // Decoding the bytes shows that the size in the path had its effect on the picture sent.
        QCOMPARE(QImage::fromData(data).size(), QSize(128, 128));
    }

    // The job hands on what the server sent and nothing on a failure; telling
    // a picture from other bytes is the program's (it draws them).
    void avatarAnswers()
    {
        Fixture f;
        f.account->setServerVersion(QStringLiteral("30.0.0"));
        QVERIFY(fetchAvatar(f, QStringLiteral("nobody"), 64).isEmpty()); // 404
        // The prepared answers belong to a path, so the cases ask for sizes 32, 33 and 34 and
        // don't meet one another's answers.
        f.answer("GET", QStringLiteral("/remote.php/dav/avatars/alice/32.png"), 200);
        QVERIFY(fetchAvatar(f, QStringLiteral("alice"), 32).isEmpty()); // empty body
        f.answer("GET", QStringLiteral("/remote.php/dav/avatars/alice/33.png"), 200, {}, "not a picture");
        QCOMPARE(fetchAvatar(f, QStringLiteral("alice"), 33), QByteArray("not a picture"));
        // The 500 has a body too, unlike the empty 200 above, so this shows that an error page is
        // dropped.
        f.answer("GET", QStringLiteral("/remote.php/dav/avatars/alice/34.png"), 500, {}, "<html>oops</html>");
        QVERIFY(fetchAvatar(f, QStringLiteral("alice"), 34).isEmpty());
    }

    void iconDownload()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/icons/a.svg"), 200, {}, svg);
        {
            // There is no start() call: the job begins by itself, and its signals come later from
            // the event loop, so spies attached after construction still see them.
            auto *job = new IconJob(f.account, f.url(QStringLiteral("/icons/a.svg")));
            QSignalSpy done(job, &IconJob::jobFinished);
            QSignalSpy gone(job, &QObject::destroyed);
            QVERIFY(waitFor(done));
            QCOMPARE(done[0][0].toByteArray(), svg);
            // The job deletes itself after reporting, which is why the test holds a bare pointer
            // and frees nothing.
            QVERIFY(waitFor(gone));
            QVERIFY(f.requests().last().header("Authorization").startsWith("Basic "));
        }
        {
            auto *job = new IconJob(f.account, f.url(QStringLiteral("/icons/missing.svg")));
            QSignalSpy err(job, &IconJob::error);
            QSignalSpy done(job, &IconJob::jobFinished);
            QVERIFY(waitFor(err));
            QCOMPARE(err[0][0].value<QNetworkReply::NetworkError>(), QNetworkReply::ContentNotFoundError);
            // A failed download reports through error alone; jobFinished would pass for a finished
            // icon.
            QVERIFY(done.isEmpty());
        }
        {
            // An icon on another origin is fetched without the account's password.
            auto *job = new IconJob(f.account, f.otherUrl(QStringLiteral("/icons/a.svg")));
            QSignalSpy done(job, &IconJob::jobFinished);
            QVERIFY(waitFor(done));
            QCOMPARE(done[0][0].toByteArray(), svg);
            // The previous request was for missing.svg, so this path proves that last() is the
            // request to the other origin before its header is judged. The answer prepared at the
            // top serves that origin too.
            QCOMPARE(f.requests().last().path, QStringLiteral("/icons/a.svg"));
            QVERIFY(f.requests().last().header("Authorization").isEmpty());
        }
    }

};

HALVIK_TEST_GUI_MAIN(TestAvatarAndIconJobs)
#include "test_avatar_and_icon_jobs.moc"
