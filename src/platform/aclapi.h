#pragma once
// Security identifiers, access-control lists and the security information of
// files.
//
// A file's DACL is kept per inode (extended attribute "user.halvik.dacl";
// for symbolic links, which take no user attributes, in the process). A file
// that never had one set reads as an inherited, unprotected default DACL.
// What the DACL means is also applied with chmod: while an access-denied
// entry for Users, Authenticated Users or Everyone denies writing data, the
// write bits of the file are taken away; they come back when no such entry
// is left.

#include "platform/wintypes.h"

typedef void *PSID;
typedef void *PSECURITY_DESCRIPTOR;
typedef DWORD ACCESS_MASK;
typedef DWORD SECURITY_INFORMATION;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;

struct ACL
{
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
typedef ACL *PACL;

struct ACE_HEADER
{
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
typedef ACE_HEADER *PACE_HEADER;

struct ACCESS_ALLOWED_ACE
{
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
struct ACCESS_DENIED_ACE
{
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
typedef ACCESS_DENIED_ACE *PACCESS_DENIED_ACE;

#define ACL_REVISION 2
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1

#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation };
struct ACL_SIZE_INFORMATION
{
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT };

#define OWNER_SECURITY_INFORMATION 0x00000001
#define GROUP_SECURITY_INFORMATION 0x00000002
#define DACL_SECURITY_INFORMATION 0x00000004
#define SACL_SECURITY_INFORMATION 0x00000008
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000

#define SE_DACL_PRESENT 0x0004
#define SE_DACL_PROTECTED 0x1000
#define SE_SELF_RELATIVE 0x8000

// The security descriptor comes from LocalAlloc (free it with LocalFree); the
// DACL pointer points into it. Returns an error code (ERROR_SUCCESS).
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID *owner, PSID *group,
                      PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *securityDescriptor);
// The same by name, without opening the object (a link is not followed).
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID *owner,
                            PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *securityDescriptor);
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID owner, PSID group,
                      PACL dacl, PACL sacl);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR securityDescriptor, SECURITY_DESCRIPTOR_CONTROL *control, LPDWORD revision);

BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD informationLength, ACL_INFORMATION_CLASS informationClass);
BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID *ace);
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, LPVOID aceList, DWORD aceListLength);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD aceRevision, DWORD aceFlags, DWORD accessMask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD aceRevision, DWORD aceFlags, DWORD accessMask, PSID sid);

// "S-1-5-32-545" and the like; the SID comes from LocalAlloc.
BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID *sid);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR *stringSid);
DWORD GetLengthSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
