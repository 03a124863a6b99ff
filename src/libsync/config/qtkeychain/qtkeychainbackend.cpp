/*
 * Turns each keychain request into a QtKeychain job, configures it and starts it. The result comes
 * back through the job's finished signal, which is translated into an Outcome for the caller's
 * callback.
 */
#include "qtkeychainbackend.h"

#include <qt6keychain/keychain.h>

namespace FRW {

using KeychainAccess::Request;

namespace {

    QKeychain::Job *newJob(const Request &request, QObject *owner)
    {
        switch (request.kind) {
        case Request::Kind::Read:
            return new QKeychain::ReadPasswordJob(request.service, owner);
        case Request::Kind::Write: {
            auto *job = new QKeychain::WritePasswordJob(request.service, owner);
            if (request.text)
                job->setTextData(QString::fromUtf8(request.data));
            else
                job->setBinaryData(request.data);
            return job;
        }
        // Delete is built after the switch, so that every path through the function returns a job.
        case Request::Kind::Delete:
            break;
        }
        return new QKeychain::DeletePasswordJob(request.service, owner);
    }

}

void QtKeychainBackend::start(QObject *owner, const Request &request, std::function<void(const KeychainAccess::Outcome &)> done)
{
    // A child of the owner, so deleting the owner takes a job still queued
    // in QtKeychain out of the queue, as deleting a QtKeychain job does.
    QKeychain::Job *job = newJob(request, owner);
    job->setKey(request.key);
    job->setInsecureFallback(request.insecureFallback);
    if (request.settings)
        job->setSettings(request.settings);
    // The job deletes itself once it has finished, so nothing here keeps its pointer.
    job->setAutoDelete(true);
    // With the owner as context, the callback is dropped if the owner is destroyed first.
    QObject::connect(job, &QKeychain::Job::finished, owner, [done = std::move(done)](QKeychain::Job *finished) {
        KeychainAccess::Outcome outcome{ finished->error(), finished->errorString(), {} };
        // For write and delete jobs the cast gives null and the outcome's data stays empty.
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome.data = read->binaryData();
        done(outcome);
    });
    job->start();
}

}
