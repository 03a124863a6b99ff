// Access-control lists kept per inode, applied as write bits; access tokens.
#include "platform/aclapi.h"
#include "platform/securitybaseapi.h"
#include "platform/fileapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Gives POSIX files a Windows-style DACL and answers SID and token queries. The security-info
// calls resolve a handle or name to a path, lstat it and go through loadStored; a file without a
// record is reported with defaultAcl. SetSecurityInfo also turns a deny entry into a chmod and
// notes the write bits it took next to the list. The functions that add or read entries work on
// the caller's buffer in place and step through it by AceSize, which is why they run validAcl
// first.
const char daclKey[] = "user.halvik.dacl";

// Header at the front of one contiguous block. Owner, Group, Sacl and Dacl are byte offsets from
// its start, with 0 for an absent part. The fields add up to 20 bytes, so a DACL placed straight
// after them has offset 20.
struct SecurityDescriptorRelative
{
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

// What is stored per inode: control bits, the write bits a deny entry took
// away (to give them back), the DACL bytes.
struct Stored
{
    WORD control = 0;
    DWORD removedWriteBits = 0;
    std::vector<BYTE> acl;
};

std::mutex linkStoreMutex;
// Symbolic links keep their record here because Linux does not accept user.* extended attributes
// on them. The map is process memory, so these records end with the process; linkStoreMutex must
// be held while using it.
std::map<std::pair<dev_t, ino_t>, Stored> &linkStore()
{
    static std::map<std::pair<dev_t, ino_t>, Stored> m;
    return m;
}

// Builds the binary SID: revision, sub-authority count, six authority bytes, then four bytes per
// sub-authority. S-1-5-32-544 gives the parts 1, 5, 32, 544, so the count is 2 and the size 16
// bytes. On failure out may hold a partly filled SID, so use it only when the result is true.
bool parseSid(const std::u16string &text, std::vector<BYTE> *out)
{
    // S-R-I-S-S...
    std::vector<uint64_t> parts;
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-')
        return false;
    uint64_t current = 0;
    bool any = false;
    for (size_t i = 2; i <= text.size(); ++i) {
        // The loop runs one step past the end so that the last number is closed by the same branch
        // as one followed by a dash.
        if (i == text.size() || text[i] == u'-') {
            if (!any)
                return false;
            parts.push_back(current);
            current = 0;
            any = false;
        } else if (text[i] >= u'0' && text[i] <= u'9') {
            current = current * 10 + (text[i] - u'0');
            // The cap is 48 bits, the width of the authority field. Checking after each digit also
            // keeps the next multiplication by ten within 64 bits.
            if (current > 0xFFFFFFFFFFFFull)
                return false;
            any = true;
        } else {
            return false;
        }
    }
    if (parts.size() < 2 || parts.size() > 17 || parts[0] != 1)
        return false;
    const size_t subCount = parts.size() - 2;
    out->assign(8 + 4 * subCount, 0);
    (*out)[0] = 1;
    (*out)[1] = BYTE(subCount);
    // The authority is stored high byte first, unlike the sub-authorities, which are copied in
    // host byte order.
    for (int b = 0; b < 6; ++b)
        (*out)[2 + b] = BYTE(parts[1] >> (8 * (5 - b)));
    for (size_t i = 0; i < subCount; ++i) {
        if (parts[2 + i] > 0xFFFFFFFFu)
            return false;
        const DWORD v = DWORD(parts[2 + i]);
        std::memcpy(out->data() + 8 + 4 * i, &v, 4);
    }
    return true;
}

std::vector<BYTE> sidOf(const char16_t *text)
{
    std::vector<BYTE> sid;
    parseSid(text, &sid);
    return sid;
}

// Size of the header plus its entries, whereas AclSize is the capacity. Nothing is bounds-checked
// here, so the list must already be known to be well formed.
size_t aclBytesInUse(const ACL *acl)
{
    size_t used = sizeof(ACL);
    const BYTE *p = reinterpret_cast<const BYTE *>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const auto *header = reinterpret_cast<const ACE_HEADER *>(p);
        used += header->AceSize;
        p += header->AceSize;
    }
    return used;
}

// Proves that a walk over AceCount entries stays inside AclSize, which the other walks depend on.
// The contents of an entry, such as its SID, are not examined.
bool validAcl(const ACL *acl)
{
    if (!acl || acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL))
        return false;
    size_t used = sizeof(ACL);
    const BYTE *p = reinterpret_cast<const BYTE *>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (used + sizeof(ACE_HEADER) > acl->AclSize)
            return false;
        const auto *header = reinterpret_cast<const ACE_HEADER *>(p);
        if (header->AceSize < sizeof(ACE_HEADER) || used + header->AceSize > acl->AclSize)
            return false;
        used += header->AceSize;
        p += header->AceSize;
    }
    return true;
}

// Each entry takes 8 bytes plus a 16-byte SID, so 8 + 2 * 24 = 56 of the 256 bytes are used, and
// the buffer and AclSize are cut to that.
std::vector<BYTE> defaultAcl()
{
    std::vector<BYTE> buffer(256, 0);
    auto *acl = reinterpret_cast<ACL *>(buffer.data());
    InitializeAcl(acl, DWORD(buffer.size()), ACL_REVISION);
    auto admins = sidOf(u"S-1-5-32-544");
    auto users = sidOf(u"S-1-5-32-545");
    AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_ACE, 0x1F01FF, admins.data());
    AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_ACE, 0x1301BF, users.data());
    buffer.resize(aclBytesInUse(acl));
    reinterpret_cast<ACL *>(buffer.data())->AclSize = WORD(buffer.size());
    return buffer;
}

// Returns false when there is no usable record. The caller must then ignore out, because control
// and removedWriteBits may have been filled before the list proved too short for an ACL header.
bool loadStored(const std::string &path, const struct stat &st, Stored *out)
{
    if (S_ISLNK(st.st_mode)) {
        std::lock_guard lock(linkStoreMutex);
        auto it = linkStore().find({st.st_dev, st.st_ino});
        if (it == linkStore().end())
            return false;
        *out = it->second;
        return true;
    }
    // Most lists are short: a small buffer first, the size asked for only
    // when the list does not fit.
    std::vector<char> buffer(512);
    ssize_t n = lgetxattr(path.c_str(), daclKey, buffer.data(), buffer.size());
    if (n < 0 && errno == ERANGE) {
        // AclSize is a 16-bit field, so the largest record is 6 + 65535 = 65541 bytes.
        buffer.resize(70000);
        n = lgetxattr(path.c_str(), daclKey, buffer.data(), buffer.size());
    }
    if (n < 6)
        return false;
    std::memcpy(&out->control, buffer.data(), 2);
    std::memcpy(&out->removedWriteBits, buffer.data() + 2, 4);
    out->acl.assign(buffer.begin() + 6, buffer.begin() + n);
    return out->acl.size() >= sizeof(ACL);
}

// Writes the layout loadStored reads: 2 bytes of control, 4 of removed write bits, then the list,
// so a 56-byte list makes a 62-byte value. The two functions must change together. On failure
// errno is left for the caller to translate.
bool saveStored(const std::string &path, const struct stat &st, const Stored &stored)
{
    if (S_ISLNK(st.st_mode)) {
        std::lock_guard lock(linkStoreMutex);
        linkStore()[{st.st_dev, st.st_ino}] = stored;
        return true;
    }
    std::vector<char> buffer(6 + stored.acl.size());
    std::memcpy(buffer.data(), &stored.control, 2);
    std::memcpy(buffer.data() + 2, &stored.removedWriteBits, 4);
    std::memcpy(buffer.data() + 6, stored.acl.data(), stored.acl.size());
    return lsetxattr(path.c_str(), daclKey, buffer.data(), buffer.size(), 0) == 0;
}

// An entry that keeps ordinary users from writing the file's data.
bool deniesWriting(const ACL *acl)
{
    static const std::vector<std::vector<BYTE>> groups = {sidOf(u"S-1-5-32-545"), sidOf(u"S-1-5-11"), sidOf(u"S-1-1-0")};
    const BYTE *p = reinterpret_cast<const BYTE *>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const auto *ace = reinterpret_cast<const ACCESS_DENIED_ACE *>(p);
        // An inherit-only entry applies to children, not to this object, so it does not count.
        // Position is ignored: a matching deny entry counts even after an allow entry.
        if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE && !(ace->Header.AceFlags & INHERIT_ONLY_ACE)
            && (ace->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL))) {
            const auto *sid = reinterpret_cast<const BYTE *>(&ace->SidStart);
            for (const auto &group : groups) {
                // The 8 bytes are the entry header and mask. Testing AceSize first keeps memcmp
                // inside the entry, and the compared bytes include the sub-authority count, so a
                // longer SID cannot match by its prefix.
                if (ace->Header.AceSize >= 8 + group.size() && std::memcmp(sid, group.data(), group.size()) == 0)
                    return true;
            }
        }
        p += ace->Header.AceSize;
    }
    return false;
}

// Appends at the end for both allowed and denied entries, which share a layout and differ in
// AceType. The order of calls is therefore the order of entries; nothing sorts deny entries first.
BOOL addAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid)
{
    if (!acl || !IsValidSid(sid) || !validAcl(acl)) {
        SetLastError(!IsValidSid(sid) ? ERROR_INVALID_SID : ERROR_INVALID_ACL);
        return FALSE;
    }
    const DWORD sidLength = GetLengthSid(sid);
    // SidStart is the first DWORD of the SID, so it is subtracted to avoid counting it twice: 12 -
    // 4 + 16 = 24 for a SID with two sub-authorities.
    const size_t aceSize = sizeof(ACCESS_DENIED_ACE) - sizeof(DWORD) + sidLength;
    const size_t used = aclBytesInUse(acl);
    if (used + aceSize > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    BYTE *at = reinterpret_cast<BYTE *>(acl) + used;
    auto *ace = reinterpret_cast<ACCESS_DENIED_ACE *>(at);
    ace->Header.AceType = type;
    ace->Header.AceFlags = BYTE(flags);
    ace->Header.AceSize = WORD(aceSize);
    ace->Mask = mask;
    std::memcpy(&ace->SidStart, sid, sidLength);
    acl->AceCount++;
    if (revision > acl->AclRevision)
        acl->AclRevision = BYTE(revision);
    return TRUE;
}

}

namespace {
// Common part of both getters. The caller receives one allocation to release, the descriptor; dacl
// points into it and becomes invalid with it. Owner, group and SACL come back null.
DWORD securityInfoOfPath(const std::string &path, SECURITY_INFORMATION securityInfo, PSID *owner, PSID *group, PACL *dacl,
                         PACL *sacl, PSECURITY_DESCRIPTOR *securityDescriptor)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return platform::winErrorFromErrno(errno);
    Stored stored;
    if (!loadStored(path, st, &stored)) {
        stored.control = 0;
        stored.acl = defaultAcl();
    }
    if (owner)
        *owner = nullptr;
    if (group)
        *group = nullptr;
    if (sacl)
        *sacl = nullptr;
    if (dacl)
        *dacl = nullptr;
    if (!securityDescriptor)
        return ERROR_INVALID_PARAMETER;
    const bool withDacl = securityInfo & DACL_SECURITY_INFORMATION;
    const size_t size = sizeof(SecurityDescriptorRelative) + (withDacl ? stored.acl.size() : 0);
    // LPTR zeroes the block, which leaves the Owner, Group and Sacl offsets at 0, and Dacl too
    // when it was not asked for.
    auto *sd = static_cast<SecurityDescriptorRelative *>(LocalAlloc(LPTR, size));
    if (!sd)
        return ERROR_NOT_ENOUGH_MEMORY;
    sd->Revision = 1;
    sd->Control = WORD(SE_SELF_RELATIVE | (withDacl ? (SE_DACL_PRESENT | (stored.control & SE_DACL_PROTECTED)) : 0));
    if (withDacl) {
        sd->Dacl = sizeof(SecurityDescriptorRelative);
        std::memcpy(reinterpret_cast<BYTE *>(sd) + sd->Dacl, stored.acl.data(), stored.acl.size());
        if (dacl)
            *dacl = reinterpret_cast<PACL>(reinterpret_cast<BYTE *>(sd) + sd->Dacl);
    }
    *securityDescriptor = sd;
    return ERROR_SUCCESS;
}
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID *owner, PSID *group,
                      PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *securityDescriptor)
{
    if (objectType != SE_FILE_OBJECT)
        return ERROR_INVALID_PARAMETER;
    const std::string path = platform::pathOf(handle);
    if (path.empty())
        return ERROR_INVALID_HANDLE;
    return securityInfoOfPath(path, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID *owner,
                            PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *securityDescriptor)
{
    if (objectType != SE_FILE_OBJECT || !objectName)
        return ERROR_INVALID_PARAMETER;
    const std::string path = platform::toPosixPath(objectName);
    if (path.empty())
        return ERROR_INVALID_NAME;
    return securityInfoOfPath(path, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

// Owner, group and SACL are ignored, and a call without DACL_SECURITY_INFORMATION succeeds without
// touching the file. A null dacl is refused, not taken as unrestricted access.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID /*owner*/, PSID /*group*/,
                      PACL dacl, PACL /*sacl*/)
{
    if (objectType != SE_FILE_OBJECT)
        return ERROR_INVALID_PARAMETER;
    const std::string path = platform::pathOf(handle);
    if (path.empty())
        return ERROR_INVALID_HANDLE;
    if (!(securityInfo & DACL_SECURITY_INFORMATION))
        return ERROR_SUCCESS;
    if (!dacl || !validAcl(dacl))
        return ERROR_INVALID_ACL;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return platform::winErrorFromErrno(errno);
    Stored previous;
    const bool hadStored = loadStored(path, st, &previous);
    Stored stored;
    // A protected request wins over an unprotected one. With neither flag the previous state is
    // kept, or unprotected when there was no record.
    stored.control = (securityInfo & PROTECTED_DACL_SECURITY_INFORMATION)
        ? WORD(SE_DACL_PROTECTED)
        : ((securityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION) ? WORD(0) : WORD(hadStored ? previous.control & SE_DACL_PROTECTED : 0));
    // Unused capacity is dropped, so a list read back has no free bytes and must be copied to a
    // larger buffer before an entry can be added.
    stored.acl.assign(reinterpret_cast<const BYTE *>(dacl), reinterpret_cast<const BYTE *>(dacl) + aclBytesInUse(dacl));
    reinterpret_cast<ACL *>(stored.acl.data())->AclSize = WORD(stored.acl.size());
    // Carried over because a repeated deny finds no write bits left in the mode; starting from 0
    // would forget what the first one took.
    stored.removedWriteBits = hadStored ? previous.removedWriteBits : 0;

    if (!S_ISLNK(st.st_mode)) {
        const mode_t mode = st.st_mode & 07777;
        if (deniesWriting(dacl)) {
            const mode_t writeBits = mode & 0222;
            if (writeBits) {
                // Mode 0644 gives writeBits 0200, and the chmod below leaves 0444.
                stored.removedWriteBits |= writeBits;
                if (chmod(path.c_str(), mode & ~mode_t(0222)) != 0)
                    return platform::winErrorFromErrno(errno);
            }
        } else if (stored.removedWriteBits) {
            // Adds back just the recorded bits: 0444 with 0200 recorded becomes 0644, without a
            // group write bit.
            if (chmod(path.c_str(), mode | mode_t(stored.removedWriteBits)) != 0)
                return platform::winErrorFromErrno(errno);
            stored.removedWriteBits = 0;
        }
    }
    if (!saveStored(path, st, stored))
        return platform::winErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR securityDescriptor, SECURITY_DESCRIPTOR_CONTROL *control, LPDWORD revision)
{
    if (!securityDescriptor || !control || !revision) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto *sd = static_cast<const SecurityDescriptorRelative *>(securityDescriptor);
    *control = sd->Control;
    *revision = sd->Revision;
    return TRUE;
}

// Writes the header and leaves the entry area as it was. The length must fit the 16-bit AclSize
// and is rounded down to a multiple of 4, so 255 becomes 252.
BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision)
{
    if (!acl || aclLength < sizeof(ACL) || aclLength > 0xFFFF || aclRevision < 2 || aclRevision > 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(acl, 0, sizeof(ACL));
    acl->AclRevision = BYTE(aclRevision);
    acl->AclSize = WORD(aclLength & ~DWORD(3));
    return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD informationLength, ACL_INFORMATION_CLASS informationClass)
{
    if (!validAcl(acl)) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    if (informationClass != AclSizeInformation || !information || informationLength < sizeof(ACL_SIZE_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto *info = static_cast<ACL_SIZE_INFORMATION *>(information);
    info->AceCount = acl->AceCount;
    info->AclBytesInUse = DWORD(aclBytesInUse(acl));
    info->AclBytesFree = acl->AclSize - info->AclBytesInUse;
    return TRUE;
}

// Entries vary in size, so the index is reached by stepping over the earlier ones. The result
// points into acl itself, so writes through it change the list.
BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID *ace)
{
    if (!validAcl(acl) || !ace || aceIndex >= acl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE *p = reinterpret_cast<BYTE *>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < aceIndex; ++i)
        p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
    *ace = p;
    return TRUE;
}

BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, LPVOID aceList, DWORD aceListLength)
{
    if (!validAcl(acl) || !aceList) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Count the entries in the list.
    WORD count = 0;
    for (DWORD offset = 0; offset < aceListLength;) {
        const auto *header = reinterpret_cast<const ACE_HEADER *>(static_cast<BYTE *>(aceList) + offset);
        if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > aceListLength) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        offset += header->AceSize;
        ++count;
    }
    const size_t used = aclBytesInUse(acl);
    if (used + aceListLength > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    // Insertion point: before entry startingAceIndex, or at the end (MAXDWORD).
    BYTE *base = reinterpret_cast<BYTE *>(acl);
    BYTE *at = base + sizeof(ACL);
    for (DWORD i = 0; i < startingAceIndex && i < acl->AceCount; ++i)
        at += reinterpret_cast<ACE_HEADER *>(at)->AceSize;
    // The tail moves before the copy, so aceList must not point into the part being shifted.
    // Inserting 24 bytes at index 0 of a 56-byte list moves 48 bytes from offset 8 to 32.
    std::memmove(at + aceListLength, at, size_t(base + used - at));
    std::memcpy(at, aceList, aceListLength);
    acl->AceCount = WORD(acl->AceCount + count);
    if (aceRevision > acl->AclRevision)
        acl->AclRevision = BYTE(aceRevision);
    return TRUE;
}

BOOL AddAccessDeniedAceEx(PACL acl, DWORD aceRevision, DWORD aceFlags, DWORD accessMask, PSID sid)
{
    return addAce(acl, aceRevision, ACCESS_DENIED_ACE_TYPE, aceFlags, accessMask, sid);
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD aceRevision, DWORD aceFlags, DWORD accessMask, PSID sid)
{
    return addAce(acl, aceRevision, ACCESS_ALLOWED_ACE_TYPE, aceFlags, accessMask, sid);
}

BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID *sid)
{
    std::vector<BYTE> bytes;
    if (!stringSid || !sid || !parseSid(stringSid, &bytes)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    void *memory = LocalAlloc(LMEM_FIXED, bytes.size());
    if (!memory)
        return FALSE;
    std::memcpy(memory, bytes.data(), bytes.size());
    *sid = memory;
    return TRUE;
}

// Reads the authority high byte first, mirroring parseSid. The string is a LocalAlloc block that
// passes to the caller.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR *stringSid)
{
    if (!IsValidSid(sid) || !stringSid) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const auto *b = static_cast<const BYTE *>(sid);
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = (authority << 8) | b[2 + i];
    std::string text = "S-" + std::to_string(b[0]) + "-" + std::to_string(authority);
    for (int i = 0; i < b[1]; ++i) {
        DWORD v;
        std::memcpy(&v, b + 8 + 4 * i, 4);
        text += "-" + std::to_string(v);
    }
    auto *out = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
    if (!out)
        return FALSE;
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = char16_t(text[i]);
    out[text.size()] = 0;
    *stringSid = out;
    return TRUE;
}

// Computed from the count byte alone, without a validity check; null gives 0.
DWORD GetLengthSid(PSID sid)
{
    return sid ? DWORD(8 + 4 * static_cast<const BYTE *>(sid)[1]) : 0;
}

BOOL IsValidSid(PSID sid)
{
    return sid && static_cast<const BYTE *>(sid)[0] == 1 && static_cast<const BYTE *>(sid)[1] <= 15;
}

BOOL EqualSid(PSID sid1, PSID sid2)
{
    if (!IsValidSid(sid1) || !IsValidSid(sid2))
        return FALSE;
    const DWORD length = GetLengthSid(sid1);
    return length == GetLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0;
}

// ---- tokens ----

namespace {
std::atomic<DWORD> tokenFailure {0};
}

namespace platform {
void setTokenInformationFailure(DWORD error)
{
    tokenFailure = error;
}
}

HANDLE GetCurrentThreadEffectiveToken()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-6));
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID tokenInformation,
                         DWORD tokenInformationLength, DWORD *returnLength)
{
    // Checked before the arguments, so a forced failure hides argument errors and leaves
    // returnLength alone.
    if (const DWORD failure = tokenFailure.load()) {
        SetLastError(failure);
        return FALSE;
    }
    if (token != GetCurrentThreadEffectiveToken() || informationClass != TokenUser || !returnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string text = u"S-1-22-1-" + [] {
        std::u16string digits;
        for (char c : std::to_string(geteuid()))
            digits.push_back(char16_t(c));
        return digits;
    }();
    const std::vector<BYTE> sid = sidOf(text.c_str());
    // The SID follows the structure in the same buffer. For uid 1000 it takes 16 bytes, which with
    // a 16-byte TOKEN_USER on 64-bit makes 32.
    const DWORD needed = DWORD(sizeof(TOKEN_USER) + sid.size());
    *returnLength = needed;
    if (!tokenInformation || tokenInformationLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto *user = static_cast<TOKEN_USER *>(tokenInformation);
    BYTE *sidBytes = static_cast<BYTE *>(tokenInformation) + sizeof(TOKEN_USER);
    std::memcpy(sidBytes, sid.data(), sid.size());
    // Points into the caller's buffer, so a byte copy of that buffer would still refer to the
    // original.
    user->User.Sid = sidBytes;
    user->User.Attributes = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
