#pragma once
// The frame of the software updater: the update-check URL with its query, the
// client's version as a comparable number, and the one updater of the process.

#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

class Updater : public QObject
{
    Q_OBJECT
public:
    // Asks the update server now.
    virtual void checkForUpdate() = 0;
    // The periodic check; the updater decides from its state whether to ask.
    virtual void backgroundCheckForUpdate() = 0;
    // Runs once at program start; true means the program must exit at once.
    virtual bool handleStartup() = 0;

    // The process-wide updater, made on the first call; null when the build
    // disables updates (every caller must accept that).
    static Updater *instance();
    // Makes instance() return this updater (null: make the real one again on
    // the next call); the caller keeps ownership.
    static void setInstanceForTesting(Updater *updater);

    // The update-check URL, built anew on every call so that it carries the
    // update channel of the moment; empty when the build disables updates.
    static QUrl updateUrl();
    static QUrlQuery updateQuery();

    static QString clientVersionText();
    // ((((major << 8) | minor) << 8 | patch) << 40) | build, unmasked.
    static qint64 packVersion(qint64 major, qint64 minor, qint64 patch, qint64 build);
    // Up to four dot-separated numbers read like "%d.%d.%d.%d"; parts not read are 0.
    static qint64 parseVersionNumber(const QString &version);
    static qint64 currentVersionNumber();

    // The update server's base URL: the build setting HALVIK_UPDATE_BASE_URL,
    // unless a test points it elsewhere (an empty URL restores the setting).
    static QUrl baseUrl();
    static void setBaseUrlForTesting(const QUrl &url);

protected:
    Updater() = default;

private:
    static Updater *create();
};

}
