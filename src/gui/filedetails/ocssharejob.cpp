/*
 * Turns each sharing operation into one HTTP request: a method picks the verb, adds the parameters
 * and starts the job. The constructors set the base path and connect the base class's jobFinished
 * to a slot that passes the reply on under the job's own signal. Changes to an existing share all
 * go through one helper, which also remembers the value sent so that it can be reported with the
 * reply. A job object serves a single request.
 */
#include "gui/filedetails/ocssharejob.h"

namespace FRW {

namespace {
    const QString sharesPath = QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares");
    const QString shareesPath = QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/sharees");

    // Flags travel as the words true and false, not as 1 and 0.
    QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}

OcsShareJob::OcsShareJob(AccountPtr account)
    : OcsJob(std::move(account))
{
    setPath(sharesPath);
    connect(this, &OcsJob::jobFinished, this, &OcsShareJob::jobDone);
}

void OcsShareJob::getShares(const QString &path, const QMap<QString, QString> &params)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("reshares"), boolText(true));
    // Extra parameters of the caller, added after the fixed ones.
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        addParam(it.key(), it.value());
    }
    // A path without shares answers 404; that is an empty list, not a failure.
    addPassStatusCode(404);
    start();
}

void OcsShareJob::getSharedWithMe(const QString &path)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shared_with_me"), boolText(true));
    start();
}

// Prepares what both kinds of link share have in common and does not start the job, so a caller
// can still add parameters.
void OcsShareJob::addLinkFields(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QStringLiteral("3"));
    // An empty name or password is left out of the request altogether instead of being sent as an
    // empty value.
    if (!name.isEmpty()) {
        addParam(QStringLiteral("name"), name);
    }
    if (!password.isEmpty()) {
        addParam(QStringLiteral("password"), password);
    }
    // 403: the server enforces a link password; the caller asks the user for one.
    addPassStatusCode(403);
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    addLinkFields(path, name, password);
    start();
}

void OcsShareJob::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    addLinkFields(path, name, password);
    // The one difference from a plain link share; it has to be added before start.
    addParam(QStringLiteral("permissions"), QStringLiteral("4"));
    start();
}

void OcsShareJob::createShare(const QString &path, int shareType, const QString &shareWith, int permissions, const QString &password)
{
    // The server gives a new share its default permissions; they are not sent.
    Q_UNUSED(permissions)
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(shareType));
    addParam(QStringLiteral("shareWith"), shareWith);
    if (!password.isEmpty()) {
        addParam(QStringLiteral("password"), password);
    }
    start();
}

void OcsShareJob::deleteShare(const QString &shareId)
{
    // The id extends the base path, so share 42 is addressed as ".../shares/42". A second call on
    // the same job would append another id to that path.
    appendPath(shareId);
    setVerb("DELETE");
    start();
}

// Sends one field per request. The text is the form the server gets, while value keeps the typed
// original for the caller.
void OcsShareJob::change(const QString &shareId, const QString &field, const QString &text, const QVariant &value)
{
    appendPath(shareId);
    setVerb("PUT");
    addParam(field, text);
    // Stored before start so that jobDone has it whenever the reply comes.
    _value = value;
    start();
}

void OcsShareJob::setExpireDate(const QString &shareId, const QDate &date)
{
    // 9 March 2024 is sent as "2024-03-09", and an invalid date as empty text. The signal later
    // hands back the date itself, not the text.
    change(shareId, QStringLiteral("expireDate"), date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString(), date);
}

void OcsShareJob::setHideDownload(const QString &shareId, bool hideDownload)
{
    change(shareId, QStringLiteral("hideDownload"), boolText(hideDownload), hideDownload);
}

void OcsShareJob::setLabel(const QString &shareId, const QString &label)
{
    // An empty label is still sent, unlike the empty name of a new link.
    change(shareId, QStringLiteral("label"), label, label);
}

void OcsShareJob::setNote(const QString &shareId, const QString &note)
{
    change(shareId, QStringLiteral("note"), note, note);
}

void OcsShareJob::setPassword(const QString &shareId, const QString &password)
{
    change(shareId, QStringLiteral("password"), password, password);
}

void OcsShareJob::setPermissions(const QString &shareId, int permissions)
{
    change(shareId, QStringLiteral("permissions"), QString::number(permissions), permissions);
}

void OcsShareJob::jobDone(const QJsonDocument &reply)
{
    // After a request that did not go through change, the value is an invalid QVariant.
    emit shareJobFinished(reply, _value);
}

OcsShareeJob::OcsShareeJob(AccountPtr account)
    : OcsJob(std::move(account))
{
    setPath(shareesPath);
    connect(this, &OcsJob::jobFinished, this, &OcsShareeJob::jobDone);
}

void OcsShareeJob::searchSharees(const QString &search, const QString &itemType, int page, int perPage, bool lookup)
{
    // Paging is left to the caller: page and perPage are sent as given, and one job fetches one
    // page.
    setVerb("GET");
    addParam(QStringLiteral("search"), search);
    addParam(QStringLiteral("itemType"), itemType);
    addParam(QStringLiteral("page"), QString::number(page));
    addParam(QStringLiteral("perPage"), QString::number(perPage));
    addParam(QStringLiteral("lookup"), boolText(lookup));
    start();
}

void OcsShareeJob::jobDone(const QJsonDocument &reply)
{
    // Passes the document on unread; unlike a share job, there is no value to go with it.
    emit shareeJobFinished(reply);
}

}
