// The platform layer's error codes, message table and handle registry.
#include "platform/handleapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

#include <cerrno>
#include <thread>

namespace {
// A kernel object that counts its own destructions in an int of the caller. That int must outlive
// the object, as the destructor writes to it.
struct Probe : platform::KernelObject
{
    explicit Probe(int *destroyed)
        : destroyed(destroyed)
    {
    }
    ~Probe() override { ++*destroyed; }
    int *destroyed;
};
}

// The tests read the last error right after the call under test, because a later call into the
// layer may replace it.
class TestErrorsAndHandles : public QObject
{
    Q_OBJECT

private slots:
    void lastErrorIsPerThread()
    {
        SetLastError(ERROR_ACCESS_DENIED);
        // A start value that is neither of the two codes in play, so the comparison below proves
        // that the thread really wrote its own.
        DWORD other = 12345;
        std::thread t([&] { other = GetLastError(); });
        // Joined before reading: without it the read of other would race with the thread's write.
        t.join();
        QCOMPARE(other, DWORD(ERROR_SUCCESS));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }

    void errnoMapping_data()
    {
        QTest::addColumn<int>("err");
        // Declared long to match the type of the ERROR_ constants; Qt Test requires the row values
        // and QFETCH to use the column's exact type.
        QTest::addColumn<long>("expected");
        QTest::newRow("ENOENT") << ENOENT << ERROR_FILE_NOT_FOUND;
        QTest::newRow("ENOTDIR") << ENOTDIR << ERROR_PATH_NOT_FOUND;
        QTest::newRow("EACCES") << EACCES << ERROR_ACCESS_DENIED;
        QTest::newRow("EEXIST") << EEXIST << ERROR_ALREADY_EXISTS;
        QTest::newRow("ENOTEMPTY") << ENOTEMPTY << ERROR_DIR_NOT_EMPTY;
        QTest::newRow("ENOSPC") << ENOSPC << ERROR_DISK_FULL;
        QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << ERROR_FILENAME_EXCED_RANGE;
        // EAGAIN is what a non-blocking lock gives when another holder is in the way, hence the
        // sharing violation.
        QTest::newRow("EAGAIN") << EAGAIN << ERROR_SHARING_VIOLATION;
    }
    void errnoMapping()
    {
        QFETCH(int, err);
        QFETCH(long, expected);
        // The function both returns the mapped code and stores it as the last error.
        QCOMPARE(platform::setLastErrorFromErrno(err), DWORD(expected));
        QCOMPARE(GetLastError(), DWORD(expected));
    }

    void hresultFromWin32()
    {
        // Code 5 becomes 0x80070005. Zero is the exception: it stays S_OK instead of gaining the
        // failure bit.
        QCOMPARE(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
        QCOMPARE(HRESULT_FROM_WIN32(0), S_OK);
        QVERIFY(FAILED(E_FAIL));
        // S_FALSE is 1; success depends on the sign alone, not on being zero.
        QVERIFY(SUCCEEDED(S_FALSE));
    }

    void formatMessageAllocatesWithCrLf()
    {
        LPWSTR buffer = nullptr;
        // With ALLOCATE_BUFFER the function stores a new buffer's address through this argument,
        // so it gets the address of the pointer, cast to the declared type. The caller owns the
        // buffer and releases it with LocalFree, after the text was copied.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        QVERIFY(n > 2);
        const auto text = QString::fromUtf16(buffer, n);
        LocalFree(buffer);
        QCOMPARE(text, QStringLiteral("Access is denied.\r\n"));
    }

    void formatMessageIntoCallerBuffer()
    {
        WCHAR small[4];
        // Four characters cannot hold the message: the call returns 0 and sets an error rather
        // than giving a shortened text.
        QCOMPARE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, small, 4, nullptr), DWORD(0));
        QCOMPARE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        WCHAR big[256];
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, big, 256, nullptr);
        QVERIFY(n > 0);
        // The returned length leaves out the terminator, which therefore stands at index n.
        QCOMPARE(big[n], WCHAR(0));
    }

    void formatMessageUnknownAndWrappedCodes()
    {
        WCHAR buffer[256];
        QCOMPARE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x1234567, 0, buffer, 256, nullptr), DWORD(0));
        QCOMPARE(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
        // A Win32 error wrapped in an HRESULT reads as that error.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_ACCESSDENIED), 0, buffer, 256, nullptr);
        QCOMPARE(QString::fromUtf16(buffer, n), QStringLiteral("Access is denied.\r\n"));
    }

    void closeHandleDestroysOnceAndRefusesStrangers()
    {
        int destroyed = 0;
        const long before = platform::openHandleCount();
        // The handle takes over the object; from here on CloseHandle destroys it, which the
        // counter shows.
        HANDLE h = platform::makeHandle(std::make_unique<Probe>(&destroyed));
        QCOMPARE(platform::openHandleCount(), before + 1);
        QVERIFY(platform::handleObject<Probe>(h));
        QCOMPARE(CloseHandle(h), TRUE);
        QCOMPARE(destroyed, 1);
        QCOMPARE(platform::openHandleCount(), before);
        // Closing twice, or closing what the layer never handed out, fails cleanly.
        QCOMPARE(CloseHandle(h), FALSE);
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        QCOMPARE(CloseHandle(INVALID_HANDLE_VALUE), FALSE);
        // The address of a local variable, which was not registered as a handle. Both CloseHandle
        // and the typed lookup must turn it down.
        int notAHandle = 0;
        QCOMPARE(CloseHandle(&notAHandle), FALSE);
        QVERIFY(!platform::handleObject<Probe>(&notAHandle));
        // Still one: the refused calls did not destroy the object again.
        QCOMPARE(destroyed, 1);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestErrorsAndHandles)
#include "test_errors_and_handles.moc"
