#pragma once
// The settings window: a navigation column with one button per account above
// the five page buttons, and the current page in a scroll area beside it.

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QWidgetAction>

class QActionGroup;
class QToolBar;

namespace FRW {

class Account;
class AccountState;
class FerrowGui;

// A page stack as large as its current page, not as its largest one.
class CurrentPageSizeStackedWidget : public QStackedWidget
{
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;
    ~CurrentPageSizeStackedWidget() override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override;
};

// A navigation entry; in a tool bar it becomes a text-beside-icon button.
class ToolButtonAction : public QWidgetAction
{
    Q_OBJECT
public:
    ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent);
    ~ToolButtonAction() override;

protected:
    QWidget *createWidget(QWidget *parent) override;
};

class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_PROPERTY(QWidget *currentPage READ currentPage NOTIFY currentPageChanged)
public:
    static constexpr int minimumWidth = 950;
    static constexpr int minimumHeight = 500;
    static constexpr int spacerHeight = 16;

    explicit SettingsDialog(FerrowGui *gui, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    QWidget *currentPage() const;
    QToolBar *toolBar() const { return _toolBar; }
    // The window's style sheet with its separator colour, its titles and
    // card edges in colours readable on the palette's window.
    static QString styleSheetFor(const QColor &separator, const QPalette &palette);
    // The second line of an account's button: user over host (and port when not 80 or 443).
    static QString shortDisplayNameForSettings(const Account *account, int width);

signals:
    void styleChanged();
    void onActivate();
    void currentPageChanged();
    // Asked by an account page; the one who keeps the users makes them happen.
    void removeAccountRequested(FRW::AccountState *account);
    void issuesListRequested(FRW::AccountState *account);
    // An account page asked to open one of its folders.
    void folderOpenRequested(const QString &alias);

public slots:
    void showFirstPage();
    void showAccount(FRW::AccountState *account);
    void showHalvikVudavPage();
    void setInitialAccount(FRW::AccountState *account);
    void showIssuesList(FRW::AccountState *account);
    void slotSwitchPage(QAction *action);
    void slotAccountAvatarChanged();
    void slotAccountDisplayNameChanged();
    void accept() override;
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private slots:
    void accountAdded(FRW::AccountState *state);
    void accountRemoved(FRW::AccountState *state);

private:
    void buildLayout();
    void addSettingsPage(const QString &iconPath, const QString &title, QWidget *page, bool followsAccounts);
    QAction *createColorAwareAction(const QString &iconPath, const QString &text);
    QAction *createActionWithIcon(const QIcon &icon, const QString &text, const QString &iconPath);
    void customizeStyle();
    void updateAccountAvatar(const Account *account);
    int accountLabelWidth() const;

    QActionGroup *_actionGroup = nullptr;
    QHash<QAction *, QWidget *> _actionGroupWidgets;
    QHash<Account *, QAction *> _actionForAccount;
    QToolBar *_toolBar = nullptr;
    CurrentPageSizeStackedWidget *_stack = nullptr;
    QAction *_spacerAction = nullptr;
    FerrowGui *_gui = nullptr;
    bool _updatingStyle = false;
    // A style update waits for the next turn of the event loop.
    bool _styleUpdateQueued = false;
    QPointer<AccountState> _initialAccount;
};

}
