#pragma once
// The "General" settings page: launch at log-in, monochrome tray icons and the
// notification options. Every switch writes its setting at once.

#include <QtWidgets/QWidget>

class QLabel;
class QGroupBox;
class QHBoxLayout;

namespace FRW {

class SettingsSwitch;

class GeneralSettings : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettings(QWidget *parent = nullptr);
    ~GeneralSettings() override;

    QSize sizeHint() const override;

public Q_SLOTS:
    void slotStyleChanged();

private Q_SLOTS:
    void saveMiscSettings();
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotToggleChatNotifications(bool enable);
    void slotToggleCallNotifications(bool enable);
    void slotToggleQuotaWarningNotifications(bool enable);
    void slotFileProviderSwitchClicked(bool checked);
    void loadMiscSettings();

private:
    struct Ui;
    void setDependentNotificationsEnabled(bool enabled);

    std::unique_ptr<Ui> _ui;
    bool _currentlyLoading = false;
};

}
