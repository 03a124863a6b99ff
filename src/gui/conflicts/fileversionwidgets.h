#pragma once
// Fills the widgets that show one local file of a pair: time, size, link and
// the icon of its file type.

#include <QtCore/QString>

class QLabel;
class QLocale;
class QToolButton;

namespace FRW::FileVersionWidgets {

struct Widgets
{
    QLabel *mtime = nullptr;
    QLabel *size = nullptr;
    QLabel *link = nullptr;
    QToolButton *button = nullptr;
};

// iconPath names the file whose type gives the icon (usually filePath);
// matchContent also looks into the file to tell its type.
void fill(const Widgets &widgets, const QString &filePath, const QString &linkText, const QString &iconPath, bool matchContent,
    const QLocale &locale);

// The modification time as shown beside a file; empty for a missing file.
QString modificationTimeText(const QString &filePath);

}
