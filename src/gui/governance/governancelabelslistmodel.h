/*
 * Holds the rows a label picker shows and passes its need for data outward as signals. The owner
 * sets account, entity and label type; emitRefreshData then raises refreshAvailableLabelsData,
 * whose arguments match GetAvailableGovernanceLabels::start, and the JSON which that request
 * returns through finished fits setAvailableLabelsJsonData. Each Label carries two states, so a
 * toggle can be compared with what the server holds before apply is called.
 */
#pragma once
// The labels of one label type that the governance app keeps for an entity,
// one row each, with the user's toggles kept apart from the server's state
// until they are applied.

#include "gui/governance/governance.h"
#include "libsync/account/account.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

namespace FRW {

class GovernanceLabelsListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(QString entityId READ entityId WRITE setEntityId NOTIFY entityIdChanged)
    Q_PROPERTY(FRW::Governance::ApiVersion apiVersion READ apiVersion WRITE setApiVersion NOTIFY apiVersionChanged)
    Q_PROPERTY(FRW::Governance::EntityType entityType READ entityType WRITE setEntityType NOTIFY entityTypeChanged)
    Q_PROPERTY(FRW::Governance::LabelType labelType READ labelType WRITE setLabelType NOTIFY labelTypeChanged)
    Q_PROPERTY(LabelBehavior labelBehavior READ labelBehavior WRITE setLabelBehavior NOTIFY labelBehaviorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY isEmptyChanged)
    Q_PROPERTY(bool hasPendingChanges READ hasPendingChanges NOTIFY hasPendingChangesChanged)

public:
    enum class LabelBehavior : qint32 {
        UniqueLabel = 0,
        MultipleLabels = 1,
        UnknownLabelbehavior = 2,
    };
    // Lets QML write the values through the registered type, as in
    // GovernanceLabelsListModel.UniqueLabel.
    Q_ENUM(LabelBehavior)

    enum Roles {
        // Starting one above Qt::UserRole (256) keeps these roles clear of Qt's own, so IdRole is
        // 257 and SelectedRole 262.
        IdRole = Qt::UserRole + 1,
        NameRole,
        PriorityRole,
        DescriptionRole,
        ColorRole,
        SelectedRole,
    };

    // Assignment states of a label.
    static constexpr qint32 assigned = 0;
    static constexpr qint32 notAssigned = 1;

    struct Label
    {
        QString id;
        QString name;
        int priority = 0;
        QString description;
        QString color;
        // Both states start as notAssigned, so a new Label shows no difference until one of them
        // changes; serverState 1 with currentState 0 is an assignment the server does not have
        // yet.
        qint32 serverState = notAssigned;
        qint32 currentState = notAssigned;
    };

    explicit GovernanceLabelsListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountPtr account() const { return _account; }
    QString entityId() const { return _entityId; }
    Governance::ApiVersion apiVersion() const { return _apiVersion; }
    Governance::EntityType entityType() const { return _entityType; }
    Governance::LabelType labelType() const { return _labelType; }
    LabelBehavior labelBehavior() const { return _labelBehavior; }
    bool busy() const { return _busy; }
    // Read from the list on each call, so code that fills or empties _labels has to emit
    // isEmptyChanged, or QML bindings keep the old answer.
    bool isEmpty() const { return _labels.isEmpty(); }
    // Returns the stored flag without comparing anything; computeHasPendingChanges is the
    // comparison, and the flag is only as recent as its last write.
    bool hasPendingChanges() const { return _hasPendingChanges; }

    void setAccount(const FRW::AccountPtr &account);
    void setEntityId(const QString &entityId);
    void setApiVersion(FRW::Governance::ApiVersion apiVersion);
    void setEntityType(FRW::Governance::EntityType entityType);
    void setLabelType(FRW::Governance::LabelType labelType);
    void setLabelBehavior(LabelBehavior labelBehavior);
    void setHasPendingChanges(bool hasPendingChanges);
    // True when a label's current state differs from the server's.
    bool computeHasPendingChanges() const;

    // Asks for a reload through refreshAvailableLabelsData when the model is valid.
    void emitRefreshData();
    bool isValid() const;

public slots:
    void setAvailableLabelsJsonData(const QJsonDocument &reply);
    void toggleLabel(int row);
    void etagChanged();
    void labelsWereModified();
    void reset();
    void apply();

signals:
    void accountChanged();
    void entityIdChanged();
    void apiVersionChanged();
    void entityTypeChanged();
    void labelTypeChanged();
    void refreshAvailableLabelsData(FRW::Governance::LabelType labelType, const QString &entityId);
    void labelBehaviorChanged();
    void displayError(const QString &errorMessage);
    void busyChanged();
    void isEmptyChanged();
    void hasPendingChangesChanged();

private:
    void refreshModel();
    void startLabelRequest(const Label &label);
    void setBusy(bool busy);

    AccountPtr _account;
    QString _entityId;
    Governance::ApiVersion _apiVersion = Governance::ApiVersion::Version_1;
    Governance::EntityType _entityType = Governance::EntityType::Files;
    // Has to be set before a load: GetAvailableGovernanceLabels treats InvalidLabelType as not
    // valid and answers with code 500 instead of sending.
    Governance::LabelType _labelType = Governance::LabelType::InvalidLabelType;
    LabelBehavior _labelBehavior = LabelBehavior::UnknownLabelbehavior;
    // Changes to the rows must be announced through the begin and end calls of QAbstractItemModel,
    // or attached views keep stale indexes.
    QList<Label> _labels;
    bool _busy = false;
    bool _hasPendingChanges = false;
    bool _applying = false;
    // A set, so an id added twice is still held once and one removal clears it.
    QSet<QString> _pendingLabelIds;
    QJsonObject _serverReply;
};

}
