#pragma once
// The tray of the program: one object per process, made by the GUI; other
// parts reach it through instance() and show errors through its signals.

#include <QtCore/QObject>
#include <QtCore/QString>

namespace FRW {

class Systray : public QObject
{
    Q_OBJECT
public:
    // Null while the GUI has not made its tray (and again after it is gone).
    static Systray *instance();

    explicit Systray(QObject *parent = nullptr);
    ~Systray() override;

signals:
    // An error the user has to read; the tray shows it in a message dialog.
    void showErrorMessageDialog(const QString &error);
};

}
