#include <QtTest/QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "test_sharee_search.moc"
