#pragma once
// Asks for the user name and password of a proxy that demands them.

#include <QtWidgets/QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace FRW {

class ProxyAuthDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);
    ~ProxyAuthDialog() override;

    void setProxyAddress(const QString &address);
    QString username() const;
    QString password() const;
    // Focus on the user name, both fields empty.
    void reset();

private:
    QLabel *_proxyAddress = nullptr;
    QLineEdit *_usernameEdit = nullptr;
    QLineEdit *_passwordEdit = nullptr;
    QDialogButtonBox *_buttonBox = nullptr;
};

}
