#pragma once
// Starts the account wizard. Until the wizard window exists an account is
// added from the command line; the launcher says how and reports "rejected".

#include <QtCore/QObject>

class QWidget;

namespace FRW {

class FerrowSetupWizard
{
public:
    // Starts (or raises) the wizard and hands its result to the receiver's
    // slot, given by signature, e.g. "slotFerrowWizardDone(int)".
    static void runWizard(QObject *receiver, const char *slotSignature, QWidget *parent, bool restart);
};

}
