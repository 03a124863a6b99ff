#pragma once
// Small widgets the settings pages share: the on/off switch, a label that
// elides its text to its width, and a tooltip refresher for item views.

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

class QAbstractItemView;
class QModelIndex;

namespace FRW {

// A self-painted toggle in place of a check box; its state is the checked state.
class SettingsSwitch : public QAbstractButton
{
    Q_OBJECT
public:
    static constexpr qreal trackWidth = 30;
    static constexpr qreal trackHeight = 16;
    static constexpr qreal knobDiameter = 10;
    static constexpr qreal knobInset = 3;

    explicit SettingsSwitch(QWidget *parent = nullptr);
    ~SettingsSwitch() override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Shows its full text shortened with an ellipsis to the width of the last resize.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);
    ~ElidedLabel() override;

    void setText(const QString &text);
    void setElideMode(Qt::TextElideMode mode);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _text;
    Qt::TextElideMode _elideMode = Qt::ElideNone;
};

// Replaces an open tooltip of a view when the model changes the tooltip of the
// item under the mouse.
class ToolTipUpdater : public QObject
{
    Q_OBJECT
public:
    explicit ToolTipUpdater(QAbstractItemView *view);
    ~ToolTipUpdater() override;

protected:
    bool eventFilter(QObject *obj, QEvent *event) override;

private Q_SLOTS:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);

private:
    QAbstractItemView *_itemView;
    QPoint _toolTipPos;
};

}
