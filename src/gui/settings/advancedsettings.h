#pragma once
// The "Advanced" settings page: big-folder confirmation and limits, the server
// poll interval, external storages, the trash, the navigation-pane entry, and
// the ignore-list editor and debug archive. Every change is written at once.

#include "gui/settings/ignorelisteditor.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

namespace FRW {

class AdvancedSettings : public QWidget
{
    Q_OBJECT
public:
    explicit AdvancedSettings(QWidget *parent = nullptr);
    ~AdvancedSettings() override;

    QSize sizeHint() const override;
    IgnoreListEditor *ignoreEditor() const { return _ignoreEditor; }

Q_SIGNALS:
    // The navigation-pane choice changed; the folder manager's helper follows it.
    void showInExplorerNavigationPaneChanged(bool show);

public Q_SLOTS:
    void slotStyleChanged();
    void slotIgnoreFilesEditor();
    void slotCreateDebugArchive();
    void loadMiscSettings();
    void updatePollIntervalVisibility();

private Q_SLOTS:
    void saveMiscSettings();
    void slotShowInExplorerNavigationPane(bool checked);
    void slotRemotePollIntervalChanged(int seconds);

private:
    struct Ui;
    std::unique_ptr<Ui> _ui;
    QPointer<IgnoreListEditor> _ignoreEditor;
    bool _currentlyLoading = false;
};

}
