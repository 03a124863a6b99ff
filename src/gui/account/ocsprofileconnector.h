/*
 * Holds one card at a time: fetchHovercard() starts the request, hovercardFetched tells that
 * hovercard() has new content, and iconLoaded follows for each icon that could be loaded.
 */
#pragma once
// The hover card of a user: the actions the server offers for that user, with
// their icons.

#include "libsync/account/account.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtGui/QPixmap>

#include <cstddef>
#include <vector>

namespace FRW {

struct HovercardAction
{
public:
    HovercardAction();
    HovercardAction(QString title, QUrl iconUrl, QUrl link);

    QString _title;
    QUrl _iconUrl;
    // Null until the icon is found in the pixmap cache or its download is decoded.
    QPixmap _icon;
    QUrl _link;
};

struct Hovercard
{
    std::vector<HovercardAction> _actions;
};

class OcsProfileConnector : public QObject
{
    Q_OBJECT
public:
    explicit OcsProfileConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchHovercard(const QString &userId);
    // Refers to the member itself, so its content changes with the next successful reply.
    const Hovercard &hovercard() const;

signals:
    // Emitted when the server is too old for hover cards.
    void error();
    void hovercardFetched();
    void iconLoaded(std::size_t hovercardActionIndex);

private:
    void onHovercardFetched(const QJsonDocument &json, int statusCode);
    void fetchIcons();
    void startFetchIconJob(std::size_t hovercardActionIndex);
    void loadHovercardActionIcon(std::size_t hovercardActionIndex, const QByteArray &iconData);
    void setHovercardActionIcon(std::size_t hovercardActionIndex, const QPixmap &pixmap);

    AccountPtr _account;
    Hovercard _currentHovercard;
};

}
