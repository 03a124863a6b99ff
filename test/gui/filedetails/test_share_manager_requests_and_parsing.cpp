#include <QtTest/QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "test_share_manager_requests_and_parsing.moc"
