/*
 * An empty test class gives QtTest nothing of its own to check.
 */
#include <QtTest/QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "test_governance_label_accessors.moc"
