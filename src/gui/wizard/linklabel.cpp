/*
 * Handles a click by opening the label's URL, when it is valid, before emitting clicked(), and
 * lets the mouse entering and leaving switch the underline and the cursor.
 */
#include "gui/wizard/linklabel.h"

#include "gui/guiutility.h"

namespace FRW {

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *)
{
    if (_url.isValid()) {
        Utility::openBrowser(_url, nullptr);
    }
    emit clicked();
}

void LinkLabel::enterEvent(QEnterEvent *)
{
    setUnderlined(true);
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::leaveEvent(QEvent *)
{
    setUnderlined(false);
    setCursor(Qt::ArrowCursor);
}

void LinkLabel::setUnderlined(bool underlined)
{
    QFont f = font();
    f.setUnderline(underlined);
    setFont(f);
}

}
