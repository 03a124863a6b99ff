#pragma once
// Helpers that many windows of the program share: opening web links.

#include <QtCore/QLoggingCategory>
#include <QtCore/QUrl>

class QWidget;

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcGuiUtility)

namespace Utility {
    // Opens an http or https URL in the default browser; other and invalid
    // URLs are refused and logged. When the browser cannot be started, a box
    // says so on errorWidgetParent (none without one). True when it was opened.
    bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);
}

}
