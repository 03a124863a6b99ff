/*
 * Three small widget helpers. SettingsSwitch paints a checkable button as a track with a knob and
 * leaves the toggling to QAbstractButton. ElidedLabel keeps the full text apart from what QLabel
 * shows and cuts it again on each resize. ToolTipUpdater remembers where a view's tooltip was
 * requested and refreshes the open tooltip when the model's data changes.
 */
#include "gui/settings/settingsswitch.h"

#include <QtGui/QCursor>
#include <QtGui/QHelpEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QToolTip>

namespace FRW {

namespace {
    const QColor trackOn(0, 103, 158, 255);
    const QColor trackOff(107, 107, 107, 255);
}

SettingsSwitch::SettingsSwitch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

SettingsSwitch::~SettingsSwitch() = default;

QSize SettingsSwitch::sizeHint() const
{
    return QSize(int(trackWidth), int(trackHeight));
}

QSize SettingsSwitch::minimumSizeHint() const
{
    return sizeHint();
}

void SettingsSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The track keeps its size and is centred if the widget is larger.
    const QRectF track((width() - trackWidth) * 0.5, (height() - trackHeight) * 0.5, trackWidth, trackHeight);
    QColor trackColor = isChecked() ? trackOn : trackOff;
    QColor knobColor(255, 255, 255, 255);
    QColor shadowColor(0, 0, 0, 38);
    if (!isEnabled()) {
        trackColor.setAlphaF(isChecked() ? 0.45 : 0.35);
        // setAlphaF replaces the alpha rather than scaling it: the shadow goes from 38 of 255 to
        // 0.08, about 20.
        knobColor.setAlphaF(0.8);
        shadowColor.setAlphaF(0.08);
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, 8, 8, Qt::AbsoluteSize);

    // Distance from the track's end to the knob's centre, measured from the right end when checked
    // and from the left when not.
    const qreal offset = knobInset + knobDiameter / 2;
    const QPointF knobCentre(isChecked() ? track.right() - offset : track.left() + offset, track.center().y());
    const QRectF knob(knobCentre.x() - knobDiameter / 2, knobCentre.y() - knobDiameter / 2, knobDiameter, knobDiameter);
    painter.setBrush(shadowColor);
    // Drawn before the knob and 0.6 lower, so only a thin edge shows beneath it.
    painter.drawEllipse(knob.translated(0, 0.6));
    painter.setBrush(knobColor);
    painter.drawEllipse(knob);

    if (hasFocus()) {
        QColor ring = palette().color(QPalette::Highlight);
        ring.setAlphaF(0.35);
        painter.setPen(QPen(ring, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(Qt::NoBrush);
        // The 2-wide pen is centred on its path, so an inset of 1 keeps the ring's outer edge on
        // the track's edge.
        const QRectF shrunk = track.adjusted(1, 1, -1, -1);
        painter.drawRoundedRect(shrunk, shrunk.height() / 2, shrunk.height() / 2);
    }
}

ElidedLabel::ElidedLabel(QWidget *parent)
    : QLabel(parent)
{
}

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
    , _text(text)
{
}

ElidedLabel::~ElidedLabel() = default;

void ElidedLabel::setText(const QString &text)
{
    _text = text;
    QLabel::setText(text);
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    _elideMode = mode;
    update();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // Cuts from _text, not from the shown text, so widening the label brings back what was cut.
    // The base setText is called because the class's own would overwrite _text with the shortened
    // string.
    QLabel::setText(fontMetrics().elidedText(_text, _elideMode, event->size().width()));
}

// The view must already have its model, since the connection is made here to the model it has now.
// The view is also the parent, so the updater goes away with it.
ToolTipUpdater::ToolTipUpdater(QAbstractItemView *view)
    : QObject(view)
    , _itemView(view)
{
    connect(_itemView->model(), &QAbstractItemModel::dataChanged, this, &ToolTipUpdater::dataChanged);
    // In a scroll area the mouse and help events arrive at the viewport, not at the view itself.
    _itemView->viewport()->installEventFilter(this);
}

ToolTipUpdater::~ToolTipUpdater() = default;

bool ToolTipUpdater::eventFilter(QObject *, QEvent *event)
{
    if (event->type() == QEvent::ToolTip)
        _toolTipPos = static_cast<QHelpEvent *>(event)->globalPos();
    // The event is only observed; returning false lets the view go on to show the tooltip.
    return false;
}

void ToolTipUpdater::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    // A null position means that no tooltip has been requested yet.
    if (!QToolTip::isVisible() || !roles.contains(Qt::ToolTipRole) || _toolTipPos.isNull())
        return;
    const QModelIndex underMouse = _itemView->indexAt(_itemView->viewport()->mapFromGlobal(QCursor::pos()));
    // A change to one cell counts only if the mouse is over that cell. A change over several cells
    // passes without a range check and simply reads the text under the mouse again.
    if (topLeft == bottomRight && topLeft != underMouse)
        return;
    // Uses the stored position, so the tooltip does not follow the mouse as its text changes. An
    // empty text hides it.
    QToolTip::showText(_toolTipPos, _itemView->model()->data(underMouse, Qt::ToolTipRole).toString());
}

}
