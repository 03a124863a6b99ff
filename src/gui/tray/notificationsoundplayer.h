#pragma once
// Plays a short sound a number of times for the QML windows (the ring tone of
// the incoming-call window). The sound goes through a platform backend; sounds
// compiled into the program are copied once into the cache folder's "sounds"
// so that a backend that reads files can play them.

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace FRW {

class NotificationSoundPlayer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(int loops READ loops WRITE setLoops NOTIFY loopsChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)

public:
    // What a platform offers for playing: it may report the end of a run from
    // any thread through onFinished.
    class Backend
    {
    public:
        virtual ~Backend();
        virtual void setSource(const QString &path) = 0;
        virtual void play(int loops) = 0;
        virtual void stop() = 0;
        // True when one play(loops) plays every loop and reports one end.
        virtual bool loopsNatively() const = 0;
        // True when setSource needs the path of an existing local file.
        virtual bool needsLocalFile() const = 0;

        std::function<void()> onFinished;
    };

    explicit NotificationSoundPlayer(QObject *parent = nullptr);
    explicit NotificationSoundPlayer(std::unique_ptr<Backend> backend, QObject *parent = nullptr);
    ~NotificationSoundPlayer() override;

    QString source() const { return _source; }
    int loops() const { return _loops; }
    bool playing() const { return _playing; }

    // A local file path for "qrc:", ":", "file://" and plain sources; embedded
    // sounds are extracted to the cache. Empty when there is none.
    static QString resolveToFilesystemPath(const QString &source);

public Q_SLOTS:
    void setSource(const QString &source);
    void setLoops(int loops);
    void play();
    void stop();

Q_SIGNALS:
    void sourceChanged();
    void loopsChanged();
    void playingChanged();

private:
    static std::unique_ptr<Backend> createBackend();
    void bindBackend();
    void setPlaying(bool playing);
    void handleBackendFinished();

    std::unique_ptr<Backend> _backend;
    QString _source;
    int _loops = 1;
    int _remainingLoops = 0;
    bool _playing = false;
    bool _sourceHanded = false;
};

}
