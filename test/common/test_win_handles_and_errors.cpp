// The owning handle wrappers and the text form of Windows errors.
#include "common/utility_win.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;

// Checks the text form of Windows error codes and the ownership rules of Utility::Handle and the
// deleters. Three slots pass a closer that notes its calls, so closings can be counted without a
// kernel object. The last slot takes real objects from the platform layer and compares its count
// of open handles before and after.
class TestWinHandlesAndErrors : public QObject
{
    Q_OBJECT

    // A fake handle value and a closer that records what it closes.
    static HANDLE fake(intptr_t n) { return reinterpret_cast<HANDLE>(n); }

private slots:
    void formatWinError_data()
    {
        QTest::addColumn<qlonglong>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("access denied") << qlonglong(5) << "WindowsError: 5: Access is denied.";
        // The number is printed in hex: ERROR_DIR_NOT_EMPTY is 145, which is 0x91.
        QTest::newRow("hex code") << qlonglong(ERROR_DIR_NOT_EMPTY) << "WindowsError: 91: The directory is not empty.";
        // The hex is signed: 0x80070005 as a 32-bit value is -(0x100000000 - 0x80070005), which is
        // -0x7ff8fffb.
        QTest::newRow("negative HRESULT") << qlonglong(0x80070005) << "WindowsError: -7ff8fffb: Access is denied.";
        QTest::newRow("unknown") << qlonglong(0x1234ab) << "WindowsError: 1234ab: Unknown error 0x1234AB";
        // The IDispatch number is the distance from 0x80040200: 0x210 - 0x200 = 16 here, and
        // 0xFFFF - 0x200 = 65023 in the next row. The base itself is outside the range, as the
        // last row shows.
        QTest::newRow("IDispatch") << qlonglong(0x80040210) << "WindowsError: -7ffbfdf0: IDispatch error #16";
        QTest::newRow("IDispatch upper bound") << qlonglong(0x8004FFFF) << "WindowsError: -7ffb0001: IDispatch error #65023";
        QTest::newRow("below IDispatch range") << qlonglong(0x80040200) << "WindowsError: -7ffbfe00: Unknown error 0x80040200";
    }
    void formatWinError()
    {
        QFETCH(qlonglong, code);
        QFETCH(QString, expected);
        QCOMPARE(Utility::formatWinError(static_cast<long>(code)), expected);
    }

    void moveAssignmentClosesEachOnceLater()
    {
        QList<intptr_t> closed;
        auto closer = [&closed](HANDLE h) { closed.append(reinterpret_cast<intptr_t>(h)); };
        {
            Utility::Handle a(fake(1), closer);
            {
                Utility::Handle b(fake(2), closer);
                // Handle 1 must survive the assignment: it moves into b and is closed when b
                // leaves the inner scope.
                a = std::move(b);
                QVERIFY(closed.isEmpty());
                QCOMPARE(static_cast<void *>(a), fake(2));
            }
            // b took a's former handle with it.
            QCOMPARE(closed, QList<intptr_t>({1}));
        }
        QCOMPARE(closed, QList<intptr_t>({1, 2}));
    }

    void moveConstructionEmptiesSource()
    {
        int calls = 0;
        Utility::Handle a(fake(3), [&calls](HANDLE) { ++calls; });
        Utility::Handle b(std::move(a));
        QVERIFY(!a);
        QVERIFY(b);
        // Closing the emptied source must not reach the closer, or the handle b now owns would be
        // closed under it.
        a.close();
        QCOMPARE(calls, 0);
        b.close();
        // The first close empties b, so the second finds nothing to close.
        b.close();
        QCOMPARE(calls, 1);
    }

    void invalidHandleCallsNoCloser()
    {
        int calls = 0;
        {
            Utility::Handle h(INVALID_HANDLE_VALUE, [&calls](HANDLE) { ++calls; });
            QVERIFY(!h);
        }
        QCOMPARE(calls, 0);
        Utility::Handle empty;
        QVERIFY(!empty);
    }

    void realKernelHandleIsClosed()
    {
        struct Obj : platform::KernelObject
        {
        };
        const long before = platform::openHandleCount();
        {
            Utility::Handle h(platform::makeHandle(std::make_unique<Obj>()));
            QCOMPARE(platform::openHandleCount(), before + 1);
        }
        QCOMPARE(platform::openHandleCount(), before);
        // A raw handle stored through handle() is closed too.
        {
            Utility::Handle h;
            // No closer is given here, so the default one has to release the handle.
            h.handle() = platform::makeHandle(std::make_unique<Obj>());
            QVERIFY(h);
        }
        QCOMPARE(platform::openHandleCount(), before);
        // The deleters.
        Utility::HandleDeleter()(platform::makeHandle(std::make_unique<Obj>()));
        Utility::HandleDeleter()(INVALID_HANDLE_VALUE);
        QCOMPARE(platform::openHandleCount(), before);
        Utility::LocalFreeDeleter()(LocalAlloc(LPTR, 16));
        Utility::LocalFreeDeleter()(nullptr);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestWinHandlesAndErrors)
#include "test_win_handles_and_errors.moc"
