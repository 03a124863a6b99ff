#pragma once
// Where the account wizard's window goes on a screen: the program places it
// itself, since a window manager left alone put it in a corner, or low enough
// that the taller sync-options page grew off the screen's bottom.

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>

namespace FRW::WizardPlacement {

// The top-left corner of a window of the frame size centred in the free
// area of a screen, with room below it for its tallest page.
QPoint centred(const QRect &available, const QSize &frame, int tallestHeight);

// The top-left corner that keeps the frame inside the free area, moving it
// no further than needed (a frame larger than the area keeps its top-left
// corner in it).
QPoint keptInside(const QRect &available, const QRect &frame);

}
