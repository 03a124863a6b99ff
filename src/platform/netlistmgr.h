#pragma once
// The Network List Manager: whether the machine reaches the internet and what
// the connection costs.
//
// On this system the answers come from a script when the environment variable
// HALVIK_NETWORK_SCRIPT names a JSON file (read on every call, so tests change
// the network by rewriting it):
//   {"listManager": true,       // false: CoCreateInstance fails
//    "internet": true,          // IsConnectedToInternet
//    "costManager": true,       // false: QueryInterface for the cost manager fails
//    "cost": 1,                 // GetCost: NLM_CONNECTION_COST_* bits
//    "wlan": {...}}             // see wlanapi.h
// Without a script: the internet is reachable when a default route leaves the
// machine (/proc/net/route, /proc/net/ipv6_route) or Qt's network information
// backend reports it online; the cost is "metered" when that backend reports a
// metered connection, else unrestricted.

#include "platform/objbase.h"

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
inline constexpr CLSID CLSID_NetworkListManager = {0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
// {DCB00000-570F-4A9B-8D69-199FDBA5723B}
inline constexpr IID IID_INetworkListManager = {0xdcb00000, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
// {DCB00008-570F-4A9B-8D69-199FDBA5723B}
inline constexpr IID IID_INetworkCostManager = {0xdcb00008, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

enum NLM_CONNECTION_COST {
    NLM_CONNECTION_COST_UNKNOWN = 0x0,
    NLM_CONNECTION_COST_UNRESTRICTED = 0x1,
    NLM_CONNECTION_COST_FIXED = 0x2,
    NLM_CONNECTION_COST_VARIABLE = 0x4,
    NLM_CONNECTION_COST_OVERDATALIMIT = 0x10000,
    NLM_CONNECTION_COST_CONGESTED = 0x20000,
    NLM_CONNECTION_COST_ROAMING = 0x40000,
    NLM_CONNECTION_COST_APPROACHINGDATALIMIT = 0x80000,
};

struct NLM_SOCKADDR
{
    BYTE data[128];
};

struct INetworkListManager : IUnknown
{
    virtual HRESULT IsConnectedToInternet(VARIANT_BOOL *isConnected) = 0;
};

struct INetworkCostManager : IUnknown
{
    // destination null: the machine-wide cost.
    virtual HRESULT GetCost(DWORD *cost, NLM_SOCKADDR *destination) = 0;
};
