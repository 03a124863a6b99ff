/*
 * Fetches a user's hover card as JSON, turns it into a list of actions and then loads their icons
 * one by one. A successful reply replaces the current card, starts one icon job per action and
 * announces the card, so receivers may see it before its icons are there. Each icon is matched to
 * its action by index and announced separately. QPixmapCache, keyed by icon URL, lets a later card
 * show a known icon at once, although the icon is still downloaded again.
 */
#include "gui/account/ocsprofileconnector.h"

#include "common/result.h"
#include "libsync/network/iconjob.h"
#include "libsync/network/ocsjobs.h"
#include "gui/guitheme.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmapCache>
#include <QtSvg/QSvgRenderer>

Q_LOGGING_CATEGORY(lcOcsProfileConnector, "brimvale.gui.ocsprofileconnector", QtInfoMsg)

namespace {

// Missing or non-string fields get placeholder texts, so an action is always built. A cache hit
// needs the JSON string to equal the QUrl::toString() text under which setHovercardActionIcon()
// stores the pixmap.
FRW::HovercardAction hovercardActionFromJson(const QJsonObject &jsonHovercardAction)
{
    const auto iconUrl = jsonHovercardAction.value(QStringLiteral("icon")).toString(QStringLiteral("no-icon"));
    QPixmap iconPixmap;
    FRW::HovercardAction hovercardAction {
        jsonHovercardAction.value(QStringLiteral("title")).toString(QStringLiteral("No title")),
        QUrl(iconUrl),
        QUrl(jsonHovercardAction.value(QStringLiteral("hyperlink")).toString(QStringLiteral("no-link"))),
    };
    if (QPixmapCache::find(iconUrl, &iconPixmap)) {
        hovercardAction._icon = iconPixmap;
    }
    return hovercardAction;
}

FRW::Hovercard hovercardFromJson(const QJsonArray &jsonHovercardActions)
{
    FRW::Hovercard hovercard;
    hovercard._actions.reserve(jsonHovercardActions.size());
    // Entries that are not objects are dropped, so action indexes count the kept entries and not
    // the JSON array: from [object, 5, object] the second object becomes index 1.
    for (const auto &jsonEntry : jsonHovercardActions) {
        if (jsonEntry.isObject()) {
            hovercard._actions.push_back(hovercardActionFromJson(jsonEntry.toObject()));
        }
    }
    return hovercard;
}

// Gives an empty result unless the data starts with exactly "<svg" and parses; leading white space
// or an XML declaration also counts as no SVG.
FRW::Optional<QPixmap> pixmapFromSvgData(const QByteArray &iconData)
{
    if (!iconData.startsWith("<svg")) {
        return {};
    }
    QSvgRenderer svgRenderer;
    if (!svgRenderer.load(iconData)) {
        return {};
    }
    const int side = FRW::GuiTheme::isHidpi() ? 32 : 16;
    QImage scaledSvg(side, side, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so it must be cleared before the renderer paints over
    // it.
    scaledSvg.fill(QColor(QStringLiteral("transparent")));
    QPainter svgPainter(&scaledSvg);
    svgRenderer.render(&svgPainter);
    // Painting has to end before the image is converted.
    svgPainter.end();
    return QPixmap::fromImage(scaledSvg);
}

}

namespace FRW {

HovercardAction::HovercardAction() = default;

HovercardAction::HovercardAction(QString title, QUrl iconUrl, QUrl link)
    : _title(std::move(title))
    , _iconUrl(std::move(iconUrl))
    , _link(std::move(link))
{
}

OcsProfileConnector::OcsProfileConnector(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

void OcsProfileConnector::fetchHovercard(const QString &userId)
{
    if (_account->serverVersionInt() < Account::makeServerVersion(23, 0, 0)) {
        qCInfo(lcOcsProfileConnector) << "Server version" << _account->serverVersion() << "does not support profile page";
        // Emitted before fetchHovercard() returns, so receivers have to be connected before the
        // call.
        emit error();
        return;
    }
    const QString url = QStringLiteral("/ocs/v2.php/hovercard/v1/%1").arg(userId);
    const auto job = new JsonApiJob(_account, url, this);
    connect(job, &JsonApiJob::jsonReceived, this, &OcsProfileConnector::onHovercardFetched);
    job->start();
}

void OcsProfileConnector::onHovercardFetched(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsProfileConnector) << "Hovercard fetched:" << json;
    // Any other status leaves the previous card in place and emits no signal.
    if (statusCode != 200) {
        qCInfo(lcOcsProfileConnector) << "Fetching of hovercard finished with status code" << statusCode;
        return;
    }
    // Missing levels turn into empty values, so a reply without actions gives an empty card, which
    // is still announced.
    const auto jsonData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject()
        .value(QStringLiteral("actions"));
    // The card must be replaced before fetchIcons(), whose jobs take their URLs and indexes from
    // it.
    _currentHovercard = hovercardFromJson(jsonData.toArray());
    fetchIcons();
    emit hovercardFetched();
}

void OcsProfileConnector::fetchIcons()
{
    for (std::size_t i = 0; i < _currentHovercard._actions.size(); ++i) {
        startFetchIconJob(i);
    }
}

void OcsProfileConnector::startFetchIconJob(std::size_t hovercardActionIndex)
{
    const auto hovercardAction = _currentHovercard._actions[hovercardActionIndex];
    const auto iconJob = new IconJob(_account, hovercardAction._iconUrl, this);
    // Captures the index and not a reference to the action, because a newer reply may replace the
    // whole vector while the download runs. The job is a child of this object, so it does not
    // outlive the captured pointer.
    connect(iconJob, &IconJob::jobFinished, iconJob, [this, hovercardActionIndex](const QByteArray &iconData) {
        loadHovercardActionIcon(hovercardActionIndex, iconData);
    });
    connect(iconJob, &IconJob::error, this, [](QNetworkReply::NetworkError errorType) {
        qCWarning(lcOcsProfileConnector) << "Could not fetch icon:" << errorType;
    });
}

void OcsProfileConnector::loadHovercardActionIcon(std::size_t hovercardActionIndex, const QByteArray &iconData)
{
    if (hovercardActionIndex >= _currentHovercard._actions.size()) {
        // A newer, shorter card replaced the one this icon was for.
        return;
    }
    const auto icon = pixmapFromSvgData(iconData);
    // On unusable data the action keeps what it had: a pixmap from the cache or a null one.
    if (!icon) {
        qCWarning(lcOcsProfileConnector) << "Could not load Svg icon from data" << iconData;
        return;
    }
    setHovercardActionIcon(hovercardActionIndex, *icon);
}

// The index must be in range, which loadHovercardActionIcon() has checked. The pixmap is stored
// before the signal, so a receiver can read it through hovercard() right away.
void OcsProfileConnector::setHovercardActionIcon(std::size_t hovercardActionIndex, const QPixmap &pixmap)
{
    auto &hovercardAction = _currentHovercard._actions[hovercardActionIndex];
    QPixmapCache::insert(hovercardAction._iconUrl.toString(), pixmap);
    hovercardAction._icon = pixmap;
    emit iconLoaded(hovercardActionIndex);
}

const Hovercard &OcsProfileConnector::hovercard() const
{
    return _currentHovercard;
}

}
