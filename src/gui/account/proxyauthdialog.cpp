/*
 * Builds the proxy login form in code and hands out what was typed. The dialog can be shown
 * repeatedly: the caller runs reset() and setProxyAddress() before opening it, and reads
 * username() and password() once it is accepted. The typed texts stay in the fields after closing,
 * until the next reset().
 */
#include "gui/account/proxyauthdialog.h"

#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace FRW {

namespace {
    // The object name lets findChild() and style sheets address the label; the parent owns it.
    QLabel *namedLabel(const QString &text, const char *name, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        label->setObjectName(QLatin1String(name));
        return label;
    }
}

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("FRW__ProxyAuthDialog"));
    }
    resize(351, 141);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setWindowTitle(tr("Proxy authentication required"));

    auto *gridLayout = new QGridLayout(this);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->addWidget(namedLabel(tr("The proxy server needs a username and password."), "label", this), 0, 0, 1, 2);
    gridLayout->addWidget(namedLabel(tr("Proxy:"), "label_4", this), 2, 0);
    _proxyAddress = namedLabel(tr("TextLabel"), "proxyAddress", this);
    // The address comes from outside the dialog. Plain text shows it literally, where QLabel's
    // automatic format could interpret it as rich text.
    _proxyAddress->setTextFormat(Qt::PlainText);
    gridLayout->addWidget(_proxyAddress, 2, 1);
    gridLayout->addWidget(namedLabel(tr("Username:"), "label_2", this), 3, 0);
    _usernameEdit = new QLineEdit(this);
    _usernameEdit->setObjectName(QStringLiteral("usernameEdit"));
    gridLayout->addWidget(_usernameEdit, 3, 1);
    gridLayout->addWidget(namedLabel(tr("Password:"), "label_3", this), 4, 0);
    _passwordEdit = new QLineEdit(this);
    _passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    _passwordEdit->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(_passwordEdit, 4, 1);
    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    gridLayout->addWidget(_buttonBox, 5, 0, 1, 2);

    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

ProxyAuthDialog::~ProxyAuthDialog() = default;

void ProxyAuthDialog::setProxyAddress(const QString &address)
{
    _proxyAddress->setText(address);
}

QString ProxyAuthDialog::username() const
{
    return _usernameEdit->text();
}

QString ProxyAuthDialog::password() const
{
    return _passwordEdit->text();
}

// Without this, a dialog that is opened again would still show the previous user name and
// password.
void ProxyAuthDialog::reset()
{
    _usernameEdit->setFocus(Qt::OtherFocusReason);
    _usernameEdit->clear();
    _passwordEdit->clear();
}

}
