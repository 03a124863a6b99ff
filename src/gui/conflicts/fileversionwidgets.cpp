/*
 * Shows a local file's link, time, size and type icon in widgets owned by the caller. The details
 * are read from disk at the time of the call, so a later change to the file needs another call.
 */
#include "gui/conflicts/fileversionwidgets.h"

#include "common/utility.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMimeDatabase>
#include <QtCore/QUrl>
#include <QtGui/QIcon>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

namespace FRW::FileVersionWidgets {

QString modificationTimeText(const QString &filePath)
{
    const QFileInfo info(filePath);
    return info.exists() ? info.lastModified().toString(Qt::TextDate) : QString();
}

void fill(const Widgets &widgets, const QString &filePath, const QString &linkText, const QString &iconPath, bool matchContent,
    const QLocale &locale)
{
    const QFileInfo info(filePath);
    const QString url = filePath.isEmpty() ? QString() : QUrl::fromLocalFile(filePath).toString();
    // Both values go into one arg() call, so a percent sequence in the URL is not taken for a
    // placeholder.
    widgets.link->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(Utility::escape(url), linkText));
    widgets.mtime->setText(modificationTimeText(filePath));
    // A missing file shows a size of 0 beside an empty time.
    widgets.size->setText(locale.formattedDataSize(info.exists() ? info.size() : 0, 2));

    const QMimeDatabase mimeDb;
    // Matching by extension does not read the content, so it also works for a path where no file
    // exists.
    const QMimeType mime = mimeDb.mimeTypeForFile(iconPath, matchContent ? QMimeDatabase::MatchDefault : QMimeDatabase::MatchExtension);
    const QIcon themed = QIcon::fromTheme(mime.iconName());
    widgets.button->setIcon(themed.isNull() ? QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")) : themed);
}

}
