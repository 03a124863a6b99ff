#pragma once
// The proxy and bandwidth limits of one account: every edit goes into the
// account at once, applies to its connection and is saved.

#include "libsync/account/account.h"

#include <QtWidgets/QWidget>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace FRW {

class SettingsSwitch;

class NetworkSettings : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkSettings(const AccountPtr &account = {}, QWidget *parent = nullptr);
    ~NetworkSettings() override;

    QSize sizeHint() const override;
    // Whether a host is this machine; proxies do not apply to it.
    static bool isLocalHost(const QString &host);

public slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();
    void checkAccountLocalhost();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildForm();
    void loadProxySettings();
    void loadBWLimitSettings();

    AccountPtr _account;
    QGroupBox *_proxyGroupBox = nullptr;
    QRadioButton *_noProxy = nullptr;
    QRadioButton *_systemProxy = nullptr;
    QRadioButton *_manualProxy = nullptr;
    QButtonGroup *_proxyButtonGroup = nullptr;
    QWidget *_manualSettings = nullptr;
    QComboBox *_typeComboBox = nullptr;
    QLineEdit *_hostLineEdit = nullptr;
    QSpinBox *_portSpinBox = nullptr;
    SettingsSwitch *_authRequired = nullptr;
    QWidget *_authWidgets = nullptr;
    QLineEdit *_userLineEdit = nullptr;
    QLineEdit *_passwordLineEdit = nullptr;
    QLabel *_labelLocalhost = nullptr;
    QRadioButton *_noDownloadLimit = nullptr;
    QRadioButton *_downloadLimit = nullptr;
    QSpinBox *_downloadSpinBox = nullptr;
    QLabel *_downloadSpinBoxLabel = nullptr;
    QRadioButton *_noUploadLimit = nullptr;
    QRadioButton *_uploadLimit = nullptr;
    QSpinBox *_uploadSpinBox = nullptr;
    QLabel *_uploadSpinBoxLabel = nullptr;
};

}
