#pragma once
// A PNG picture of one colour, written without Qt Gui: the server's previews
// and avatars only need to be pictures a client can decode.

#include <QtCore/QByteArray>

namespace DevServer {

// An 8-bit RGB picture of width x height pixels; empty for a size below one
// pixel or too large to hold.
QByteArray solidPng(int width, int height, quint8 red, quint8 green, quint8 blue);

}
