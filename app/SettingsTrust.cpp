#include "app/SettingsTrust.h"

#include <windows.h>
// Needs <windows.h> first.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Rights with which an account could change what the file says or who may change it: a folder's
// "add file" and "add folder" are the same bits as a file's "write data" and "append data".
constexpr ACCESS_MASK ChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                       FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                       WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct LocalDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalSid = std::unique_ptr<void, LocalDeleter>;

LocalSid SidOf(const wchar_t* text) {
    PSID sid = nullptr;
    ConvertStringSidToSidW(text, &sid);
    return LocalSid(sid);
}

// The account this program runs under, when it is not an administrator: a file it may change
// is as good as the operator's own.
std::vector<BYTE> OrdinaryAccount() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    std::vector<BYTE> user(SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER));
    DWORD length = 0;
    const bool known = GetTokenInformation(token, TokenUser, user.data(),
                                           static_cast<DWORD>(user.size()), &length);
    CloseHandle(token);
    const LocalSid administrators = SidOf(L"S-1-5-32-544");
    BOOL isAdministrator = FALSE;
    if (!known || !administrators ||
        !CheckTokenMembership(nullptr, administrators.get(), &isAdministrator) || isAdministrator) {
        return {};
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

}  // namespace

bool OnlyAdministratorsCanChange(const void* descriptor) {
    // Everyone, Authenticated Users, Users, Interactive, Guests, and Creator Owner (which stands
    // for whoever created an object where it applies).
    std::vector<LocalSid> ordinary;
    for (const wchar_t* text :
         {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545", L"S-1-5-4", L"S-1-5-32-546", L"S-1-3-0"}) {
        ordinary.push_back(SidOf(text));
    }
    std::vector<BYTE> self = OrdinaryAccount();
    const auto isOrdinary = [&](PSID sid) {
        for (const LocalSid& known : ordinary) {
            if (known && EqualSid(sid, known.get())) {
                return true;
            }
        }
        return !self.empty() && EqualSid(sid, self.data());
    };

    auto* const security = const_cast<void*>(descriptor);
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    BOOL present = FALSE;
    PACL rules = nullptr;
    BOOL rulesDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(security, &owner, &ownerDefaulted) ||
        !GetSecurityDescriptorDacl(security, &present, &rules, &rulesDefaulted)) {
        return false;
    }
    // No list of rules at all lets everybody do everything.
    if (!present || rules == nullptr || (owner != nullptr && isOrdinary(owner))) {
        return false;
    }
    for (DWORD i = 0; i < rules->AceCount; ++i) {
        void* rule = nullptr;
        if (!GetAce(rules, i, &rule)) {
            return false;
        }
        const auto* header = static_cast<const ACE_HEADER*>(rule);
        // A rule that is only handed down to what the folder will hold does not apply to it.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(rule);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & ChangingRights) != 0 && isOrdinary(sid)) {
            return false;
        }
    }
    return true;
}

bool OnlyAdministratorsCanChange(const QString& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = path.toStdWString();
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, LocalDeleter> keep(descriptor);
    return OnlyAdministratorsCanChange(static_cast<const void*>(descriptor));
}
