#pragma once
// Makes the file details and sharing types known to QML under the module
// "com.brimvale.desktopclient" 1.0; the GUI controller calls it once at start.

namespace FRW {

void registerFileDetailsQmlTypes();

}
