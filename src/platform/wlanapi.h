#pragma once
// The Native Wi-Fi client: the connected wireless network of each adapter.
//
// With a network script (netlistmgr.h) its "wlan" member decides:
//   "wlan": {"available": true,   // false: WlanOpenHandle fails
//            "interfaces": [{"connected": true, "ssid": "Office", "signalQuality": 55,
//                            "rxRate": 300000, "txRate": 150000}]}   // rates in kbit/s
// Without a script the adapters are the wireless interfaces of /sys/class/net;
// one counts as connected when its operational state is "up", with its link
// quality from /proc/net/wireless (the SSID and rates stay unknown).

#include "platform/objbase.h"
#include "platform/winerror.h"

#define WLAN_MAX_NAME_LENGTH 256
#define DOT11_SSID_MAX_LENGTH 32
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_STATE 5023L

typedef enum _WLAN_INTERFACE_STATE {
    wlan_interface_state_not_ready = 0,
    wlan_interface_state_connected = 1,
    wlan_interface_state_ad_hoc_network_formed = 2,
    wlan_interface_state_disconnecting = 3,
    wlan_interface_state_disconnected = 4,
    wlan_interface_state_associating = 5,
    wlan_interface_state_discovering = 6,
    wlan_interface_state_authenticating = 7
} WLAN_INTERFACE_STATE;

typedef enum _WLAN_INTF_OPCODE {
    wlan_intf_opcode_current_connection = 7,
} WLAN_INTF_OPCODE;

typedef enum _WLAN_OPCODE_VALUE_TYPE {
    wlan_opcode_value_type_query_only = 0,
} WLAN_OPCODE_VALUE_TYPE;

struct WLAN_INTERFACE_INFO
{
    GUID InterfaceGuid;
    WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
    WLAN_INTERFACE_STATE isState;
};

struct WLAN_INTERFACE_INFO_LIST
{
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_INTERFACE_INFO InterfaceInfo[1];
};

struct DOT11_SSID
{
    ULONG uSSIDLength;
    BYTE ucSSID[DOT11_SSID_MAX_LENGTH];
};

struct WLAN_ASSOCIATION_ATTRIBUTES
{
    DOT11_SSID dot11Ssid;
    ULONG wlanSignalQuality; // 0..100
    ULONG ulRxRate; // kbit/s
    ULONG ulTxRate; // kbit/s
};

struct WLAN_CONNECTION_ATTRIBUTES
{
    WLAN_INTERFACE_STATE isState;
    WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
    WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
};

DWORD WlanOpenHandle(DWORD clientVersion, LPVOID reserved, DWORD *negotiatedVersion, HANDLE *clientHandle);
DWORD WlanCloseHandle(HANDLE clientHandle, LPVOID reserved);
DWORD WlanEnumInterfaces(HANDLE clientHandle, LPVOID reserved, WLAN_INTERFACE_INFO_LIST **interfaceList);
// For wlan_intf_opcode_current_connection *data is a WLAN_CONNECTION_ATTRIBUTES;
// ERROR_INVALID_STATE when the adapter is not connected.
DWORD WlanQueryInterface(HANDLE clientHandle, const GUID *interfaceGuid, WLAN_INTF_OPCODE opCode, LPVOID reserved,
    DWORD *dataSize, LPVOID *data, WLAN_OPCODE_VALUE_TYPE *opcodeValueType);
void WlanFreeMemory(LPVOID memory);
