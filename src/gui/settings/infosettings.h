#pragma once
// The "Info" settings page: the about text, the updater's state with
// "Check Now" and "Restart & Update", automatic update checks, and the update
// channel with a confirmation before any change away from the default.

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <memory>

namespace FRW {

class InfoSettings : public QWidget
{
    Q_OBJECT
public:
    explicit InfoSettings(QWidget *parent = nullptr);
    ~InfoSettings() override;

    QSize sizeHint() const override;

public Q_SLOTS:
    void slotStyleChanged();
    void loadUpdateChannelsList();
    QString updateChannelToLocalized(const QString &channel) const;
    void setAndCheckNewUpdateChannel(const QString &newChannel);
    void restoreUpdateChannel();

private Q_SLOTS:
    void slotShowLegalNotice();
    void slotUpdateInfo();
    void slotUpdateChannelChanged();
    void slotUpdateCheckNow();
    void slotToggleAutoUpdateCheck();
    void slotRestoreUpdateChannel();

private:
    struct Ui;
    QString aboutText() const;

    std::unique_ptr<Ui> _ui;
    QStringList _offeredUpdateChannels;
};

}
