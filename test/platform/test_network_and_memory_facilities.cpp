// COM initialisation, the Network List Manager, the Native Wi-Fi client (from
// a network script) and the process memory counters of the platform layer.

#include "platform/netlistmgr.h"
#include "platform/psapi.h"
#include "platform/wlanapi.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QTest>

// Checks COM initialisation, network state, wireless adapters and process memory as the platform
// layer reports them. The network tests write a JSON description to a temporary file, point
// HALVIK_NETWORK_SCRIPT at it and then make the Windows-style calls, so the expected answers are
// known in advance. They finish by dropping the variable and asking the real machine, where the
// checks are limited to result codes and loose bounds. The variable is process-wide, so each
// script has to be in place before the calls that depend on it.
class TestNetworkAndMemoryFacilities : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    void script(const QJsonObject &o)
    {
        // The same file is reused, so each call replaces the previous script; Truncate keeps the
        // tail of a longer older one from corrupting the JSON.
        const QString path = _dir.filePath(QStringLiteral("net.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(o).toJson());
        // Closing flushes the text to disk before the variable announces the path.
        f.close();
        qputenv("HALVIK_NETWORK_SCRIPT", path.toLocal8Bit());
    }

private slots:
    // Qt Test runs this after each test function, failed ones included, so a script left by an
    // early return cannot reach the next test.
    void cleanup() { qunsetenv("HALVIK_NETWORK_SCRIPT"); }

    void initialisesComPerThread()
    {
        // COM state belongs to a thread, so a fresh one guarantees that the first call here really
        // is the first and leaves the test's main thread untouched.
        QThread *thread = QThread::create([] {
            QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            // A repeat in the same mode still counts as a success and needs its own
            // CoUninitialize; the refused change of mode below does not. Hence two calls to
            // CoUninitialize for three initialisations.
            QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
            QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
            CoUninitialize();
            CoUninitialize();
            // S_OK in the other mode shows that the count went back to zero: one leftover
            // reference would give RPC_E_CHANGED_MODE again.
            QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            CoUninitialize();
        });
        thread->start();
        // The wait must succeed before the delete, because destroying a QThread that is still
        // running aborts the program.
        QVERIFY(thread->wait(5000));
        delete thread;
    }

    void answersTheNetworkListManager()
    {
        void *object = nullptr;
        const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        // An unknown class must fail and leave the output pointer null.
        QCOMPARE(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
        QVERIFY(!object);

        // The cost is a set of flags: 0x40004 is 0x40000 (roaming) plus 0x4 (variable), and
        // GetCost must hand both back unchanged.
        script({{QStringLiteral("internet"), true}, {QStringLiteral("cost"), 0x40004}});
        INetworkListManager *manager = nullptr;
        QCOMPARE(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, reinterpret_cast<void **>(&manager)), S_OK);
        VARIANT_BOOL connected = VARIANT_FALSE;
        QCOMPARE(manager->IsConnectedToInternet(&connected), S_OK);
        QCOMPARE(connected, VARIANT_TRUE);
        INetworkCostManager *cost = nullptr;
        QCOMPARE(manager->QueryInterface(IID_INetworkCostManager, reinterpret_cast<void **>(&cost)), S_OK);
        DWORD bits = 0;
        QCOMPARE(cost->GetCost(&bits, nullptr), S_OK);
        QCOMPARE(bits, DWORD(NLM_CONNECTION_COST_ROAMING | NLM_CONNECTION_COST_VARIABLE));
        // Both interfaces share one reference count: creation makes it 1, QueryInterface 2, so
        // releasing the cost interface leaves 1 and releasing the manager leaves 0.
        QCOMPARE(cost->Release(), ULONG(1));
        QCOMPARE(manager->Release(), ULONG(0));

        // With the cost part switched off the manager can still be created; the failure shows up
        // at QueryInterface.
        script({{QStringLiteral("costManager"), false}});
        QCOMPARE(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, reinterpret_cast<void **>(&manager)), S_OK);
        QCOMPARE(manager->QueryInterface(IID_INetworkCostManager, reinterpret_cast<void **>(&cost)), E_NOINTERFACE);
        manager->Release();
        script({{QStringLiteral("listManager"), false}});
        // Here creation itself fails. The exact code is left open, so callers should test with
        // FAILED.
        QVERIFY(FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, reinterpret_cast<void **>(&manager))));

        // Without a script the answer comes from the machine itself.
        qunsetenv("HALVIK_NETWORK_SCRIPT");
        QCOMPARE(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, reinterpret_cast<void **>(&manager)), S_OK);
        // The value of connected depends on the machine, so just the call's success is checked.
        QCOMPARE(manager->IsConnectedToInternet(&connected), S_OK);
        manager->Release();
    }

    void listsWirelessAdapters()
    {
        // Two adapters, in the order the list must return them: index 0 is disconnected, index 1
        // is joined to the network "Lab".
        script({{QStringLiteral("wlan"), QJsonObject{{QStringLiteral("available"), true},
                                             {QStringLiteral("interfaces"), QJsonArray{QJsonObject{{QStringLiteral("connected"), false}},
                                                                                QJsonObject{{QStringLiteral("connected"), true}, {QStringLiteral("ssid"), QStringLiteral("Lab")},
                                                                                    {QStringLiteral("signalQuality"), 80}, {QStringLiteral("rxRate"), 300},
                                                                                    {QStringLiteral("txRate"), 400}}}}}}});
        HANDLE client = nullptr;
        DWORD negotiated = 0;
        QCOMPARE(WlanOpenHandle(2, nullptr, &negotiated, &client), DWORD(ERROR_SUCCESS));
        WLAN_INTERFACE_INFO_LIST *list = nullptr;
        QCOMPARE(WlanEnumInterfaces(client, nullptr, &list), DWORD(ERROR_SUCCESS));
        QCOMPARE(list->dwNumberOfItems, DWORD(2));
        DWORD size = 0;
        void *data = nullptr;
        // A disconnected adapter has no current connection to describe, which is reported as an
        // invalid state and not as empty attributes. The GUID is passed by pointer into the list,
        // so the list has to stay allocated until the last query.
        QCOMPARE(WlanQueryInterface(client, &list->InterfaceInfo[0].InterfaceGuid, wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr),
            DWORD(ERROR_INVALID_STATE));
        QCOMPARE(WlanQueryInterface(client, &list->InterfaceInfo[1].InterfaceGuid, wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr),
            DWORD(ERROR_SUCCESS));
        const auto *attributes = static_cast<WLAN_CONNECTION_ATTRIBUTES *>(data);
        QCOMPARE(attributes->isState, wlan_interface_state_connected);
        // An SSID is a counted byte string without a terminator, so the length, 3 for "Lab", must
        // bound the copy.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(attributes->wlanAssociationAttributes.dot11Ssid.ucSSID),
                     int(attributes->wlanAssociationAttributes.dot11Ssid.uSSIDLength)),
            QByteArray("Lab"));
        QCOMPARE(attributes->wlanAssociationAttributes.wlanSignalQuality, ULONG(80));
        QCOMPARE(attributes->wlanAssociationAttributes.ulTxRate, ULONG(400));
        // The attributes live in memory allocated by the query; they may not be read after this.
        WlanFreeMemory(data);
        WlanFreeMemory(list);
        QCOMPARE(WlanCloseHandle(client, nullptr), DWORD(ERROR_SUCCESS));

        script({{QStringLiteral("wlan"), QJsonObject{{QStringLiteral("available"), false}}}});
        QCOMPARE(WlanOpenHandle(2, nullptr, &negotiated, &client), DWORD(ERROR_SERVICE_NOT_ACTIVE));
        // The same script is still active, yet version 3 gives an invalid parameter, so the
        // version is checked before the availability of the service.
        QCOMPARE(WlanOpenHandle(3, nullptr, &negotiated, &client), DWORD(ERROR_INVALID_PARAMETER));

        // Without a script: the machine's wireless interfaces, if it has any.
        qunsetenv("HALVIK_NETWORK_SCRIPT");
        const DWORD rc = WlanOpenHandle(2, nullptr, &negotiated, &client);
        // Both results are legitimate, since the machine running the test may have no wireless
        // support.
        QVERIFY(rc == ERROR_SUCCESS || rc == ERROR_SERVICE_NOT_ACTIVE);
        if (rc == ERROR_SUCCESS) {
            QCOMPARE(WlanEnumInterfaces(client, nullptr, &list), DWORD(ERROR_SUCCESS));
            // A successful open on the real machine promises at least one adapter; having none
            // must be reported by WlanOpenHandle.
            QVERIFY(list->dwNumberOfItems > 0);
            WlanFreeMemory(list);
            WlanCloseHandle(client, nullptr);
        }
    }

    void countsProcessMemory()
    {
        PROCESS_MEMORY_COUNTERS counters{};
        QVERIFY(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
        QVERIFY(counters.WorkingSetSize > 0);
        // The peak is a high-water mark, so it may equal the current size but never be below it.
        QVERIFY(counters.PeakWorkingSetSize >= counters.WorkingSetSize);
        // A stated size of 4 bytes cannot hold the structure, so the call must refuse it.
        // GetLastError is read straight after each failure, before another call can replace the
        // code.
        QVERIFY(!GetProcessMemoryInfo(GetCurrentProcess(), &counters, 4));
        QCOMPARE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        // The value 1 stands in for a handle that does not refer to a process opened here; the
        // size is right this time, so the handle is what gets refused.
        QVERIFY(!GetProcessMemoryInfo(reinterpret_cast<HANDLE>(LONG_PTR(1)), &counters, sizeof counters));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestNetworkAndMemoryFacilities)
#include "test_network_and_memory_facilities.moc"
