/*
 * Carries out a stored request as one QtKeychain job and reports the result through the job's own
 * signal. Constructors and setters fill in the request, and start() builds the matching QtKeychain
 * job from it, so everything must be set before that call. When that job finishes, its error and
 * data become the outcome, which callers read from finished onwards.
 */
#include "libsync/config/keychainaccess.h"

namespace FRW::KeychainAccess {

namespace {

    QKeychain::Job *newJob(const Request &request, QObject *owner)
    {
        switch (request.kind) {
        case Request::Kind::Read:
            return new QKeychain::ReadPasswordJob(request.service, owner);
        case Request::Kind::Write: {
            auto *job = new QKeychain::WritePasswordJob(request.service, owner);
            // Text is held as UTF-8 and decoded again here: "é" is kept as the two bytes C3 A9 and
            // handed over as one character.
            if (request.text)
                job->setTextData(QString::fromUtf8(request.data));
            else
                job->setBinaryData(request.data);
            return job;
        }
        case Request::Kind::Delete:
            break;
        }
        return new QKeychain::DeletePasswordJob(request.service, owner);
    }

}

Job::Job(Request::Kind kind, const QString &service, QObject *parent)
    : QObject(parent)
{
    _request.kind = kind;
    _request.service = service;
}

Job::~Job() = default;

void Job::start()
{
    // A child of this job, so deleting the job takes an operation still queued
    // in QtKeychain out of the queue, as deleting a QtKeychain job does.
    QKeychain::Job *job = newJob(_request, this);
    job->setKey(_request.key);
    job->setInsecureFallback(_request.insecureFallback);
    if (_request.settings)
        job->setSettings(_request.settings);
    // Independent of this job's own auto-delete: a job kept for reuse would otherwise gather one
    // finished child per start().
    job->setAutoDelete(true);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *finished) {
        Outcome outcome{ finished->error(), finished->errorString(), {} };
        // Null for write and delete jobs, whose outcome data stays empty.
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome.data = read->binaryData();
        complete(outcome);
    });
    job->start();
}

void Job::complete(const Outcome &outcome)
{
    // Stored before the signal, so slots can already read the result.
    _outcome = outcome;
    emit finished(this);
    // Checked after the signal, so a slot can still turn auto-delete off and keep the job.
    if (_autoDelete)
        deleteLater();
}

ReadPasswordJob::ReadPasswordJob(const QString &service, QObject *parent)
    : Job(Request::Kind::Read, service, parent)
{
}

WritePasswordJob::WritePasswordJob(const QString &service, QObject *parent)
    : Job(Request::Kind::Write, service, parent)
{
}

void WritePasswordJob::setBinaryData(const QByteArray &data)
{
    _request.data = data;
    _request.text = false;
}

void WritePasswordJob::setTextData(const QString &data)
{
    _request.data = data.toUtf8();
    _request.text = true;
}

DeletePasswordJob::DeletePasswordJob(const QString &service, QObject *parent)
    : Job(Request::Kind::Delete, service, parent)
{
}

}
