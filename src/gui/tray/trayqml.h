#pragma once
// Prepares a QML engine for the tray's windows: the import path of the
// "Style" module and the tray's two image providers, "svgimage-custom-color"
// (a theme icon in a colour) and "tray-image-provider" (the first image of a
// ";"-separated list of sources).

class QQmlEngine;

namespace FRW {

void prepareTrayQmlEngine(QQmlEngine *engine);

}
