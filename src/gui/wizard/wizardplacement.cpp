#include "gui/wizard/wizardplacement.h"

#include <algorithm>

namespace FRW::WizardPlacement {

namespace {
    // The start of a span of the length centred in the range, never before it.
    int centredStart(int rangeStart, int rangeLength, int length)
    {
        return rangeStart + std::max(0, (rangeLength - length) / 2);
    }

    // The start of a span moved into the range: its end first, then its start.
    int startInside(int rangeStart, int rangeLength, int start, int length)
    {
        start = std::min(start, rangeStart + rangeLength - length);
        return std::max(start, rangeStart);
    }
}

QPoint centred(const QRect &available, const QSize &frame, int tallestHeight)
{
    return {centredStart(available.x(), available.width(), frame.width()),
        centredStart(available.y(), available.height(), std::max(frame.height(), tallestHeight))};
}

QPoint keptInside(const QRect &available, const QRect &frame)
{
    return {startInside(available.x(), available.width(), frame.x(), frame.width()),
        startInside(available.y(), available.height(), frame.y(), frame.height())};
}

}
