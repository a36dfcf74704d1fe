// Which system-wide settings files the tool trusts on Windows, judged by their security
// descriptors. Wine neither keeps the descriptors a program sets nor enforces any: it turns them
// into the Unix file's mode and back, so a file on disk here can only say what its owner and
// everyone else may do. The judgement itself is shown on descriptors in memory; the files on disk
// show that the settings follow it. Neither shows that Windows keeps an operator out.

#include "app/Settings.h"
#include "app/SettingsTrust.h"

#include <windows.h>
// Needs <windows.h> first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <string>

namespace {

// Gives the file or folder the owner and the access rules of an SDDL text; true on success.
bool Protect(const QString& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return false;
    }
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const bool set = SetFileSecurityW(name.c_str(),
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                          PROTECTED_DACL_SECURITY_INFORMATION,
                                      descriptor) != 0;
    LocalFree(descriptor);
    return set;
}

// Administrators (BA) and the system (SY) may do anything; users (BU) may read.
constexpr const wchar_t* AdministratorsOnly = L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)";

TEST(SettingsTrust, OnlyRulesThatLetNoOrdinaryAccountChangeTheFileAreTrusted) {
    const struct {
        const char* what;
        const wchar_t* sddl;
        bool trusted;
    } cases[] = {
        {"administrators only", AdministratorsOnly, true},
        {"handed down to files the creator makes, not this one",
         L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;FR;;;BU)", true},
        {"users may write", L"O:BAD:P(A;;FA;;;BA)(A;;FRFW;;;BU)", false},
        {"authenticated users may append", L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;AU)", false},
        {"everyone may do anything", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;WD)", false},
        {"interactive users may change the rules", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;IU)", false},
        {"guests may delete it", L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;BG)", false},
        {"owned by the users group", L"O:BUD:P(A;;FA;;;BA)(A;;FR;;;BU)", false},
        {"no rules at all, so nobody but the owner", L"O:BAD:P", true},
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr))
            << c.what;
        EXPECT_EQ(OnlyAdministratorsCanChange(static_cast<const void*>(descriptor)), c.trusted)
            << c.what;
        LocalFree(descriptor);
    }
    // No list of rules, as opposed to an empty one, lets everybody do everything.
    SECURITY_DESCRIPTOR open{};
    PSID administrators = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, administrators, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_FALSE(OnlyAdministratorsCanChange(static_cast<const void*>(&open)));
    LocalFree(administrators);

    QTemporaryDir folder;
    EXPECT_FALSE(OnlyAdministratorsCanChange(folder.filePath("missing.ini")));
}

// The administrator's file is %PROGRAMDATA%\NuvarLex\stb-downloader.ini; in this test's Wine
// prefix nobody else uses it.
TEST(SettingsTrust, AccessSequenceCountsOnlyFromAFileThatAdministratorsAloneCanChange) {
    const QString file = SystemSettingsFile();
    ASSERT_TRUE(file.endsWith("/NuvarLex/stb-downloader.ini")) << file.toStdString();
    const QString folder = QFileInfo(file).absolutePath();
    QDir().mkpath(folder);
    {
        QSettings system(file, QSettings::IniFormat);
        system.setValue("Supervisor/AccessSequence", "Ab3;x9");
    }
    const struct {
        const char* what;
        const wchar_t* folderRules;
        const wchar_t* fileRules;
        std::u32string sequence;
    } cases[] = {
        {"both the administrators' own", AdministratorsOnly, AdministratorsOnly, U"Ab3;x9"},
        {"everyone may write the file", AdministratorsOnly, L"O:BAD:P(A;;FA;;;BA)(A;;FRFW;;;WD)",
         U""},
        {"everyone may add files to the folder", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;WD)",
         AdministratorsOnly, U""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Protect(folder, c.folderRules)) << c.what;
        ASSERT_TRUE(Protect(file, c.fileRules)) << c.what;
        EXPECT_EQ(ReadSettings().AccessSequence, c.sequence) << c.what;
    }
    QFile::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(OrganisationName);
    QCoreApplication::setApplicationName(ProgramName);
    return RUN_ALL_TESTS();
}
