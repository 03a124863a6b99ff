#include <QtTest/QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "test_file_facts_tags_and_activity.moc"
