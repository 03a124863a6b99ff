#pragma once
// The links the program hands to the desktop (the browser, or a file's
// application), caught from any thread; none is opened.

#include "gui/guiutility.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QUrl>

namespace GuiTest {

struct OpenedLinks
{
    QMutex mutex;
    QList<QUrl> urls;
    bool accept = true;

    OpenedLinks()
    {
        FRW::Utility::setUrlLauncher([this](const QUrl &url) {
            QMutexLocker lock(&mutex);
            urls.append(url);
            return accept;
        });
    }
    ~OpenedLinks() { FRW::Utility::setUrlLauncher({}); }
    QList<QUrl> all()
    {
        QMutexLocker lock(&mutex);
        return urls;
    }
};

}
