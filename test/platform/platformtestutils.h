#pragma once
// Helpers the tests of the platform layer share.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtTest/QTest>

#include <string>

// A path or name as the layer's wide-character functions take it.
inline std::u16string w(const QString &s)
{
    return s.toStdU16String();
}

// Writes a file whole; the calling test fails if it cannot be opened.
inline void writeFile(const QString &path, const QByteArray &data = "data")
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}
