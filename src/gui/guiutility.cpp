/*
 * Opens links, local files and e-mails through one replaceable launcher, and supplies shared
 * texts, a confirmation box and two widget styles. The functions that open something build or
 * check a QUrl, pass it to launch() and return its result; the browser and e-mail ones also log a
 * failure and show it in a box if they were given a parent widget. The launcher is the only state
 * kept between calls. The confirmation answers through a callback, which may run before the
 * function returns or later from the event loop.
 */
#include "gui/guiutility.h"

#include "common/plugin.h"
#include "common/vfs.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrlQuery>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace FRW {

Q_LOGGING_CATEGORY(lcGuiUtility, "brimvale.gui.utility", QtInfoMsg)

namespace {
    // Holds the launcher in a function-local static, which is constructed on first use and so does
    // not depend on the order in which globals are initialised. Nothing locks it afterwards, so
    // setUrlLauncher must not run while another thread opens something.
    Utility::UrlLauncher &urlLauncher()
    {
        static Utility::UrlLauncher launcher;
        return launcher;
    }

    bool launch(const QUrl &url)
    {
        // An empty std::function tests as false, which is how a default-constructed launcher
        // selects the desktop's handler.
        const auto &launcher = urlLauncher();
        return launcher ? launcher(url) : QDesktopServices::openUrl(url);
    }

    // Free functions have no class whose tr() they could use, so the texts are looked up in the
    // context "utility". The translation files have to use the same context name, or the source
    // text is shown.
    QString tr(const char *text)
    {
        return QCoreApplication::translate("utility", text);
    }

    // The suffix of placeholder files of the suffix mode.
    constexpr char virtualFileSuffix[] = ".halvik-drive";
}

void Utility::setUrlLauncher(UrlLauncher launcher)
{
    urlLauncher() = std::move(launcher);
}

bool Utility::openLocalPath(const QString &path)
{
    // The empty path is refused before launch(), so the launcher is not called for it.
    return !path.isEmpty() && launch(QUrl::fromLocalFile(path));
}

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    if (!url.isValid()) {
        qCWarning(lcGuiUtility) << "URL format is invalid and has been rejected:" << url.toString();
        return false;
    }
    // Only web schemes pass: a "file" or "mailto" URL is valid, yet it is refused here before the
    // launcher sees it.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qCWarning(lcGuiUtility) << "URL scheme is not allowed and has been rejected:" << url.toString();
        return false;
    }
    if (!launch(url)) {
        if (errorWidgetParent) {
            QMessageBox::warning(errorWidgetParent, tr("Could not open browser"),
                tr("There was an error when launching the browser to go to URL %1. Maybe no default browser is configured?")
                    .arg(url.toString()));
        }
        qCWarning(lcGuiUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
    return true;
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    // The subject "Hi" with the body "Log" gives "mailto:?subject=Hi&body=Log"; nothing stands
    // before the "?", so the recipient stays open.
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    query.setQueryItems({{QStringLiteral("subject"), subject}, {QStringLiteral("body"), body}});
    url.setQuery(query);

    if (!launch(url)) {
        if (errorWidgetParent) {
            QMessageBox::warning(errorWidgetParent, tr("Could not open email client"),
                tr("There was an error when launching the email client to create a new message. Maybe no default email client is configured?"));
        }
        qCWarning(lcGuiUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
    return true;
}

QString Utility::availabilityText(VfsItemAvailability availability)
{
    // There is no default branch, so a compiler can warn when an enumerator is added. The two
    // online-only cases break out to the final return, which also catches a value outside the
    // enumeration.
    switch (availability) {
    case VfsItemAvailability::AlwaysLocal:
        return tr("Always available locally");
    case VfsItemAvailability::AllHydrated:
        return tr("Currently available locally");
    case VfsItemAvailability::Mixed:
        return tr("Some available online only");
    case VfsItemAvailability::AllDehydrated:
    case VfsItemAvailability::OnlineOnly:
        break;
    }
    return tr("Available online only");
}

QString Utility::freeUpSpaceActionText()
{
    return tr("Free up local space");
}

QString Utility::makeAvailableLocallyActionText()
{
    return tr("Make always available locally");
}

// The callback runs before this returns for each mode but WithSuffix; there it waits for the box,
// so the caller must not rely on an answer being present on return. In that case parent must not
// be null, as it is the context object of the connection that delivers the answer.
void Utility::showExperimentalVfsConfirmation(QWidget *parent, const std::function<void(bool enable)> &callback)
{
    const Vfs::Mode mode = bestAvailableVfsMode();
    if (mode == Vfs::WindowsCfApi) {
        callback(true);
        return;
    }
    if (mode != Vfs::WithSuffix) {
        // Nothing experimental to confirm, and nothing to switch on either.
        qCWarning(lcGuiUtility) << "No virtual-file mode to confirm:" << Vfs::modeToString(mode);
        callback(false);
        return;
    }

    const QString text = tr("When the \"virtual files\" mode is enabled no files will be downloaded initially. "
                            "Instead, a tiny \"%1\" file will be created for each file that exists on the server. "
                            "The contents can be downloaded by running these files or by using their context menu."
                            "\n\nThe virtual files mode is mutually exclusive with selective sync. "
                            "Currently unselected folders will be translated to online-only folders "
                            "and your selective sync settings will be reset."
                            "\n\nSwitching to this mode will abort any currently running synchronization."
                            "\n\nThis is a new, experimental mode. If you decide to use it, please report any "
                            "issues that come up.")
                             .arg(QLatin1String(virtualFileSuffix));
    // Allocated on the heap because open() returns at once and the box has to live on until the
    // user closes it.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Enable experimental feature?"), text, QMessageBox::NoButton, parent);
    auto *enable = box->addButton(tr("Enable experimental placeholder mode"), QMessageBox::AcceptRole);
    box->addButton(tr("Stay safe"), QMessageBox::RejectRole);
    // Whatever ends the box (a button, Escape, the window's close button)
    // answers once; only the enable button says yes.
    QObject::connect(box, &QMessageBox::finished, parent, [box, enable, callback] {
        callback(box->clickedButton() == enable);
        // The box is still emitting finished at this point, so it is deleted later from the event
        // loop and not inside its own signal.
        box->deleteLater();
    });
    box->open();
}

void Utility::styleAsErrorLabel(QLabel *label)
{
    label->setStyleSheet(QStringLiteral(
        "border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;background-color: #f2dede; color: #b94a48;"));
    label->setWordWrap(true);
    auto policy = label->sizePolicy();
    // Keeps the label's space in the layout while it is hidden, so the widgets around it do not
    // jump when an error appears.
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    label->hide();
}

void Utility::dimWidgetText(QWidget *widget)
{
    QPalette palette = widget->palette();
    QColor color = palette.color(QPalette::Text);
    // 128 of 255 is about half opacity. The alpha is set and not multiplied, so a second call does
    // not fade the text further.
    color.setAlpha(128);
    // Without a colour group setBrush writes the active, inactive and disabled groups alike. Text
    // drawn with another role, such as WindowText, keeps its colour.
    palette.setBrush(QPalette::Text, QBrush(color));
    widget->setPalette(palette);
}

}
