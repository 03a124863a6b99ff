// Prints what the synchronous, hook and asynchronous checksum paths give for
// a file, so a test can run it with the environment switches set.
#include "common/checksums.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    std::printf("now=%s\n", FRW::ComputeChecksum::computeNowOnFile(path, "Adler32").constData());
    std::printf("hook=%s\n", FRW::LodixChecksumHook::hook(path.toUtf8(), "Adler32:x", nullptr).constData());
    std::printf("upload=%d\n", FRW::uploadChecksumEnabled() ? 1 : 0);
    FRW::ComputeChecksum compute;
    compute.setChecksumType("Adler32");
    QObject::connect(&compute, &FRW::ComputeChecksum::done, &app, [&](const QByteArray &, const QByteArray &checksum) {
        std::printf("async=%s\n", checksum.constData());
        app.quit();
    });
    compute.start(path);
    return app.exec();
}
