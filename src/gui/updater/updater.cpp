/*
 * Builds the update-check URL, turns version texts into comparable numbers and hands out the
 * process's updater. The URL starts from the override or the build setting and gains a query
 * describing client and system; if it comes out empty, create() makes no updater. Parsed versions
 * and the client's own go through the same packing, so the two can be compared as integers. The
 * updater and the override are process-wide state, kept without locking.
 */
#include "gui/updater/updater.h"

#include "gui/updater/frupdater.h"

#include "common/version.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"

#include <QtCore/QSysInfo>

#include <limits>

namespace FRW {

// The threshold is info, so the debug output of this category, such as the URL in create(),
// appears only when logging rules enable it.
Q_LOGGING_CATEGORY(lcUpdater, "brimvale.gui.updater", QtInfoMsg)

namespace {
    Updater *processUpdater = nullptr;

    QUrl &baseUrlOverride()
    {
        // Built on first use, so it is ready even for a call made during static initialisation.
        static QUrl url;
        return url;
    }

    // One "%d" conversion: blanks, an optional sign and at least one digit.
    // Values beyond the 32-bit range are clamped, as strtol would.
    bool readInt(const QByteArray &text, qsizetype &pos, int &value)
    {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text.at(pos))))
            ++pos;
        qsizetype p = pos;
        bool negative = false;
        if (p < text.size() && (text.at(p) == '+' || text.at(p) == '-'))
            negative = text.at(p++) == '-';
        const qsizetype digitsStart = p;
        qint64 magnitude = 0;
        while (p < text.size() && text.at(p) >= '0' && text.at(p) <= '9') {
            // Capping at 2147483648 after each digit keeps a long digit run from overflowing. That
            // value is one above the largest int because its negation is the smallest; the clamp
            // below brings the positive case down to 2147483647.
            magnitude = std::min<qint64>(magnitude * 10 + (text.at(p) - '0'), qint64(std::numeric_limits<int>::max()) + 1);
            ++p;
        }
        // Without a digit the value stays untouched, so the caller's 0 remains.
        if (p == digitsStart)
            return false;
        const qint64 signedValue = negative ? -magnitude : magnitude;
        value = int(std::clamp<qint64>(signedValue, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        pos = p;
        return true;
    }
}

QUrl Updater::baseUrl()
{
    if (!baseUrlOverride().isEmpty())
        return baseUrlOverride();
    return QUrl(QStringLiteral(HALVIK_UPDATE_BASE_URL), QUrl::TolerantMode);
}

void Updater::setBaseUrlForTesting(const QUrl &url)
{
    baseUrlOverride() = url;
}

QUrl Updater::updateUrl()
{
    QUrl url = baseUrl();
    if (!url.isValid())
        return {};
    // A build switches the updater off with the host ".".
    if (url.host() == QLatin1String("."))
        return {};
    QUrlQuery query = updateQuery();
    query.addQueryItem(QStringLiteral("msi"), QStringLiteral("true"));
    // Replaces any query the base URL already had.
    url.setQuery(query);
    return url;
}

QUrlQuery Updater::updateQuery()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("version"), clientVersionText());
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("win32"));
    query.addQueryItem(QStringLiteral("osRelease"), QSysInfo::productType());
    query.addQueryItem(QStringLiteral("osVersion"), QSysInfo::productVersion());
    query.addQueryItem(QStringLiteral("kernelVersion"), QSysInfo::kernelVersion());
    query.addQueryItem(QStringLiteral("oem"), Theme::instance()->appName());
    // The two architectures differ when, for example, an x86_64 build runs emulated on an ARM
    // machine.
    query.addQueryItem(QStringLiteral("buildArch"), QSysInfo::buildCpuArchitecture());
    query.addQueryItem(QStringLiteral("currentArch"), QSysInfo::currentCpuArchitecture());
    query.addQueryItem(QStringLiteral("versionsuffix"), Theme::instance()->versionSuffix());
    query.addQueryItem(QStringLiteral("channel"), ConfigFile().currentUpdateChannel());
    return query;
}

QString Updater::clientVersionText()
{
    return QStringLiteral("%1.%2.%3.%4").arg(HALVIK_VERSION_MAJOR).arg(HALVIK_VERSION_MINOR).arg(HALVIK_VERSION_PATCH).arg(HALVIK_VERSION_BUILD);
}

qint64 Updater::packVersion(qint64 major, qint64 minor, qint64 patch, qint64 build)
{
    // Shifts of the unsigned pattern: a negative part sets every bit above it.
    const auto shifted = [](qint64 part, int bits) { return qint64(quint64(part) << bits); };
    return shifted(major, 56) | shifted(minor, 48) | shifted(patch, 40) | build;
}

qint64 Updater::parseVersionNumber(const QString &version)
{
    if (version.isEmpty())
        return 0;
    const QByteArray text = version.toLatin1();
    int parts[4] = {0, 0, 0, 0};
    qsizetype pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text.at(pos) != '.')
                break;
            ++pos;
        }
        // Parts read so far are kept: "3.12" gives 3, 12, 0, 0, and "3.1.4rc1" gives 3, 1, 4, 0,
        // as the "r" is not a dot.
        if (!readInt(text, pos, parts[i]))
            break;
    }
    return packVersion(parts[0], parts[1], parts[2], parts[3]);
}

qint64 Updater::currentVersionNumber()
{
    return packVersion(HALVIK_VERSION_MAJOR, HALVIK_VERSION_MINOR, HALVIK_VERSION_PATCH, HALVIK_VERSION_BUILD);
}

Updater *Updater::instance()
{
    // A null result from create() is not remembered, so with updates disabled each call tries
    // again.
    if (!processUpdater)
        processUpdater = create();
    return processUpdater;
}

void Updater::setInstanceForTesting(Updater *updater)
{
    processUpdater = updater;
}

Updater *Updater::create()
{
    const QUrl url = updateUrl();
    qCDebug(lcUpdater) << url;
    if (url.isEmpty()) {
        qCWarning(lcUpdater) << "Not a valid updater URL, will not do update check";
        return nullptr;
    }
    return new NSISUpdater(url);
}

}
