// SIDs, ACLs and security descriptors: enough to express and check the DACLs of named
// kernel objects. Processes running as uid 0 are members of BUILTIN\Administrators.
#include <windows.h>

#include "security_internal.h"
#include "winplat_handle.h"
#include "winplat_test.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool sid_is(PSID p, BYTE authority, std::initializer_list<DWORD> subs) {
    auto* sid = static_cast<const SID*>(p);
    if (!sid || sid->Revision != 1 || sid->SubAuthorityCount != subs.size())
        return false;
    for (int i = 0; i < 5; ++i)
        if (sid->IdentifierAuthority.Value[i] != 0)
            return false;
    if (sid->IdentifierAuthority.Value[5] != authority)
        return false;
    int i = 0;
    for (DWORD s : subs)
        if (sid->SubAuthority[i++] != s)
            return false;
    return true;
}

DWORD map_generic(DWORD desired, DWORD all) {
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        desired = (desired & ~(GENERIC_ALL | MAXIMUM_ALLOWED)) | all;
    if (desired & GENERIC_READ)
        desired = (desired & ~GENERIC_READ) | READ_CONTROL | SYNCHRONIZE;
    if (desired & GENERIC_WRITE)
        desired = (desired & ~GENERIC_WRITE) | READ_CONTROL | (all & 0xFFFF);
    if (desired & GENERIC_EXECUTE)
        desired = (desired & ~GENERIC_EXECUTE) | READ_CONTROL | SYNCHRONIZE;
    return desired;
}

} // namespace

namespace winplat {

bool acl_from_attributes(const SECURITY_ATTRIBUTES* sa, object_acl* acl) {
    std::memset(acl, 0, sizeof *acl);
    acl->owner_uid = geteuid();
    if (!sa || !sa->lpSecurityDescriptor)
        return true;
    auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return false;
    if (!(sd->Control & SE_DACL_PRESENT))
        return true;
    acl->explicit_dacl = 1;
    if (!sd->Dacl) {
        acl->null_dacl = 1;
        return true;
    }
    const ACL* a = sd->Dacl;
    const BYTE* p = reinterpret_cast<const BYTE*>(a) + sizeof(ACL);
    const BYTE* end = reinterpret_cast<const BYTE*>(a) + a->AclSize;
    for (WORD i = 0; i < a->AceCount; ++i) {
        auto* h = reinterpret_cast<const ACE_HEADER*>(p);
        if (p + sizeof(ACE_HEADER) > end || h->AceSize < sizeof(ACE_HEADER) || p + h->AceSize > end)
            return false;
        if (h->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(p);
            PSID sid = const_cast<DWORD*>(&ace->SidStart);
            if (sid_is(sid, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}) ||
                sid_is(sid, 5, {SECURITY_LOCAL_SYSTEM_RID}))
                acl->admin_mask |= ace->Mask;
            else if (sid_is(sid, 1, {SECURITY_WORLD_RID}))
                acl->world_mask |= ace->Mask;
        }
        p += h->AceSize;
    }
    return true;
}

bool access_allowed(const object_acl& acl, DWORD desired, DWORD all) {
    desired = map_generic(desired, all);
    const bool admin = winplat::test::caller_is_admin();
    if (!acl.explicit_dacl)
        return admin || geteuid() == acl.owner_uid;
    if (acl.null_dacl)
        return true;
    DWORD granted = map_generic(acl.world_mask, all);
    if (admin)
        granted |= map_generic(acl.admin_mask, all);
    if (geteuid() == acl.owner_uid)
        granted |= READ_CONTROL | WRITE_DAC;
    return (desired & ~granted) == 0;
}

} // namespace winplat

namespace winplat::test {
bool caller_is_admin() {
    return geteuid() == 0;
}
} // namespace winplat::test

extern "C" {

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1,
                                     DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                     PSID* pSid) {
    if (!auth || !pSid || count == 0 || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sid = static_cast<SID*>(std::calloc(1, sizeof(SID)));
    if (!sid) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    sid->Revision = 1;
    sid->SubAuthorityCount = count;
    sid->IdentifierAuthority = *auth;
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    for (BYTE i = 0; i < count; ++i)
        sid->SubAuthority[i] = subs[i];
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid) {
    std::free(pSid);
    return nullptr;
}

DWORD WINAPI GetLengthSid(PSID pSid) {
    auto* sid = static_cast<const SID*>(pSid);
    return sid ? 8 + 4 * sid->SubAuthorityCount : 0;
}

BOOL WINAPI IsValidSid(PSID pSid) {
    auto* sid = static_cast<const SID*>(pSid);
    return sid && sid->Revision == 1 && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

BOOL WINAPI EqualSid(PSID a, PSID b) {
    if (!IsValidSid(a) || !IsValidSid(b))
        return FALSE;
    return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR p, DWORD dwRevision) {
    if (!p || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    std::memset(sd, 0, sizeof *sd);
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, BOOL bDaclPresent, PACL pDacl, BOOL) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = pDacl;
    } else {
        sd->Control &= ~SE_DACL_PRESENT;
        sd->Dacl = nullptr;
    }
    return TRUE;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || dwAclRevision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = ACL_REVISION;
    pAcl->AclSize = static_cast<WORD>(nAclLength);
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask,
                                  PSID pSid) {
    if (!pAcl || !IsValidSid(pSid) || dwAceRevision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE* p = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
    for (WORD i = 0; i < pAcl->AceCount; ++i)
        p += reinterpret_cast<ACE_HEADER*>(p)->AceSize;
    const DWORD size = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + GetLengthSid(pSid);
    if (p + size > reinterpret_cast<BYTE*>(pAcl) + pAcl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(p);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = static_cast<BYTE>(AceFlags);
    ace->Header.AceSize = static_cast<WORD>(size);
    ace->Mask = AccessMask;
    std::memcpy(&ace->SidStart, pSid, GetLengthSid(pSid));
    ++pAcl->AceCount;
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAccessAllowedAceEx(pAcl, dwAceRevision, 0, AccessMask, pSid);
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                       : std::malloc(uBytes ? uBytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

} // extern "C"
