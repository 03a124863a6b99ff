#pragma once
// Helpers that many windows of the program share: opening web links and new
// e-mails, the texts of virtual-file availability, the confirmation of the
// experimental suffix mode, and two small label and text styles.

#include "common/pinstate.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QUrl>

#include <functional>

class QLabel;
class QWidget;

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcGuiUtility)

namespace Utility {
    // Hands a URL to the desktop; true when a handler took it. Every link the
    // program opens outside itself goes through the one launcher.
    using UrlLauncher = std::function<bool(const QUrl &url)>;
    // Replaces the launcher (tests record the URLs instead); an empty one
    // puts back the desktop's.
    void setUrlLauncher(UrlLauncher launcher);

    // Opens an http or https URL in the default browser; other and invalid
    // URLs are refused and logged. When the browser cannot be started, a box
    // says so on errorWidgetParent (none without one). True when it was opened.
    bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);

    // Hands a local file or folder to its default application (a folder to
    // the file manager); true when a handler took it. Callable from any thread.
    bool openLocalPath(const QString &path);

    // Starts a new e-mail without recipient in the default mail program.
    bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

    QString availabilityText(VfsItemAvailability availability);
    QString freeUpSpaceActionText();
    QString makeAvailableLocallyActionText();

    // Asks before the suffix-file mode is switched on; the callback gets the
    // answer exactly once (at once with Cloud Files, when the box closes with
    // suffix files, false at once for every other mode).
    void showExperimentalVfsConfirmation(QWidget *parent, const std::function<void(bool enable)> &callback);

    // A hidden pale red box with word wrap that keeps its place when hidden.
    void styleAsErrorLabel(QLabel *label);
    // Half-transparent text.
    void dimWidgetText(QWidget *widget);
}

}
