// Access rules of named kernel objects, kept in shared memory with the object.
#pragma once

#include <windows.h>

namespace winplat {

struct object_acl {
    int32_t explicit_dacl; // 0: default DACL (owner, SYSTEM and Administrators)
    int32_t null_dacl;     // a present but null DACL grants everything to everyone
    uint32_t admin_mask;   // granted to BUILTIN\Administrators and SYSTEM
    uint32_t world_mask;   // granted to Everyone
    uint32_t owner_uid;
};

// Fills `acl` from security attributes; false for a malformed descriptor.
bool acl_from_attributes(const SECURITY_ATTRIBUTES* sa, object_acl* acl);
// Whether this process may open the object for `desired` (generic rights map to `all`).
bool access_allowed(const object_acl& acl, DWORD desired, DWORD all);

} // namespace winplat
