#pragma once
// The tray of the program: one object per process, made by the GUI; other
// parts reach it through instance() and show errors through its signals.

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtWidgets/QSystemTrayIcon>

#include <memory>

class QWidget;
class QLabel;

namespace FRW {

class Systray : public QObject
{
    Q_OBJECT
public:
    // Null while the GUI has not made its tray (and again after it is gone).
    static Systray *instance();

    explicit Systray(QObject *parent = nullptr);
    ~Systray() override;

    // Puts the icon into the notification area (when there is one).
    void create();
    void hideAndShow();
    bool isIconVisible() const;
    void setToolTip(const QString &text);
    void setIcon(const QIcon &icon);
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);

    // The window the tray opens; it lists the accounts and their state.
    QWidget *window() const;
    bool isOpen() const;

public slots:
    // Opens the tray window at the icon, or as a window of its own when the
    // desktop has no notification area; nothing when it is already open.
    void showTrayPopup(const QPoint &position = QPoint());

signals:
    // An error the user has to read; the tray shows it in a message dialog.
    void showErrorMessageDialog(const QString &error);

private:
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QWidget> _window;
    QLabel *_status = nullptr;
};

}
