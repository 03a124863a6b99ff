// Holds a file open without sharing until its standard input closes, so that
// a test can watch another process see the file locked.
#include "platform/fileapi.h"
#include "platform/handleapi.h"

#include <QtCore/QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::u16string path = QString::fromLocal8Bit(argv[1]).toStdU16String();
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 1;
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(handle);
    return 0;
}
