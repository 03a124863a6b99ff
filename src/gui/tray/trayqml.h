#pragma once
// Prepares a QML engine for the tray's windows: the import path of the
// "Style" module and the tray's image providers, "svgimage-custom-color"
// (a theme icon in a colour), "tray-image-provider" (the first image of a
// ";"-separated list of sources, also from the accounts' servers) and
// "avatars" (account and user pictures).

#include <QtCore/QList>
#include <QtCore/QUrl>

class QQmlEngine;

namespace FRW {

class Account;

void prepareTrayQmlEngine(QQmlEngine *engine);

// Whether an image URL lies on the account's server: same scheme, host and
// port, and a path below the account's path.
bool imageUrlBelongsToAccount(const QUrl &imageUrl, const QUrl &accountUrl);

}
