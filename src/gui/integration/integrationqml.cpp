/*
 * Makes the file actions model creatable from QML; a static flag turns every later call into a
 * no-op.
 */
#include "gui/integration/integrationqml.h"

#include "gui/integration/fileactionsmodel.h"

#include <QtQml/QQmlEngine>

namespace FRW {

void registerIntegrationQmlTypes()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    qmlRegisterType<FileActionsModel>("com.brimvale.desktopclient", 1, 0, "FileActionsModel");
}

}
