#pragma once
// The kinds the server's governance app speaks of: its API version, the
// entities it labels and the label types.

#include <QtCore/QObject>

namespace FRW::Governance {
Q_NAMESPACE

enum class ApiVersion : qint32 {
    InvalidApiVersion = 0,
    Version_1 = 1,
};
Q_ENUM_NS(ApiVersion)

enum class EntityType : qint32 {
    Files = 0,
    Mails = 1,
    Custom = 2,
};
Q_ENUM_NS(EntityType)

enum class LabelType : qint32 {
    Sensitivity = 0,
    Retention = 1,
    LegalHold = 2,
    InvalidLabelType = 3,
};
Q_ENUM_NS(LabelType)

// The writer rule of the governance properties: store and signal only a new value.
template <typename Object, typename T, typename Signal>
void assignIfChanged(Object *object, T &member, const T &value, Signal signal)
{
    if (member == value) {
        return;
    }
    member = value;
    emit(object->*signal)();
}

}
