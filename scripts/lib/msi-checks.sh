# shellcheck shell=bash
# The MSI installer under Wine's 64-bit msiexec, for scripts/windows-test.sh. Source it after
# that script has defined fail, check_upgrade, windows_path and program, sourced lib/version.sh
# and lib/library-checks.sh (and written the library), and set build, work, package and the Wine
# session; it defines functions only. check_installer runs the checks.

msi_product="NuvarLex STB Serial DownLoader"

# Wine's msiexec with the arguments given; sets msi_status.
run_msiexec() {
    msi_status=0
    WINEPATH= /usr/lib/wine/wine64 msiexec "$@" >/dev/null 2>&1 || msi_status=$?
}

# What `reg query KEY /s` shows of a key of the 64-bit registry, with Unix line ends; nothing
# when the key is not there.
registry() {
    local shown
    shown=$(WINEPATH= /usr/lib/wine/wine64 reg query "$1" /s 2>/dev/null) || return 0
    tr -d '\r' <<<"$shown"
}

# The entries of "Installed apps" for this product, one "KEY VERSION" a line.
installed_products() {
    registry 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' | awk -v name="$msi_product" '
        function flush() { if (shown == name) print key, version; shown = ""; version = "" }
        /^HKEY_/ { flush(); key = $0; next }
        $1 == "DisplayName" { sub(/^[ \t]*DisplayName[ \t]+REG_SZ[ \t]+/, ""); shown = $0 }
        $1 == "DisplayVersion" { version = $3 }
        END { flush() }'
}

# The files and folders of the Wine prefix's drive C: that an install may touch: all but Wine's
# own system folder and the temporary folders.
prefix_files() {
    (cd "$WINEPREFIX/drive_c" && find . \( -path ./windows -o -name Temp -o -name temp \) -prune \
        -o -print | LC_ALL=C sort)
}

check_installer() {
    local version msi previous installed menu settings user_settings
    version=$(project_version "$build")
    msi="$build/stb-downloader-$version-win64.msi"
    installed="$WINEPREFIX/drive_c/Program Files/$msi_product"
    settings="$WINEPREFIX/drive_c/ProgramData/NuvarLex/stb-downloader.ini"
    user_settings="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/NuvarLex/stb-downloader.ini"

    echo "-- the installer's tables: what Wine does not enforce"
    [ -f "$msi" ] || { fail "no installer $msi"; return; }
    [ "$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" {print $2}')" = "$version" ] ||
        fail "the installer's ProductVersion is not $version"
    # The settings folder: owned by the administrators, with its own rules only (protected from
    # those of %PROGRAMDATA%): full control for administrators and the system, read for users.
    msiinfo export "$msi" MsiLockPermissionsEx | tr -d '\r' | grep -qxF "$(printf '%s\t%s\t%s\t%s\t' \
        SettingsFolderRules SettingsFolder CreateFolder \
        'O:BAG:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)')" ||
        fail "the settings folder's security descriptor is not in the installer"
    msiinfo export "$msi" Directory | tr -d '\r' | grep -qxF "$(printf 'SettingsFolder\tCommonAppDataFolder\tNuvarLex')" ||
        fail "the settings folder is not %PROGRAMDATA%\\NuvarLex"
    msiinfo export "$msi" Directory | tr -d '\r' | grep -qxF "$(printf 'INSTALLDIR\tProgramFiles64Folder\t%s' "$msi_product")" ||
        fail "the program's folder is not in the 64-bit Program Files"

    echo "-- the previous version, installed silently"
    # A run that stopped half-way may have left the product in the prefix, and the settings
    # tests an empty settings folder.
    local product
    for product in $(installed_products | awk '{print $1}'); do
        run_msiexec /x "${product##*\\}" /qn
    done
    rmdir "$(dirname "$settings")" 2>/dev/null || true
    previous="${version%%.*}.$((${version#*.} - 1))"
    bash "$root/scripts/make-msi.sh" "$(dirname "$exe")" "$previous" "$work/previous.msi"
    prefix_files >"$work/files-before"
    run_msiexec /i "$(windows_path "$work/previous.msi")" /qn
    [ "$msi_status" -eq 0 ] || fail "msiexec /i of the previous version ended with $msi_status"
    [ "$(installed_products | awk '{print $NF}')" = "$previous" ] ||
        fail "after the previous version's install, Installed apps shows: $(installed_products)"

    echo "-- this version over it"
    run_msiexec /i "$(windows_path "$msi")" /qn
    [ "$msi_status" -eq 0 ] || fail "msiexec /i ended with $msi_status"
    [ "$(installed_products | awk '{print $NF}')" = "$version" ] ||
        fail "after the install over the previous version, Installed apps shows (one line each): $(installed_products)"
    diff -r "$(dirname "$exe")" "$installed" >"$work/diff" ||
        fail "the installed files differ from the zip's: $(cat "$work/diff")"
    # The package puts its Start menu folder under ProgramMenuFolder, which Windows resolves to
    # every account's Start menu for a per-machine install; Wine puts it into the installing
    # account's.
    menu=$(find "$WINEPREFIX/drive_c" -type d -path "*/Start Menu/Programs/$msi_product" | head -n 1)
    for entry in "STB Serial DownLoader.lnk" "STB Serial DownLoader manual.lnk"; do
        [ -f "$menu/$entry" ] || fail "no Start menu entry $entry"
    done
    msiinfo export "$msi" Shortcut | tr -d '\r' | awk -F'\t' '$1 == "ProgramEntry" {print $5, $6, $9}' |
        grep -qxF "[INSTALLDIR]stb-downloader.exe --choose-folder --port setting-or-auto stb_downloader.ico" ||
        fail "the Start menu entry does not start the program asking for the folder, on --port setting-or-auto, with its icon"
    local command='"C:\Program Files\NuvarLex STB Serial DownLoader\stb-downloader.exe" --port setting-or-auto "%1"'
    registry 'HKLM\Software\Classes\Directory\shell\stb-downloader\command' |
        grep -qF "REG_SZ    $command" ||
        fail "Explorer's folder entry: $(registry 'HKLM\Software\Classes\Directory\shell\stb-downloader')"
    registry 'HKLM\Software\Classes\Directory\shell\stb-downloader' |
        grep -qF "(Default)    REG_SZ    Upgrade a box from this folder" ||
        fail "Explorer's folder entry is not named: $(registry 'HKLM\Software\Classes\Directory\shell\stb-downloader')"

    echo "-- the installed program, as Explorer's folder entry starts it"
    local zip_program=$program
    program="$installed/stb-downloader.exe"
    check_upgrade "the installed program" "$work" --port setting-or-auto "$(windows_path "$package")"
    check_library_run "the installed program on a library" nlx2000 "$work" --port setting-or-auto \
        "$(windows_path "$library")"
    program=$zip_program

    echo "-- the removal: all it added goes, the settings stay"
    mkdir -p "$(dirname "$user_settings")"
    printf '[Link]\r\nPort=COM5\r\n' >"$settings"
    printf '[Link]\r\nPort=COM5\r\n' >"$user_settings"
    run_msiexec /x "$(windows_path "$msi")" /qn
    [ "$msi_status" -eq 0 ] || fail "msiexec /x ended with $msi_status"
    [ -z "$(installed_products)" ] || fail "after the removal, Installed apps shows: $(installed_products)"
    [ ! -e "$installed" ] || fail "the removal left $installed"
    [ -n "$menu" ] && [ ! -e "$menu" ] || fail "the removal left the Start menu folder"
    for key in 'HKLM\Software\Classes\Directory\shell\stb-downloader' 'HKLM\Software\NuvarLex'; do
        [ -z "$(registry "$key")" ] || fail "the removal left $key: $(registry "$key")"
    done
    [ -f "$settings" ] && [ -f "$user_settings" ] || fail "the removal took the settings"
    rm -f "$settings" "$user_settings"
    rmdir "$(dirname "$settings")" "$(dirname "$user_settings")"
    diff "$work/files-before" <(prefix_files) >"$work/diff" ||
        fail "the removal left other files than before the install (< before, > after): $(cat "$work/diff")"
}
