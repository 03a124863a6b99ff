// NSISUpdater's two dialogs: a newer version to fetch by hand, and a failed update.
#include "gui/updater/frupdater.h"

#include "common/utility.h"
#include "libsync/config/theme.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

namespace {
    // The frame both dialogs share: the information icon beside a rich text, buttons below.
    struct UpdateDialog
    {
        // Has no parent and no other owner here; it deletes itself once closed.
        QDialog *dialog;
        // A child of the dialog, empty until the caller adds its buttons.
        QDialogButtonBox *buttons;
    };

    // Builds the dialog without showing it, so that the caller can add and connect its buttons
    // before open(). The text is rendered as rich text, so the caller must escape values it
    // inserts. Both returned pointers are valid only until the dialog is deleted on closing.
    UpdateDialog makeUpdateDialog(const QString &objectName, const QString &title, const QString &text)
    {
        auto *dialog = new QDialog;
        dialog->setObjectName(objectName);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Only the title bar's help button is masked out; the other flags stay. This comes before
        // showing, since changing the flags hides a visible window.
        dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
        dialog->setWindowTitle(title);

        QStyle *style = QApplication::style();
        const QIcon icon = style->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, dialog);
        // The style's icon size also sets the gaps below: with 32 pixels, the row's spacing is 16
        // and 8 more are added above the buttons.
        const int iconSize = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, dialog);
        dialog->setWindowIcon(icon);

        auto *layout = new QVBoxLayout(dialog);
        auto *row = new QHBoxLayout;
        layout->addLayout(row);

        auto *iconLabel = new QLabel(dialog);
        iconLabel->setFixedSize(iconSize, iconSize);
        iconLabel->setPixmap(icon.pixmap(iconSize));
        // Top alignment keeps the icon level with the start of a wrapped text, and the text's
        // stretch of 1 gives it the spare width.
        row->addWidget(iconLabel, 0, Qt::AlignTop);

        auto *textLabel = new QLabel(dialog);
        textLabel->setObjectName(QStringLiteral("text"));
        textLabel->setTextFormat(Qt::RichText);
        textLabel->setWordWrap(true);
        textLabel->setText(text);
        // Wide enough that the text reads as lines, not as a column beside the icon.
        textLabel->setMinimumWidth(textLabel->fontMetrics().averageCharWidth() * 52);
        row->addWidget(textLabel, 1);
        row->setSpacing(iconSize / 2);
        layout->addSpacing(iconSize / 4);

        auto *buttons = new QDialogButtonBox(dialog);
        layout->addWidget(buttons);
        return {dialog, buttons};
    }
}

void NSISUpdater::showNewVersionDialog(const UpdateInfo &info)
{
    // The three-value form of arg() fills all markers in one pass, so a "%3" inside the server's
    // version text stays as it is instead of being replaced in turn.
    const QString text = tr("<p>A new version of the %1 Client is available.</p><p><b>%2</b> is available for download. The installed version is %3.</p>")
                             .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(info.versionString()),
                                 Utility::escape(clientVersionText()));
    const UpdateDialog ui = makeUpdateDialog(QStringLiteral("newVersionDialog"), tr("New Version Available"), text);

    // The roles matter for button placement only, as nothing connects to the box's own accepted
    // signal; the click connections below decide what a button does.
    QPushButton *skip = ui.buttons->addButton(tr("Skip this time"), QDialogButtonBox::AcceptRole);
    QPushButton *getUpdate = ui.buttons->addButton(tr("Get update"), QDialogButtonBox::AcceptRole);
    skip->setObjectName(QStringLiteral("skipButton"));
    getUpdate->setObjectName(QStringLiteral("getUpdateButton"));
    // Skipping ends like closing the window: the dialog is rejected and no updater slot runs.
    connect(skip, &QAbstractButton::clicked, ui.dialog, &QDialog::reject);
    connect(getUpdate, &QAbstractButton::clicked, ui.dialog, &QDialog::accept);
    // Slots run in the order they were connected, so the dialog is accepted before this one
    // starts.
    connect(getUpdate, &QAbstractButton::clicked, this, &NSISUpdater::slotOpenUpdateUrl);
    ui.dialog->open();
}

// Restarting and updating manually both accept the dialog, so its result cannot tell them apart;
// the second connection of each button carries the choice.
void NSISUpdater::showUpdateFailedDialog(const QString &targetVersion)
{
    const QString text = tr("<p>A new version of the %1 Client is available but the updating process failed.</p><p><b>%2</b> has been downloaded. "
                            "The installed version is %3. If you confirm restart and update, your computer may reboot to complete the installation.</p>")
                             .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(targetVersion), Utility::escape(clientVersionText()));
    const UpdateDialog ui = makeUpdateDialog(QStringLiteral("updateFailedDialog"), tr("Update Failed"), text);

    QPushButton *later = ui.buttons->addButton(tr("Ask again later"), QDialogButtonBox::ResetRole);
    QPushButton *restart = ui.buttons->addButton(tr("Restart and update"), QDialogButtonBox::AcceptRole);
    QPushButton *manually = ui.buttons->addButton(tr("Update manually"), QDialogButtonBox::AcceptRole);
    later->setObjectName(QStringLiteral("askLaterButton"));
    restart->setObjectName(QStringLiteral("restartButton"));
    manually->setObjectName(QStringLiteral("updateManuallyButton"));
    connect(later, &QAbstractButton::clicked, ui.dialog, &QDialog::reject);
    connect(restart, &QAbstractButton::clicked, ui.dialog, &QDialog::accept);
    connect(restart, &QAbstractButton::clicked, this, &NSISUpdater::slotStartInstaller);
    connect(manually, &QAbstractButton::clicked, ui.dialog, &QDialog::accept);
    connect(manually, &QAbstractButton::clicked, this, &NSISUpdater::slotOpenUpdateUrl);
    // Returns at once, without waiting for an answer; the dialog outlives this function and the
    // answer arrives through the connections.
    ui.dialog->open();
}

}
