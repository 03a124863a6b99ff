#include "gui/editlocally/editlocallyverificationjob.h"

#include "libsync/network/ocsjobs.h"

#include <QtCore/QDir>
#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>
#include <QtCore/QRegularExpression>

namespace FRW {

Q_LOGGING_CATEGORY(lcEditLocallyVerificationJob, "brimvale.gui.editlocallyverificationjob", QtInfoMsg)

namespace {
    const QString openLocalEditorPath = QStringLiteral("ocs/v2.php/apps/files/api/v1/openlocaleditor");

    // The verification request. The token goes into the URL only when the
    // request is sent, so the job's path, which the network layer logs,
    // never carries it.
    class OpenLocalEditorJob : public SimpleApiJob
    {
    public:
        OpenLocalEditorJob(const AccountPtr &account, const QString &token)
            : SimpleApiJob(account, openLocalEditorPath)
            , _token(token)
        {
            setVerb(Verb::Post);
        }

        void start() override
        {
            request().setRawHeader("OCS-APIREQUEST", "true");
            QUrl url = account()->url();
            QString base = url.path(QUrl::FullyEncoded);
            if (!base.endsWith(QLatin1Char('/'))) {
                base += QLatin1Char('/');
            }
            url.setPath(base + openLocalEditorPath + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(_token)), QUrl::TolerantMode);
            url.setQuery(additionalParams().query(QUrl::FullyEncoded), QUrl::StrictMode);
            // An empty body of its own: a POST without one has its query moved
            // into a form body by Qt's HTTP layer, and the server reads "path"
            // from the URL.
            sendRequest(verbToString(), url, request(), QByteArray());
            AbstractNetworkJob::start();
        }

    private:
        QString _token;
    };

}

EditLocallyVerificationJob::EditLocallyVerificationJob(const AccountStatePtr &accountState, const QString &relPath, const QString &token, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _relPath(relPath)
    , _token(token)
{
}

EditLocallyVerificationJob::~EditLocallyVerificationJob() = default;

bool EditLocallyVerificationJob::isTokenValid(const QString &token)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9]{128}$"));
    return !token.isEmpty() && pattern.match(token).hasMatch();
}

bool EditLocallyVerificationJob::isRelPathValid(const QString &relPath)
{
    if (relPath.isEmpty() || relPath.contains(QLatin1Char('\\'))) {
        return false;
    }
    const QString withSlash = prefixSlashToPath(relPath);
    // Cleaning keeps a ".." it cannot resolve ("/../x"), so the segments are
    // looked at as well.
    const QStringList segments = withSlash.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral(".."))) {
        return false;
    }
    return QDir::cleanPath(withSlash) == withSlash;
}

QString EditLocallyVerificationJob::prefixSlashToPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

void EditLocallyVerificationJob::start()
{
    if (!isTokenValid(_token)) {
        // The token is a secret: only its length goes to the log.
        qCWarning(lcEditLocallyVerificationJob) << "Edit locally request is missing a valid token, will not open file. "
                                                << "Token received was of length" << _token.size();
        emit error(tr("Invalid token received."), tr("Please try again."));
        return;
    }
    if (!isRelPathValid(_relPath)) {
        qCWarning(lcEditLocallyVerificationJob) << "Provided relPath was:" << _relPath << "which is not canonical.";
        emit error(tr("Invalid file path was provided."), tr("Please try again."));
        return;
    }
    if (!_accountState || !_accountState->account()) {
        qCWarning(lcEditLocallyVerificationJob) << "No account found to edit file " << _relPath << " locally.";
        emit error(tr("Could not find an account for local editing."), tr("Please try again."));
        return;
    }
    auto *job = new OpenLocalEditorJob(_accountState->account(), _token);
    // Every byte but the unreserved ones percent-encoded ("/" too), so the
    // server reads the path back as it was, "+" included.
    QUrlQuery query;
    query.setQuery(QStringLiteral("path=") + prefixSlashToPath(QString::fromLatin1(QUrl::toPercentEncoding(_relPath))));
    job->addQueryParams(query);
    connect(job, &SimpleApiJob::resultReceived, this, &EditLocallyVerificationJob::responseReceived);
    job->start();
}

void EditLocallyVerificationJob::responseReceived(int statusCode)
{
    if (statusCode == 200) {
        emit finished();
        return;
    }
    emit error(tr("Could not start editing locally."), tr("An error occurred trying to verify the request to edit locally."));
}

}
