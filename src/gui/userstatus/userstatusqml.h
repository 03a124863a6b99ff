#pragma once
// Makes the user-status selector, the emoji model and the online-status
// names known to QML under the module "com.brimvale.desktopclient" 1.0; the
// GUI controller calls it once at start.

namespace FRW {

void registerUserStatusQmlTypes();

}
