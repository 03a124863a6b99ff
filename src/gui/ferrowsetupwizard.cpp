#include "gui/ferrowsetupwizard.h"

#include "libsync/config/theme.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>

namespace FRW {

Q_LOGGING_CATEGORY(lcSetupWizard, "brimvale.gui.wizard", QtInfoMsg)

namespace {
    QPointer<QMessageBox> openWizard;

    void deliver(QObject *receiver, const char *slotSignature, int result)
    {
        if (!receiver || !slotSignature) {
            return;
        }
        const QByteArray signature = QMetaObject::normalizedSignature(slotSignature);
        const int index = receiver->metaObject()->indexOfMethod(signature.constData());
        if (index < 0) {
            qCWarning(lcSetupWizard) << "No slot" << signature << "to receive the wizard's result";
            return;
        }
        receiver->metaObject()->method(index).invoke(receiver, Qt::QueuedConnection, Q_ARG(int, result));
    }
}

void FerrowSetupWizard::runWizard(QObject *receiver, const char *slotSignature, QWidget *parent, bool restart)
{
    Q_UNUSED(restart)
    if (openWizard) {
        openWizard->raise();
        openWizard->activateWindow();
        return;
    }
    qCInfo(lcSetupWizard) << "Starting the account wizard";
    const QString app = Theme::instance()->appNameGUI();
    auto *box = new QMessageBox(QMessageBox::Information, app,
        QObject::tr("No account is set up yet. Add one from a terminal:"), QMessageBox::Close, parent);
    box->setObjectName(QStringLiteral("accountWizard"));
    box->setInformativeText(QStringLiteral("halvik-drive --serverurl <url> --userid <user> --apppassword <app password> --localdirpath <folder>"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    openWizard = box;
    QPointer<QObject> target(receiver);
    const QByteArray slot(slotSignature ? slotSignature : "");
    QObject::connect(box, &QDialog::finished, box, [target, slot](int) {
        deliver(target, slot.constData(), QDialog::Rejected);
    });
    box->open();
}

}
