#pragma once
// Makes the incoming-call window's helpers (the call state checker and the
// sound player) known to QML under the module "com.brimvale.desktopclient"
// 1.0; the GUI controller calls it once at start.

namespace FRW {

void registerCallQmlTypes();

}
