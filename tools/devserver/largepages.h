#pragma once
// Advice to back large upload buffers with large memory pages.

#include <QtCore/QtGlobal>

namespace DevServer {

// Buffers below this size are left alone: the advice pays off only for whole
// large pages (2 MiB on x86-64).
constexpr qint64 largePageAdviceMinBytes = 4 * 1024 * 1024;

// Asks the kernel to back [bytes, bytes + size) with large pages. Call it
// before the buffer is first written. Each first touch of a small (4 KiB)
// page can cost tens of microseconds in a virtual machine (measured: a fresh
// 1 GiB filled at 160 MB/s, at 7 GB/s with 2 MiB pages), which bounds how
// fast a large upload can be taken in. Only advice: where the kernel gives
// no large pages the buffer works as before.
void adviseLargePages(char *bytes, qint64 size);

}
