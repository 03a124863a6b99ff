#pragma once
// Access tokens: who the calling thread runs as.
//
// The user of a token is the effective user id, as the "Unix user" SID
// S-1-22-1-<uid> that Windows file servers give Linux accounts.

#include "platform/aclapi.h"
#include "platform/wintypes.h"

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
};

struct SID_AND_ATTRIBUTES
{
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER
{
    SID_AND_ATTRIBUTES User;
};

// The pseudo handle of the calling thread's effective token; never closed.
HANDLE GetCurrentThreadEffectiveToken();

// Only TokenUser of GetCurrentThreadEffectiveToken(). With a buffer too small
// (or none) the call fails with ERROR_INSUFFICIENT_BUFFER and returnLength
// tells the size; the SID lies inside the buffer.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID tokenInformation,
                         DWORD tokenInformationLength, DWORD *returnLength);

namespace platform {
// Tests: every token query fails with this error (0: queries work again).
void setTokenInformationFailure(DWORD error);
}
