// COM initialisation, the Network List Manager, the Native Wi-Fi client and the
// process memory counters on Linux: a script for tests, the kernel's view of
// routes and wireless interfaces otherwise.

#include "platform/netlistmgr.h"
#include "platform/psapi.h"
#include "platform/processthreadsapi.h"
#include "platform/wlanapi.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkInformation>

#include <atomic>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

// Counts the successful CoInitializeEx calls not yet undone; mode is the one set by the call that
// raised count from 0.
struct ComState
{
    int count = 0;
    DWORD mode = 0;
};
// One per thread, so threads may initialise with different modes.
thread_local ComState comState;

// The network script, or nothing when HALVIK_NETWORK_SCRIPT is not set.
bool readScript(QJsonObject *script)
{
    // True means that a script decides, even if the object is empty. Unparsable JSON also gives an
    // empty object, and the readers then apply their defaults: list and cost manager present, no
    // internet, unrestricted cost, no Wi-Fi.
    const QByteArray path = qgetenv("HALVIK_NETWORK_SCRIPT");
    if (path.isEmpty())
        return false;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *script = QJsonObject();
        return true; // a script that went missing reads as "no network at all"
    }
    *script = QJsonDocument::fromJson(file.readAll()).object();
    return true;
}

// A file that cannot be opened reads as empty, which callers take as no routes, no link or no
// counters.
QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A default route over an interface other than the loopback one.
bool hasDefaultRoute()
{
    const QList<QByteArray> v4 = readProcFile(QStringLiteral("/proc/net/route")).split('\n');
    for (int i = 1; i < v4.size(); ++i) {
        const QList<QByteArray> f = v4.at(i).simplified().split(' ');
        if (f.size() > 3 && f.at(1) == "00000000" && f.at(0) != "lo" && (f.at(3).toUInt(nullptr, 16) & 0x1))
            return true;
    }
    for (const QByteArray &line : readProcFile(QStringLiteral("/proc/net/ipv6_route")).split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // This table has no title line. A default route has 32 zero digits as destination and
        // prefix length 00; the interface is the tenth field. The kernel may list a default entry
        // on lo even without a network, hence the exclusion.
        if (f.size() >= 10 && f.at(0) == QByteArray(32, '0') && f.at(1) == "00" && f.at(9) != "lo")
            return true;
    }
    return false;
}

// Qt's network information backend (NetworkManager on Linux), when one loads.
QNetworkInformation *networkInformation()
{
    // The backend is used only on the application's thread. Elsewhere, or before the application
    // object exists, callers get nullptr and must do without it.
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
        return nullptr;
    // Needs no lock because the check above confines it to one thread. It is set before loading,
    // so a failed load is not repeated on every call.
    static bool tried = false;
    if (!tried) {
        tried = true;
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    }
    return QNetworkInformation::instance();
}

// One object behind two COM interfaces with a shared reference count. It answers from the copy of
// the script it was created with, so a rewritten script shows only in an object created
// afterwards.
class NetworkListManager final : public INetworkListManager, public INetworkCostManager
{
public:
    explicit NetworkListManager(QJsonObject script, bool scripted)
        : _script(std::move(script))
        , _scripted(scripted)
    {
    }

    HRESULT QueryInterface(REFIID riid, void **object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // IUnknown is inherited twice, so a direct cast would be ambiguous. Going through
        // INetworkListManager each time also gives one stable address, by which COM callers
        // compare identity.
        if (riid == IID_IUnknown || riid == IID_INetworkListManager) {
            *object = static_cast<INetworkListManager *>(this);
        } else if (riid == IID_INetworkCostManager) {
            if (_scripted && !_script.value(QStringLiteral("costManager")).toBool(true))
                return E_NOINTERFACE;
            *object = static_cast<INetworkCostManager *>(this);
        } else {
            return E_NOINTERFACE;
        }
        // This reference belongs to the caller, who gives it back with Release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++_refs; }
    ULONG Release() override
    {
        // The count is kept in a local because the members are gone after delete this.
        const ULONG left = --_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT IsConnectedToInternet(VARIANT_BOOL *isConnected) override
    {
        if (!isConnected)
            return E_POINTER;
        bool online = false;
        if (_scripted) {
            online = _script.value(QStringLiteral("internet")).toBool();
        } else {
            // Either source is enough to be online. Off the application's thread only the routing
            // table counts.
            online = hasDefaultRoute();
            if (auto *info = networkInformation(); info && info->supports(QNetworkInformation::Feature::Reachability))
                online = online || info->reachability() == QNetworkInformation::Reachability::Online;
        }
        *isConnected = online ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    HRESULT GetCost(DWORD *cost, NLM_SOCKADDR *destination) override
    {
        if (!cost)
            return E_POINTER;
        if (destination)
            return E_NOTIMPL;
        // The number is passed through unchecked, so flags can be combined. JSON has only decimal
        // numbers: 262146 is 0x40002, roaming plus fixed.
        if (_scripted) {
            *cost = DWORD(_script.value(QStringLiteral("cost")).toInteger(NLM_CONNECTION_COST_UNRESTRICTED));
            return S_OK;
        }
        *cost = NLM_CONNECTION_COST_UNRESTRICTED;
        // Metered is checked on its own, since the backend was loaded for reachability and may not
        // support it.
        if (auto *info = networkInformation(); info && info->supports(QNetworkInformation::Feature::Metered) && info->isMetered())
            *cost = NLM_CONNECTION_COST_VARIABLE;
        return S_OK;
    }

private:
    // Private, so that the object can only end through Release.
    ~NetworkListManager() override = default;

    // Starts at 1 for the creator; CoCreateInstance drops that reference.
    std::atomic<ULONG> _refs{1};
    QJsonObject _script;
    bool _scripted;
};

// Wi-Fi client handles and the adapters they saw.
struct WlanAdapter
{
    // quality is a percentage from 0 to 100. Adapters found in /sys keep an empty ssid and zero
    // rates; only a script fills those in.
    bool connected = false;
    QByteArray ssid;
    ULONG quality = 0;
    ULONG rxRate = 0;
    ULONG txRate = 0;
    QString name;
};

// The adapters as they were when the handle was opened, so an interface's index stays valid until
// it is closed. The handle is a plain pointer unknown to the registry behind CloseHandle, which
// refuses it; WlanCloseHandle must free it.
struct WlanClient
{
    QList<WlanAdapter> adapters;
};

QList<WlanAdapter> systemWlanAdapters()
{
    QList<WlanAdapter> adapters;
    const QDir net(QStringLiteral("/sys/class/net"));
    const QByteArray wireless = readProcFile(QStringLiteral("/proc/net/wireless"));
    // Sorted by name, because the position in this list becomes the interface's index.
    for (const QString &name : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (!QFileInfo::exists(net.filePath(name + QStringLiteral("/wireless"))))
            continue;
        WlanAdapter adapter;
        adapter.name = name;
        adapter.connected = readProcFile(net.filePath(name + QStringLiteral("/operstate"))).trimmed() == "up";
        // "wlan0: 0000   54.  -56.  -256  ..." : link quality out of 70.
        for (const QByteArray &line : wireless.split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            // The colon is part of the comparison, so wlan1 does not match the line of wlan10.
            if (f.size() > 2 && f.at(0) == name.toUtf8() + ':') {
                // Example: "54." loses its dot and gives 54 * 100 / 70 = 77.1, stored as 77.
                // Values outside the range are clamped to 0 or 100.
                const double link = f.at(2).chopped(f.at(2).endsWith('.') ? 1 : 0).toDouble();
                adapter.quality = ULONG(qBound(0.0, link * 100.0 / 70.0, 100.0));
            }
        }
        adapters.append(adapter);
    }
    return adapters;
}

}

HRESULT CoInitializeEx(LPVOID, DWORD coInit)
{
    if (comState.count > 0) {
        // A refused mode does not raise the count, so that call must not be paired with
        // CoUninitialize. S_FALSE below does count and needs its pair.
        if (comState.mode != coInit)
            return RPC_E_CHANGED_MODE;
        ++comState.count;
        return S_FALSE;
    }
    comState.mode = coInit;
    comState.count = 1;
    return S_OK;
}

void CoUninitialize()
{
    // Surplus calls are ignored. Once the count is back at 0, the thread may choose another mode.
    if (comState.count > 0)
        --comState.count;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD, REFIID iid, LPVOID *object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return E_NOINTERFACE; // no aggregation
    if (!(clsid == CLSID_NetworkListManager))
        return REGDB_E_CLASSNOTREG;
    QJsonObject script;
    const bool scripted = readScript(&script);
    if (scripted && !script.value(QStringLiteral("listManager")).toBool(true))
        return REGDB_E_CLASSNOTREG;
    auto *manager = new (std::nothrow) NetworkListManager(script, scripted);
    if (!manager)
        return E_OUTOFMEMORY;
    // On success the count goes from 1 to 2, and Release brings it back to 1, held by the caller.
    // If the interface is refused, Release takes it from 1 to 0 and destroys the object, with
    // *object left null.
    const HRESULT hr = manager->QueryInterface(iid, object);
    manager->Release();
    return hr;
}

DWORD WlanOpenHandle(DWORD clientVersion, LPVOID, DWORD *negotiatedVersion, HANDLE *clientHandle)
{
    if (!clientHandle || !negotiatedVersion || (clientVersion != 1 && clientVersion != 2))
        return ERROR_INVALID_PARAMETER;
    // Owned here until release() below, so the error returns free it. The two output values are
    // written only on success.
    auto client = std::make_unique<WlanClient>();
    QJsonObject script;
    if (readScript(&script)) {
        const QJsonObject wlan = script.value(QStringLiteral("wlan")).toObject();
        if (!wlan.value(QStringLiteral("available")).toBool())
            return ERROR_SERVICE_NOT_ACTIVE;
        int index = 0;
        for (const QJsonValue &value : wlan.value(QStringLiteral("interfaces")).toArray()) {
            const QJsonObject o = value.toObject();
            WlanAdapter adapter;
            adapter.name = QStringLiteral("wlan%1").arg(index++);
            adapter.connected = o.value(QStringLiteral("connected")).toBool();
            // The limit is in bytes, hence the cut after the UTF-8 conversion. WlanQueryInterface
            // copies the name without a length check of its own and relies on it.
            adapter.ssid = o.value(QStringLiteral("ssid")).toString().toUtf8().left(DOT11_SSID_MAX_LENGTH);
            adapter.quality = ULONG(qBound(0, o.value(QStringLiteral("signalQuality")).toInt(), 100));
            adapter.rxRate = ULONG(o.value(QStringLiteral("rxRate")).toInteger());
            adapter.txRate = ULONG(o.value(QStringLiteral("txRate")).toInteger());
            client->adapters.append(adapter);
        }
    } else {
        // Finding no adapter is an error only here; a script with "available" true and no
        // interfaces opens normally and lists none.
        client->adapters = systemWlanAdapters();
        if (client->adapters.isEmpty())
            return ERROR_SERVICE_NOT_ACTIVE; // no wireless stack to talk to
    }
    *negotiatedVersion = 2;
    *clientHandle = client.release();
    return ERROR_SUCCESS;
}

DWORD WlanCloseHandle(HANDLE clientHandle, LPVOID)
{
    if (!clientHandle)
        return ERROR_INVALID_PARAMETER;
    delete static_cast<WlanClient *>(clientHandle);
    return ERROR_SUCCESS;
}

DWORD WlanEnumInterfaces(HANDLE clientHandle, LPVOID, WLAN_INTERFACE_INFO_LIST **interfaceList)
{
    if (!clientHandle || !interfaceList)
        return ERROR_INVALID_PARAMETER;
    const auto *client = static_cast<WlanClient *>(clientHandle);
    const qsizetype n = client->adapters.size();
    // The list structure already contains the first entry, so three adapters need two more. qMax
    // keeps an empty list from turning n - 1 into a huge unsigned size.
    const size_t bytes = sizeof(WLAN_INTERFACE_INFO_LIST) + sizeof(WLAN_INTERFACE_INFO) * size_t(qMax<qsizetype>(n - 1, 0));
    auto *list = static_cast<WLAN_INTERFACE_INFO_LIST *>(::operator new(bytes, std::nothrow));
    if (!list)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Zeroing also terminates the descriptions: the copy below writes no terminator and leaves
    // room for one.
    std::memset(list, 0, bytes);
    list->dwNumberOfItems = DWORD(n);
    for (qsizetype i = 0; i < n; ++i) {
        WLAN_INTERFACE_INFO &info = list->InterfaceInfo[i];
        info.InterfaceGuid.Data1 = uint32_t(i + 1); // the adapter's index, for WlanQueryInterface
        const QString description = client->adapters.at(i).name.left(WLAN_MAX_NAME_LENGTH - 1);
        std::memcpy(info.strInterfaceDescription, description.utf16(), size_t(description.size()) * sizeof(WCHAR));
        info.isState = client->adapters.at(i).connected ? wlan_interface_state_connected : wlan_interface_state_disconnected;
    }
    *interfaceList = list;
    // The caller owns the block and returns it through WlanFreeMemory.
    return ERROR_SUCCESS;
}

DWORD WlanQueryInterface(HANDLE clientHandle, const GUID *interfaceGuid, WLAN_INTF_OPCODE opCode, LPVOID, DWORD *dataSize,
    LPVOID *data, WLAN_OPCODE_VALUE_TYPE *opcodeValueType)
{
    if (!clientHandle || !interfaceGuid || !dataSize || !data)
        return ERROR_INVALID_PARAMETER;
    *data = nullptr;
    if (opCode != wlan_intf_opcode_current_connection)
        return ERROR_NOT_SUPPORTED;
    const auto *client = static_cast<WlanClient *>(clientHandle);
    // Undoes the + 1 of WlanEnumInterfaces: Data1 = 1 is adapter 0, and Data1 = 0 gives -1 and is
    // not found. The rest of the GUID is not looked at.
    const qsizetype index = qsizetype(interfaceGuid->Data1) - 1;
    if (index < 0 || index >= client->adapters.size())
        return ERROR_NOT_FOUND;
    const WlanAdapter &adapter = client->adapters.at(index);
    if (!adapter.connected)
        return ERROR_INVALID_STATE;
    auto *attributes = static_cast<WLAN_CONNECTION_ATTRIBUTES *>(::operator new(sizeof(WLAN_CONNECTION_ATTRIBUTES), std::nothrow));
    if (!attributes)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memset(attributes, 0, sizeof *attributes);
    attributes->isState = wlan_interface_state_connected;
    attributes->wlanAssociationAttributes.dot11Ssid.uSSIDLength = ULONG(adapter.ssid.size());
    std::memcpy(attributes->wlanAssociationAttributes.dot11Ssid.ucSSID, adapter.ssid.constData(), size_t(adapter.ssid.size()));
    attributes->wlanAssociationAttributes.wlanSignalQuality = adapter.quality;
    attributes->wlanAssociationAttributes.ulRxRate = adapter.rxRate;
    attributes->wlanAssociationAttributes.ulTxRate = adapter.txRate;
    *dataSize = sizeof(WLAN_CONNECTION_ATTRIBUTES);
    *data = attributes;
    if (opcodeValueType)
        *opcodeValueType = wlan_opcode_value_type_query_only;
    return ERROR_SUCCESS;
}

// Counterpart of the ::operator new calls in WlanEnumInterfaces and WlanQueryInterface; null is
// allowed. Client handles go to WlanCloseHandle instead.
void WlanFreeMemory(LPVOID memory)
{
    ::operator delete(memory);
}

// A pseudo handle: it stands for the calling process and needs no closing.
HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb)
{
    if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Only the calling process can be measured, named by the pseudo handle or by its own process
    // id cast to a handle.
    if (process != GetCurrentProcess() && process != reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(GetCurrentProcessId()))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const QList<QByteArray> statm = readProcFile(QStringLiteral("/proc/self/statm")).simplified().split(' ');
    // Splitting an empty read still yields one empty element, so an unreadable file ends here too.
    if (statm.size() < 2) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const SIZE_T page = SIZE_T(sysconf(_SC_PAGESIZE));
    std::memset(counters, 0, sizeof(PROCESS_MEMORY_COUNTERS));
    counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    // statm counts in pages: field 0 is the total virtual size, field 1 the resident part. With
    // 4096-byte pages, 2500 resident pages are 10240000 bytes.
    counters->WorkingSetSize = SIZE_T(statm.at(1).toULongLong()) * page;
    counters->PagefileUsage = SIZE_T(statm.at(0).toULongLong()) * page;
    for (const QByteArray &line : readProcFile(QStringLiteral("/proc/self/status")).split('\n')) {
        // The kernel gives this peak in kB: "VmHWM: 10240 kB" becomes 10240 * 1024 = 10485760
        // bytes. Without such a line the peak stays 0.
        if (line.startsWith("VmHWM:"))
            counters->PeakWorkingSetSize = SIZE_T(line.mid(6).simplified().split(' ').value(0).toULongLong()) * 1024;
    }
    counters->PeakPagefileUsage = counters->PagefileUsage;
    return TRUE;
}
