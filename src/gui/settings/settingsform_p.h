/*
 * Each helper creates one widget or layout, gives it an object name where it takes one, adds it to
 * the layout passed in and returns it for further wiring. A page starts with pageLayout, adds
 * group boxes to it, fills each box's inner layout with rows and separators, and ends with
 * bottomSpacer. Items appear in call order. Widgets belong to the parent given and layouts to the
 * Qt object they are attached to, so callers delete nothing.
 */
#pragma once
// Building blocks of the settings pages' forms: group boxes of rows (a label,
// a spacer, a control) separated by thin named lines.

#include "gui/settings/settingsswitch.h"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSpacerItem>

namespace FRW::SettingsForm {

// A widget or layout given its form's object name.
template <typename T>
T *named(T *object, const char *name)
{
    object->setObjectName(QLatin1String(name));
    return object;
}

// The box's own layout is returned through inner, which is written without a check and so must not
// be null. Rows and separators go into that layout, not into pageLayout.
inline QGroupBox *groupBox(QWidget *page, QBoxLayout *pageLayout, const char *name, const char *layoutName, QBoxLayout **inner)
{
    auto *box = new QGroupBox(page);
    box->setObjectName(QLatin1String(name));
    auto *layout = new QVBoxLayout(box);
    layout->setObjectName(QLatin1String(layoutName));
    layout->setSpacing(0);
    pageLayout->addWidget(box);
    *inner = layout;
    return box;
}

// The layout is created without a parent; addLayout makes it a child of the given layout, which
// then owns it.
inline QHBoxLayout *row(QBoxLayout *parent, const char *name)
{
    auto *layout = new QHBoxLayout;
    layout->setObjectName(QLatin1String(name));
    parent->addLayout(layout);
    return layout;
}

inline QLabel *label(QWidget *parent, const char *name, const QString &text)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

// Zero wide but expanding, so it takes the row's spare width and pushes whatever is added after it
// to the far end.
inline void spacer(QBoxLayout *row)
{
    row->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

// A row "label, spacer, switch"; the label is the switch's buddy.
inline SettingsSwitch *switchRow(QWidget *parent, QBoxLayout *column, const char *rowName, const char *labelName, const QString &text,
    const char *switchName, QLabel **labelOut = nullptr)
{
    auto *r = row(column, rowName);
    auto *l = label(parent, labelName, text);
    auto *s = new SettingsSwitch(parent);
    s->setObjectName(QLatin1String(switchName));
    // As buddy, the switch receives the label's mnemonic if the text contains one.
    l->setBuddy(s);
    r->addWidget(l);
    spacer(r);
    r->addWidget(s);
    if (labelOut)
        *labelOut = l;
    return s;
}

// Give a name ending in "Separator" if compactSettingsPage is to turn this line into a 1-pixel
// rule.
inline QFrame *separator(QWidget *parent, QBoxLayout *column, const char *name)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QLatin1String(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    column->addWidget(line);
    return line;
}

inline QVBoxLayout *pageLayout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setObjectName(QStringLiteral("pageLayout"));
    layout->setSpacing(12);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// Call it after the last group box: it absorbs the spare height, so the boxes stay together at the
// top.
inline void bottomSpacer(QBoxLayout *pageLayout)
{
    pageLayout->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));
}

}
