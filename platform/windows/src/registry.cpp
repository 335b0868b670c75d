// The registry: an in-process tree of keys and values that tests seed and read.
#include <windows.h>

#include "winplat_handle.h"
#include "winplat_test.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::u16string upper(const std::u16string& s) {
    std::u16string r(s);
    for (auto& c : r)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return r;
}

struct value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct key {
    std::u16string name;
    std::vector<value> values; // in creation order, as enumeration returns them
    std::map<std::u16string, std::unique_ptr<key>> children; // by upper-case name
    std::vector<std::u16string> child_order;

    value* find_value(const std::u16string& n) {
        const auto u = upper(n);
        for (auto& v : values)
            if (upper(v.name) == u)
                return &v;
        return nullptr;
    }

    // The value of that name, added empty at the end when there is none yet.
    value* value_for(const std::u16string& n) {
        if (value* v = find_value(n))
            return v;
        values.push_back(value{n, REG_NONE, {}});
        return &values.back();
    }
};

struct open_key {
    HKEY root;
    std::vector<std::u16string> path; // upper-case components
};

struct registry {
    std::recursive_mutex lock;
    std::map<uintptr_t, std::unique_ptr<key>> roots;
    std::map<uintptr_t, open_key> handles;
    uintptr_t next = 0x10000;
};

registry& reg() {
    static registry* r = new registry;
    return *r;
}

// Predefined keys are sign-extended 32-bit values, as on 64-bit Windows.
bool is_root(HKEY h) {
    const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    return v >= 0xFFFFFFFF80000000ull && v <= 0xFFFFFFFF80000006ull;
}

std::vector<std::u16string> split(LPCWSTR sub) {
    std::vector<std::u16string> parts;
    if (!sub)
        return parts;
    std::u16string cur;
    for (const WCHAR* p = sub; *p; ++p) {
        if (*p == u'\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// Resolves a handle to its root and path; false for an unknown handle.
bool resolve(HKEY h, HKEY* root, std::vector<std::u16string>* path) {
    auto& r = reg();
    if (is_root(h)) {
        *root = h;
        path->clear();
        return true;
    }
    auto it = r.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == r.handles.end())
        return false;
    *root = it->second.root;
    *path = it->second.path;
    return true;
}

key* root_key(HKEY root) {
    auto& slot = reg().roots[reinterpret_cast<uintptr_t>(root)];
    if (!slot)
        slot = std::make_unique<key>();
    return slot.get();
}

key* walk(HKEY root, const std::vector<std::u16string>& path, bool create,
          const std::vector<std::u16string>* original = nullptr, bool* created = nullptr) {
    key* k = root_key(root);
    for (size_t i = 0; i < path.size(); ++i) {
        const auto u = upper(path[i]);
        auto it = k->children.find(u);
        if (it == k->children.end()) {
            if (!create)
                return nullptr;
            auto child = std::make_unique<key>();
            child->name = original ? (*original)[i] : path[i];
            key* raw = child.get();
            k->children.emplace(u, std::move(child));
            k->child_order.push_back(u);
            if (created)
                *created = true;
            k = raw;
        } else {
            k = it->second.get();
        }
    }
    return k;
}

// Finds the key of a handle plus an optional subkey path.
LSTATUS locate(HKEY h, LPCWSTR sub, key** out, HKEY* root_out = nullptr,
               std::vector<std::u16string>* path_out = nullptr) {
    HKEY root;
    std::vector<std::u16string> path;
    if (!h || !resolve(h, &root, &path))
        return ERROR_INVALID_HANDLE;
    key* base = walk(root, path, false);
    if (!base)
        return ERROR_KEY_DELETED;
    auto extra = split(sub);
    for (auto& e : extra)
        path.push_back(e);
    key* k = walk(root, path, false);
    if (!k)
        return ERROR_FILE_NOT_FOUND;
    *out = k;
    if (root_out)
        *root_out = root;
    if (path_out)
        *path_out = path;
    return ERROR_SUCCESS;
}

HKEY new_handle(HKEY root, std::vector<std::u16string> path) {
    auto& r = reg();
    uintptr_t v = r.next;
    r.next += 4;
    for (auto& p : path)
        p = upper(p);
    r.handles.emplace(v, open_key{root, std::move(path)});
    return reinterpret_cast<HKEY>(v);
}

std::u16string name_of(LPCWSTR n) {
    return n ? std::u16string(n) : std::u16string();
}

bool injected(const char* fn, LSTATUS* out) {
    DWORD e = 0;
    if (!winplat::take_injected_failure(fn, &e))
        return false;
    *out = static_cast<LSTATUS>(e);
    return true;
}

DWORD type_flag(DWORD type) {
    switch (type) {
    case REG_NONE:
        return RRF_RT_REG_NONE;
    case REG_SZ:
        return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
        return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
        return RRF_RT_REG_BINARY;
    case REG_DWORD:
        return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
        return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
        return RRF_RT_REG_QWORD;
    default:
        return 0;
    }
}

bool is_string_type(DWORD t) {
    return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ;
}

// Hands value data out the way the query calls do: with no size pointer nothing is copied,
// and a short buffer gets ERROR_MORE_DATA with the size it needs.
LSTATUS copy_data(const std::vector<uint8_t>& data, void* out, LPDWORD cb) {
    const DWORD size = static_cast<DWORD>(data.size());
    if (!cb)
        return ERROR_SUCCESS;
    if (out && *cb < size) {
        *cb = size;
        return ERROR_MORE_DATA;
    }
    if (out && size)
        std::memcpy(out, data.data(), size);
    *cb = size;
    return ERROR_SUCCESS;
}

} // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    LSTATUS e;
    if (injected("RegOpenKeyExW", &e))
        return e;
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    HKEY root;
    std::vector<std::u16string> path;
    if (LSTATUS s = locate(hKey, lpSubKey, &k, &root, &path); s != ERROR_SUCCESS)
        return s;
    *phkResult = new_handle(root, path);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    LSTATUS e;
    if (injected("RegCreateKeyExW", &e))
        return e;
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    HKEY root;
    std::vector<std::u16string> path;
    if (!hKey || !resolve(hKey, &root, &path))
        return ERROR_INVALID_HANDLE;
    if (!walk(root, path, false))
        return ERROR_KEY_DELETED;
    std::vector<std::u16string> original = path;
    for (auto& s : split(lpSubKey)) {
        path.push_back(s);
        original.push_back(s);
    }
    bool created = false;
    walk(root, path, true, &original, &created);
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = new_handle(root, path);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (is_root(hKey))
        return ERROR_SUCCESS;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    return reg().handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS
                                                                  : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    LSTATUS e;
    if (injected("RegQueryValueExW", &e))
        return e;
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    if (LSTATUS s = locate(hKey, nullptr, &k); s != ERROR_SUCCESS)
        return s;
    value* v = k->find_value(name_of(lpValueName));
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (lpType)
        *lpType = v->type;
    return copy_data(v->data, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    LSTATUS e;
    if (injected("RegSetValueExW", &e))
        return e;
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    if (LSTATUS s = locate(hKey, nullptr, &k); s != ERROR_SUCCESS)
        return s;
    value* v = k->value_for(name_of(lpValueName));
    v->type = dwType;
    v->data.assign(lpData, lpData + cbData);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
    LSTATUS e;
    if (injected("RegGetValueW", &e))
        return e;
    if ((pvData && !pcbData) || !(dwFlags & RRF_RT_ANY))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    // The caller's buffer size, as copy_data may overwrite *pcbData with the size needed.
    const DWORD capacity = pcbData ? *pcbData : 0;
    auto zero = [&] {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && pcbData)
            std::memset(pvData, 0, capacity);
    };
    key* k;
    if (LSTATUS s = locate(hkey, lpSubKey, &k); s != ERROR_SUCCESS) {
        zero();
        return s;
    }
    value* v = k->find_value(name_of(lpValue));
    if (!v) {
        zero();
        return ERROR_FILE_NOT_FOUND;
    }
    if (!(type_flag(v->type) & dwFlags) ||
        (v->type == REG_DWORD && v->data.size() != 4 && (dwFlags & RRF_RT_REG_DWORD)) ||
        (v->type == REG_QWORD && v->data.size() != 8 && (dwFlags & RRF_RT_REG_QWORD))) {
        zero();
        return v->type == REG_DWORD || v->type == REG_QWORD ? ERROR_DATATYPE_MISMATCH
                                                            : ERROR_UNSUPPORTED_TYPE;
    }
    std::vector<uint8_t> data = v->data;
    if (is_string_type(v->type)) {
        // Returned text is always terminated; an odd trailing byte is dropped.
        if (data.size() % 2)
            data.pop_back();
        if (data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) {
            data.push_back(0);
            data.push_back(0);
        }
    }
    if (pdwType)
        *pdwType = v->type;
    const LSTATUS s = copy_data(data, pvData, pcbData);
    if (s == ERROR_MORE_DATA)
        zero();
    return s;
}

LSTATUS WINAPI RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType,
                               LPCVOID lpData, DWORD cbData) {
    LSTATUS e;
    if (injected("RegSetKeyValueW", &e))
        return e;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    HKEY sub;
    if (LSTATUS s =
            RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
        s != ERROR_SUCCESS)
        return s;
    LSTATUS s =
        RegSetValueExW(sub, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
    RegCloseKey(sub);
    return s;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    LSTATUS e;
    if (injected("RegDeleteValueW", &e))
        return e;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    if (LSTATUS s = locate(hKey, nullptr, &k); s != ERROR_SUCCESS)
        return s;
    const auto u = upper(name_of(lpValueName));
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const value& v) { return upper(v.name) == u; });
    if (it == k->values.end())
        return ERROR_FILE_NOT_FOUND;
    k->values.erase(it);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName) {
    LSTATUS e;
    if (injected("RegDeleteKeyValueW", &e))
        return e;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    HKEY sub;
    if (LSTATUS s = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_SET_VALUE, &sub); s != ERROR_SUCCESS)
        return s;
    LSTATUS s = RegDeleteValueW(sub, lpValueName);
    RegCloseKey(sub);
    return s;
}

static LSTATUS delete_key(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    HKEY root;
    std::vector<std::u16string> path;
    if (LSTATUS s = locate(hKey, lpSubKey, &k, &root, &path); s != ERROR_SUCCESS)
        return s;
    if (tree) {
        k->children.clear();
        k->child_order.clear();
        k->values.clear();
        if (!lpSubKey || !*lpSubKey)
            return ERROR_SUCCESS;
    } else if (!k->children.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    if (path.empty())
        return ERROR_ACCESS_DENIED;
    const auto last = upper(path.back());
    path.pop_back();
    key* parent = walk(root, path, false);
    parent->children.erase(last);
    parent->child_order.erase(
        std::remove(parent->child_order.begin(), parent->child_order.end(), last),
        parent->child_order.end());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    LSTATUS e;
    if (injected("RegDeleteKeyW", &e))
        return e;
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return delete_key(hKey, lpSubKey, false);
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
    return RegDeleteKeyW(hKey, lpSubKey);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    LSTATUS e;
    if (injected("RegDeleteTreeW", &e))
        return e;
    return delete_key(hKey, lpSubKey, true);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    if (LSTATUS s = locate(hKey, nullptr, &k); s != ERROR_SUCCESS)
        return s;
    if (dwIndex >= k->values.size())
        return ERROR_NO_MORE_ITEMS;
    const value& v = k->values[dwIndex];
    if (*lpcchValueName <= v.name.size())
        return ERROR_MORE_DATA;
    if (lpData && lpcbData && *lpcbData < v.data.size()) {
        *lpcbData = static_cast<DWORD>(v.data.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpValueName, v.name.c_str(), (v.name.size() + 1) * sizeof(WCHAR));
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    if (lpType)
        *lpType = v.type;
    if (lpData && !v.data.empty())
        std::memcpy(lpData, v.data.data(), v.data.size());
    if (lpcbData)
        *lpcbData = static_cast<DWORD>(v.data.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                             LPWSTR, LPDWORD, PFILETIME) {
    if (!lpName || !lpcchName)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    if (LSTATUS s = locate(hKey, nullptr, &k); s != ERROR_SUCCESS)
        return s;
    if (dwIndex >= k->child_order.size())
        return ERROR_NO_MORE_ITEMS;
    const std::u16string& n = k->children[k->child_order[dwIndex]]->name;
    if (*lpcchName <= n.size())
        return ERROR_MORE_DATA;
    std::memcpy(lpName, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
    *lpcchName = static_cast<DWORD>(n.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD,
                                PFILETIME) {
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k;
    if (LSTATUS s = locate(hKey, nullptr, &k); s != ERROR_SUCCESS)
        return s;
    if (lpcchClass)
        *lpcchClass = 0;
    if (lpcSubKeys)
        *lpcSubKeys = static_cast<DWORD>(k->children.size());
    if (lpcbMaxSubKeyLen) {
        size_t m = 0;
        for (auto& [u, c] : k->children)
            m = std::max(m, c->name.size());
        *lpcbMaxSubKeyLen = static_cast<DWORD>(m);
    }
    if (lpcValues)
        *lpcValues = static_cast<DWORD>(k->values.size());
    size_t mn = 0, mv = 0;
    for (auto& v : k->values) {
        mn = std::max(mn, v.name.size());
        mv = std::max(mv, v.data.size());
    }
    if (lpcbMaxValueNameLen)
        *lpcbMaxValueNameLen = static_cast<DWORD>(mn);
    if (lpcbMaxValueLen)
        *lpcbMaxValueLen = static_cast<DWORD>(mv);
    return ERROR_SUCCESS;
}

} // extern "C"

namespace winplat::test {

void reg_clear() {
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    reg().roots.clear();
}

void reg_set(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
             const std::vector<uint8_t>& data) {
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    auto parts = split(path.c_str());
    value* v = walk(root, parts, true)->value_for(name);
    v->type = type;
    v->data = data;
}

void reg_set_string(HKEY root, const std::u16string& path, const std::u16string& name,
                    const std::u16string& text) {
    std::vector<uint8_t> data((text.size() + 1) * sizeof(char16_t));
    std::memcpy(data.data(), text.c_str(), data.size());
    reg_set(root, path, name, REG_SZ, data);
}

void reg_set_dword(HKEY root, const std::u16string& path, const std::u16string& name, DWORD v) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &v, 4);
    reg_set(root, path, name, REG_DWORD, data);
}

void reg_set_qword(HKEY root, const std::u16string& path, const std::u16string& name, ULONGLONG v) {
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &v, 8);
    reg_set(root, path, name, REG_QWORD, data);
}

std::optional<reg_value> reg_get(HKEY root, const std::u16string& path,
                                 const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    key* k = walk(root, split(path.c_str()), false);
    if (!k)
        return std::nullopt;
    value* v = k->find_value(name);
    if (!v)
        return std::nullopt;
    return reg_value{v->type, v->data};
}

std::optional<std::u16string> reg_get_string(HKEY root, const std::u16string& path,
                                             const std::u16string& name) {
    auto v = reg_get(root, path, name);
    if (!v || v->type != REG_SZ)
        return std::nullopt;
    std::u16string s(v->data.size() / 2, u'\0');
    std::memcpy(s.data(), v->data.data(), s.size() * 2);
    while (!s.empty() && s.back() == u'\0')
        s.pop_back();
    return s;
}

std::optional<DWORD> reg_get_dword(HKEY root, const std::u16string& path,
                                   const std::u16string& name) {
    auto v = reg_get(root, path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4)
        return std::nullopt;
    DWORD d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

bool reg_key_exists(HKEY root, const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> g(reg().lock);
    return walk(root, split(path.c_str()), false) != nullptr;
}

void reg_delete_key(HKEY root, const std::u16string& path) {
    RegDeleteTreeW(root, path.c_str());
}

} // namespace winplat::test
