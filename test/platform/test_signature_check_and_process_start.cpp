// WinVerifyTrust really checks a detached "<file>.sig" signature against the
// release key (failing closed on anything else), and installer starts are
// recorded with the result a test chose.

#include "platform/processstart.h"
#include "platform/wintrust.h"

#include "devserver/updateserver.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace {
// Runs one WinVerifyTrust call on path and returns its raw result. The file and data structures
// are built afresh on each call, so a WTD_STATEACTION_CLOSE call carries over nothing from the
// verify call before it. action is taken by value because the API wants a pointer to a non-const
// GUID.
LONG verify(const QString &path, DWORD stateAction = WTD_STATEACTION_VERIFY, GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2)
{
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    // Borrows the string's UTF-16 buffer, which holds because path outlives the call and isn't
    // changed during it.
    file.pcwszFilePath = reinterpret_cast<LPCWSTR>(path.utf16());
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = stateAction;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    return WinVerifyTrust(nullptr, &action, &data);
}

// Replaces the file's content and counts a short write as failure. Leaving the function closes f,
// so the bytes are flushed before a later verify() reads them.
bool write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}
}

class TestSignatureCheckAndProcessStart : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // One key pair serves the whole class: the private half signs the test content, the public
    // half is installed as the trusted key by init().
    QByteArray _private;
    QByteArray _public;

private Q_SLOTS:
    void initTestCase()
    {
        std::tie(_private, _public) = DevServer::UpdateServer::generateSigningKey();
        QVERIFY(!_private.isEmpty());
    }
    // Qt Test runs this before each data row as well as each test function. That undoes the key
    // replaced by the "noKey" row and keeps the recorded calls of one row out of the next row's
    // count.
    void init()
    {
        platform::setTrustedReleaseKey(_public.toStdString());
        platform::clearTrustCalls();
    }

    void checksDetachedSignatures_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<LONG>("result");
        QTest::newRow("good signature") << "" << LONG(0);
        QTest::newRow("no signature file") << "unsigned" << TRUST_E_NOSIGNATURE;
        QTest::newRow("empty signature file") << "emptySignature" << TRUST_E_NOSIGNATURE;
        QTest::newRow("signed with another key") << "otherKey" << TRUST_E_BAD_DIGEST;
        QTest::newRow("one byte altered") << "altered" << TRUST_E_BAD_DIGEST;
        QTest::newRow("one byte appended") << "appended" << TRUST_E_BAD_DIGEST;
        QTest::newRow("garbage signature") << "garbage" << TRUST_E_BAD_DIGEST;
        QTest::newRow("missing file") << "missing" << CRYPT_E_FILE_ERROR;
        QTest::newRow("no usable release key") << "noKey" << CERT_E_UNTRUSTEDROOT;
    }

    void checksDetachedSignatures()
    {
        QFETCH(QString, change);
        QFETCH(LONG, result);
        // The row's tag becomes part of the name, e.g. "one byte altered" gives
        // setup-one_byte_altered.exe. As the rows share _dir, this keeps the "unsigned" row from
        // finding a .sig written by another row.
        const QString path = _dir.filePath(QStringLiteral("setup-%1.exe").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
        QByteArray content = QByteArray("MZ").append(QByteArray(300000, 'i'));
        // Signed before the changes below, so "altered" and "appended" leave a signature that
        // belongs to the earlier bytes.
        QByteArray signature = DevServer::UpdateServer::sign(content, _private);
        if (change == QLatin1String("otherKey"))
            signature = DevServer::UpdateServer::sign(content, DevServer::UpdateServer::generateSigningKey().first);
        // The content is 300002 bytes, "MZ" and then only 'i', so index 150000 lies well inside
        // the run and 'j' is a real change.
        if (change == QLatin1String("altered"))
            content[150000] = 'j';
        if (change == QLatin1String("appended"))
            content.append('\0');
        if (change == QLatin1String("garbage"))
            signature = QByteArray(72, 'g');
        if (change == QLatin1String("emptySignature"))
            signature.clear();
        if (change == QLatin1String("noKey"))
            platform::setTrustedReleaseKey("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
        // The "missing" row still gets its .sig, so the expected error can come only from the
        // absent file.
        if (change != QLatin1String("missing"))
            QVERIFY(write(path, content));
        if (change != QLatin1String("unsigned"))
            QVERIFY(write(path + QStringLiteral(".sig"), signature));
        QCOMPARE(verify(path), result);
        // Closing is expected to return 0 even when the verification failed, and it is recorded as
        // a call of its own.
        QCOMPARE(verify(path, WTD_STATEACTION_CLOSE), LONG(0));

        const auto calls = platform::trustCalls();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.at(0).path, path.toStdU16String());
        QCOMPARE(calls.at(0).stateAction, DWORD(WTD_STATEACTION_VERIFY));
        QCOMPARE(calls.at(0).result, result);
        QCOMPARE(calls.at(1).stateAction, DWORD(WTD_STATEACTION_CLOSE));
    }

    void builtInKeyTrustsNoTestSignature()
    {
        const QString path = _dir.filePath(QStringLiteral("builtin.msi"));
        QVERIFY(write(path, "package"));
        QVERIFY(write(path + QStringLiteral(".sig"), DevServer::UpdateServer::sign("package", _private)));
        // Passing under the test key first shows that file and signature match, so the refusal
        // below is down to the change of key alone.
        QCOMPARE(verify(path), LONG(0));
        platform::setTrustedReleaseKey(std::string());
        QVERIFY(QByteArray::fromStdString(platform::builtInReleaseKey()).startsWith("-----BEGIN PUBLIC KEY-----"));
        QCOMPARE(verify(path), TRUST_E_BAD_DIGEST);
    }

    void refusesWhatItDoesNotKnow()
    {
        const QString path = _dir.filePath(QStringLiteral("x.exe"));
        GUID other = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        // One flipped bit is enough to make a different GUID. x.exe is never written, so this
        // result also shows that the action is refused before the file is looked for.
        other.Data1 ^= 1;
        QCOMPARE(verify(path, WTD_STATEACTION_VERIFY, other), TRUST_E_ACTION_UNKNOWN);
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        QCOMPARE(WinVerifyTrust(nullptr, &action, nullptr), TRUST_E_SUBJECT_FORM_UNKNOWN);
        WINTRUST_DATA notAFile = {};
        notAFile.cbStruct = sizeof(notAFile);
        // Any value other than WTD_CHOICE_FILE would do; pFile stays null here.
        notAFile.dwUnionChoice = 2;
        QCOMPARE(WinVerifyTrust(nullptr, &action, &notAFile), TRUST_E_SUBJECT_FORM_UNKNOWN);
    }

    void recordsProcessStarts()
    {
        // init() clears only the trust calls, so the recorded starts are emptied here.
        platform::clearProcessStarts();
        QVERIFY(platform::startDetachedProcess(QStringLiteral("C:/a/setup.exe"), {QStringLiteral("/S"), QStringLiteral("/launch")}));
        // The chosen result stays in force until it is set again, hence the reset to true below. A
        // start reported as failed is still recorded, which is why two entries are expected.
        platform::setProcessStartResult(false);
        QVERIFY(!platform::startDetachedProcess(QStringLiteral("powershell.exe"), {QStringLiteral("-Command"), QStringLiteral("x")}, QStringLiteral("/w")));
        platform::setProcessStartResult(true);
        const auto starts = platform::processStarts();
        QCOMPARE(starts.size(), 2);
        QCOMPARE(starts.at(0).program, QStringLiteral("C:/a/setup.exe"));
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        QCOMPARE(starts.at(0).arguments, (QStringList{QStringLiteral("/S"), QStringLiteral("/launch")}));
        QCOMPARE(starts.at(1).workingDirectory, QStringLiteral("/w"));
        platform::clearProcessStarts();
        QVERIFY(platform::processStarts().isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSignatureCheckAndProcessStart)
#include "test_signature_check_and_process_start.moc"
