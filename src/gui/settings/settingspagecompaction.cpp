/*
 * Walks every group box of a finished page and sets fixed metrics on the layouts, separator
 * frames, spin boxes and switches inside it. Objects are found by type, and separators also by
 * name, so it must run after the page is built; widgets added later keep their own sizes.
 */
#include "gui/settings/settingspagecompaction.h"

#include "gui/settings/settingsswitch.h"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QSpinBox>

namespace FRW {

namespace {
    constexpr int rowMargin = 12;
    constexpr int rowSpacing = 8;
    constexpr int spinBoxHeight = 20;
}

void compactBoxLayout(QLayout *layout)
{
    if (!layout)
        return;
    // Compares the exact class, so a layout derived from either box layout is left unchanged,
    // which qobject_cast would not ensure.
    const QMetaObject *type = layout->metaObject();
    if (type == &QHBoxLayout::staticMetaObject) {
        layout->setContentsMargins(rowMargin, rowMargin, rowMargin, rowMargin);
        layout->setSpacing(rowSpacing);
    } else if (type == &QVBoxLayout::staticMetaObject) {
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
}

bool isSeparatorFrame(const QObject *object)
{
    return object && object->objectName().endsWith(QLatin1String("Separator"), Qt::CaseSensitive);
}

void compactSettingsPage(QWidget *page)
{
    if (!page)
        return;
    const auto boxes = page->findChildren<QGroupBox *>();
    for (QGroupBox *box : boxes) {
        compactBoxLayout(box->layout());
        for (QLayout *layout : box->findChildren<QLayout *>()) {
            // findChildren also returns the box's own layout, which was handled above.
            if (layout != box->layout())
                compactBoxLayout(layout);
        }
        // QLabel derives from QFrame, so labels turn up here too; the name test keeps them from
        // being squashed to one pixel.
        for (QFrame *frame : box->findChildren<QFrame *>()) {
            if (!isSeparatorFrame(frame))
                continue;
            frame->setFrameShape(QFrame::NoFrame);
            frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            frame->setFixedHeight(1);
        }
        for (QSpinBox *spin : box->findChildren<QSpinBox *>()) {
            spin->setMinimumHeight(spinBoxHeight);
            spin->setMaximumHeight(spinBoxHeight);
            spin->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        }
        for (SettingsSwitch *toggle : box->findChildren<SettingsSwitch *>())
            toggle->setFixedSize(toggle->sizeHint());
    }
}

}
