/*
 * Sets one string value under HKEY_CURRENT_USER for an object's life and restores the earlier
 * state on destruction. The constructor creates the key if needed, saves any existing value with
 * its type, and writes the new one as REG_SZ; the destructor writes the saved data back, or
 * deletes the value when none existed.
 */
#pragma once

// Windows only: the test suites that change the user's registry.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace {

// A value under HKEY_CURRENT_USER for one test; the old one comes back after it.
class RegistryValue {
public:
    RegistryValue(std::wstring key, std::wstring name, std::wstring const& value)
        : m_key(std::move(key))
        , m_name(std::move(name))
    {
        HKEY handle = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot open the registry key");
        // An empty name addresses the key's default value.
        wchar_t const* name_or_default = m_name.empty() ? nullptr : m_name.c_str();
        wchar_t old[2048];
        // The size is given in bytes, and the query overwrites it with the byte count actually
        // read.
        DWORD size = sizeof old;
        DWORD type = 0;
        if (RegQueryValueExW(handle, name_or_default, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) {
            m_old = std::wstring(old, size / sizeof(wchar_t));
            m_old_type = type;
        }
        // The length counts the terminating null that REG_SZ data carries.
        RegSetValueExW(handle, name_or_default, 0, REG_SZ, reinterpret_cast<BYTE const*>(value.c_str()), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(handle);
    }
    ~RegistryValue()
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, KEY_WRITE, &handle) != ERROR_SUCCESS)
            return;
        wchar_t const* name = m_name.empty() ? nullptr : m_name.c_str();
        // m_old_type stays 0 when the query found nothing, which selects deletion.
        if (m_old_type)
            RegSetValueExW(handle, name, 0, m_old_type, reinterpret_cast<BYTE const*>(m_old.data()), static_cast<DWORD>(m_old.size() * sizeof(wchar_t)));
        else
            RegDeleteValueW(handle, name);
        RegCloseKey(handle);
    }

private:
    std::wstring m_key;
    std::wstring m_name;
    std::wstring m_old;
    DWORD m_old_type { 0 };
};

}
