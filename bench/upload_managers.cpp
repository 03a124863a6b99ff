// Parallel range PUTs of one file through one or several QNetworkAccessManager
// objects (each has a network thread of its own), all living on the main
// thread: the chunks of a large upload, five at a time, into an upload folder
// of the development server. Plain Qt, no client code: run by
// bench/upload_managers.sh, which alternates the manager counts.
//
//   bench_upload_managers <server url> <user> <password file> <local file> <managers> <side by side> <chunk bytes> <folder name>
//
// <managers> is a count ("5": all on the main thread) or a count with a "t"
// ("5t": each manager on a thread of its own, which then reads the bodies;
// "5s": the same with synchronous requests, whose bodies Qt reads on the
// thread it makes for each of them, without a round trip per piece).
// Prints the seconds of the chunk requests and the CPU seconds of the main
// thread, of all network threads together, of the manager threads ("5t")
// and of the whole process.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {
// A range of a file read with pread, as a random-access body device.
class RangeDevice : public QIODevice
{
public:
    RangeDevice(int fd, qint64 start, qint64 length)
        : _fd(fd)
        , _start(start)
        , _length(length)
    {
    }
    qint64 size() const override { return _length; }
    bool isSequential() const override { return false; }
    bool atEnd() const override { return pos() >= _length; }

protected:
    qint64 readData(char *data, qint64 maxlen) override
    {
        const qint64 want = qMin(maxlen, _length - pos());
        if (want <= 0)
            return pos() >= _length ? -1 : 0;
        const ssize_t got = ::pread(_fd, data, size_t(want), off_t(_start + pos()));
        return got < 0 ? -1 : qint64(got);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    int _fd;
    qint64 _start;
    qint64 _length;
};

struct ThreadCpu {
    double main = 0;
    double network = 0;
    double senders = 0;
    double total = 0;
};

// utime + stime of each of this process's threads, by thread name.
ThreadCpu threadCpu()
{
    ThreadCpu result;
    const long ticks = sysconf(_SC_CLK_TCK);
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const QByteArray name = line.mid(open + 1, close - open - 1);
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // Fields after the name: state is 0, utime is 11, stime is 12.
        const double cpu = (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
        result.total += cpu;
        if (tid.toLongLong() == getpid())
            result.main += cpu;
        else if (name.startsWith("QNetworkAccess"))
            result.network += cpu;
        else if (name.startsWith("sender") || name.startsWith("Qt HTTP"))
            result.senders += cpu;
    }
    return result;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 9) {
        std::fprintf(stderr, "usage: %s <server url> <user> <password file> <local file> <managers> <side by side> <chunk bytes> <folder name>\n", argv[0]);
        return 2;
    }
    const QUrl server(args[1]);
    const QString user = args[2];
    QFile passwordFile(args[3]);
    if (!passwordFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args[3]));
        return 2;
    }
    const QByteArray authorization = "Basic " + QByteArray(user.toUtf8() + ':' + passwordFile.readLine().trimmed()).toBase64();
    const int fd = ::open(QFile::encodeName(args[4]).constData(), O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(args[4]));
        return 2;
    }
    const qint64 size = QFile(args[4]).size();
    // "5": five managers on the main thread; "5t": each on a thread of its own.
    // "5s": as "5t", each request synchronous (its thread waits for it, and
    // Qt reads the body on its own thread for it).
    const bool synchronous = args[5].endsWith(QLatin1Char('s'));
    const bool onThreads = synchronous || args[5].endsWith(QLatin1Char('t'));
    const int managerCount = qMax(1, QStringView(args[5]).left(args[5].size() - (onThreads ? 1 : 0)).toInt());
    const int parallel = qMax(1, args[6].toInt());
    const qint64 chunkSize = qMax<qint64>(1, args[7].toLongLong());
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    for (int i = 0; i < managerCount; ++i) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        if (onThreads) {
            threads.push_back(std::make_unique<QThread>());
            threads.back()->setObjectName(QStringLiteral("sender %1").arg(i));
            threads.back()->start();
            managers.back()->moveToThread(threads.back().get());
        }
    }

    QUrl folder = server;
    folder.setPath(server.path() + QStringLiteral("/remote.php/dav/uploads/") + user + QLatin1Char('/') + args[8]);
    QUrl destination = server;
    destination.setPath(server.path() + QStringLiteral("/remote.php/dav/files/") + user + QLatin1Char('/') + args[8] + QStringLiteral(".bin"));
    auto request = [&](const QUrl &url) {
        QNetworkRequest r(url);
        r.setRawHeader("Authorization", authorization);
        r.setRawHeader("Destination", destination.toEncoded());
        r.setRawHeader("FR-Total-Length", QByteArray::number(size));
        return r;
    };

    QEventLoop loop;
    QNetworkAccessManager control; // MKCOL and DELETE, on the main thread
    QNetworkReply *mkcol = control.sendCustomRequest(request(folder), "MKCOL");
    QObject::connect(mkcol, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (mkcol->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 != 2) {
        std::fprintf(stderr, "MKCOL failed: %s\n", qPrintable(mkcol->errorString()));
        return 1;
    }

    const ThreadCpu before = threadCpu();
    QElapsedTimer timer;
    timer.start();
    qint64 sent = 0;
    int running = 0, number = 0;
    bool ok = true;
    std::vector<int> freeSlots;
    for (int i = parallel - 1; i >= 0; --i)
        freeSlots.push_back(i);
    // Runs on the main thread once a chunk request is done.
    std::function<void()> startChunks;
    auto done = [&](int slot, bool chunkOk) {
        --running;
        freeSlots.push_back(slot);
        ok = ok && chunkOk;
        startChunks();
        if (running == 0)
            loop.quit();
    };
    // Runs on the thread of the slot's manager.
    auto send = [&, folder](int slot, int chunkNumber, qint64 offset, qint64 length) {
        QNetworkAccessManager *manager = managers[size_t(slot % managerCount)].get();
        auto *body = new RangeDevice(fd, offset, length);
        body->open(QIODevice::ReadOnly);
        QUrl url = folder;
        url.setPath(folder.path() + QStringLiteral("/%1").arg(chunkNumber, 5, 10, QLatin1Char('0')));
        QNetworkRequest r = request(url);
        r.setRawHeader("FR-Chunk-Offset", QByteArray::number(offset));
        r.setHeader(QNetworkRequest::ContentLengthHeader, length);
        if (synchronous)
            r.setAttribute(QNetworkRequest::SynchronousRequestAttribute, true);
        QNetworkReply *reply = manager->put(r, body);
        body->setParent(reply);
        auto end = [&, reply, slot] {
            const bool chunkOk = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 == 2;
            if (!chunkOk)
                std::fprintf(stderr, "PUT failed: %s\n", qPrintable(reply->errorString()));
            reply->deleteLater();
            QMetaObject::invokeMethod(&loop, [&, slot, chunkOk] { done(slot, chunkOk); }, Qt::QueuedConnection);
        };
        if (reply->isFinished())
            end();
        else
            QObject::connect(reply, &QNetworkReply::finished, manager, end);
    };
    startChunks = [&] {
        while (ok && running < parallel && sent < size) {
            const qint64 length = qMin(chunkSize, size - sent);
            const int slot = freeSlots.back();
            freeSlots.pop_back();
            QObject *context = managers[size_t(slot % managerCount)].get();
            const int chunkNumber = ++number;
            const qint64 offset = sent;
            QMetaObject::invokeMethod(context, [&, slot, chunkNumber, offset, length] { send(slot, chunkNumber, offset, length); },
                Qt::QueuedConnection);
            sent += length;
            ++running;
        }
    };
    startChunks();
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const ThreadCpu after = threadCpu();

    // The server keeps chunks in memory: the upload folder goes again.
    QNetworkReply *remove = control.deleteResource(request(folder));
    QObject::connect(remove, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    for (size_t i = 0; i < threads.size(); ++i) {
        QMetaObject::invokeMethod(managers[i].get(), [&managers, i] { managers[i].reset(); }, Qt::BlockingQueuedConnection);
        threads[i]->quit();
        threads[i]->wait();
    }
    if (!ok)
        return 1;
    std::printf("%.3f %.2f %.2f %.2f %.2f\n", seconds, after.main - before.main, after.network - before.network, after.senders - before.senders,
        after.total - before.total);
    return 0;
}
