#include <QtTest/QtTest>
class T : public QObject { Q_OBJECT };
QTEST_MAIN(T)
#include "test_file_details_window.moc"
