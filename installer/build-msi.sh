#!/usr/bin/env bash
# The Windows Installer package, built with wixl (Debian's msitools) from an
# unpacked release folder (the release ZIP's one top-level folder):
#   installer/build-msi.sh RELEASE_DIR OUT.msi VERSION COMPANY MAKER_DIR PRODUCT_DIR
# It installs, per machine:
#   %ProgramFiles%\MAKER_DIR\PRODUCT_DIR\     the predeploy folder, where the
#       support library looks for tcorvexcrypto.dll; tpeloractrl.dll and the
#       tools beside it (pelorahost.exe finds the DLL there by default,
#       ktlogdecrypt.exe the crypto library)
#   ...\PRODUCT_DIR\doc\                      the documentation folder as it is
#       (share/doc/tpeloractrl/: licenses\ and the rest)
#   %ProgramData%\MAKER_DIR\PRODUCT_DIR\Pelora Posture\   the configuration
#       folder, empty, that only administrators and SYSTEM may write
#       (pelorahost secure-config-folder)
# and registers the DLL as the event source's message file
# (pelorahost register-eventsource), which removal undoes
# (unregister-eventsource: only what it added). No service is installed:
# the agent is the client's. The upgrade code is fixed, so a newer version
# replaces an older one in place (a major upgrade); an older one does not
# install over a newer. Component codes are derived from each file's place,
# the same in every version.
set -euo pipefail
SRC=$(cd "$1" && pwd) OUT=$2 VERSION=$3 COMPANY=$4 MAKER=$5 PRODUCT=$6
# Fixed for the life of the product: a new one would install beside the old.
UPGRADE_CODE=b89a3ecd-2654-4522-854e-8b5b2a866e1a
DOC=share/doc/tpeloractrl
command -v wixl >/dev/null || { echo "build-msi: wixl missing (Debian package wixl; scripts/setup.sh installs it)" >&2; exit 1; }
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-msi: version $VERSION is not MAJOR.MINOR.PATCH" >&2; exit 1; }
for f in bin/tpeloractrl.dll bin/tcorvexcrypto.dll bin/pelorahost.exe "$DOC/README.md"; do
  [ -f "$SRC/$f" ] || { echo "build-msi: $SRC has no $f" >&2; exit 1; }
done

xml() { local s=$1; s=${s//&/&amp;}; s=${s//</&lt;}; s=${s//>/&gt;}; s=${s//\"/&quot;}; printf '%s' "$s"; }
guid() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID("61b95154-9a16-4059-acd8-4fc33dd44559"), sys.argv[1])).upper())' "$1"; }
n=0
refs=""
# component VAR PLACE FILE [ID]: one file as a component of its own (the
# file its key path), appended to VAR.
component() {
  n=$((n + 1))
  local name; name=$(basename "$3")
  local id=${4:-f$n}
  printf -v "$1" '%s<Component Id="c%d" Guid="%s"><File Id="%s" Name="%s" Source="%s" KeyPath="yes"/></Component>\n' \
    "${!1}" "$n" "$(guid "$2/$name")" "$id" "$(xml "$name")" "$(xml "$3")"
  refs+="<ComponentRef Id=\"c$n\"/>"
}
bin=""
for f in tcorvexcrypto.dll tpeloractrl.dll pelorahost.exe ktlog.exe ktverify.exe ktlogdecrypt.exe; do
  [ -f "$SRC/bin/$f" ] || continue
  component bin predeploy "bin/$f" "f_${f//[.-]/_}"
done
# folder VAR REL: the files of the documentation folder's REL (and its
# folders, nested), appended to VAR. Each nested folder collects into a
# variable of its own, body_dN.
d=0
folder() {
  local var=$1 rel=$2 f
  for f in "$SRC/$DOC/$rel"*; do
    [ -f "$f" ] && component "$var" "doc/$rel" "$DOC/$rel$(basename "$f")"
  done
  for f in "$SRC/$DOC/$rel"*/; do
    [ -d "$f" ] || continue
    d=$((d + 1))
    local id=d$d name
    name=$(basename "$f")
    printf -v "body_$id" '%s' ""
    folder "body_$id" "$rel$name/"
    local body="body_$id"
    printf -v "$var" '%s<Directory Id="%s" Name="%s">%s</Directory>\n' "${!var}" "$id" "$(xml "$name")" "${!body}"
  done
}
doc=""
folder doc ""

wxs=$(mktemp --suffix=.wxs)
trap 'rm -f "$wxs"' EXIT
cat >"$wxs" <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="tpeloractrl $(xml "$VERSION")" Language="1033" Version="$(xml "$VERSION")"
           Manufacturer="$(xml "$COMPANY")" UpgradeCode="$UPGRADE_CODE">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="tpeloractrl $(xml "$VERSION"): the posture service plug-in and its tools"
             Manufacturer="$(xml "$COMPANY")"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of tpeloractrl is already installed."/>
    <Media Id="1" Cabinet="tpeloractrl.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="MAKERDIR" Name="$(xml "$MAKER")">
          <!-- The maker's folder goes with the last of its products. -->
          <Component Id="MakerFolder" Guid="$(guid maker-folder)">
            <RemoveFolder Id="RemoveMakerDir" On="uninstall"/>
          </Component>
          <Directory Id="INSTALLDIR" Name="$(xml "$PRODUCT")">
            $bin
            <Directory Id="DOCDIR" Name="doc">
              $doc
            </Directory>
          </Directory>
        </Directory>
      </Directory>
      <Directory Id="CommonAppDataFolder">
        <Directory Id="DATAMAKERDIR" Name="$(xml "$MAKER")">
          <!-- Removed on uninstalling when empty: another product's data keeps them. -->
          <Component Id="DataMakerFolder" Guid="$(guid data-maker-folder)">
            <RemoveFolder Id="RemoveDataMakerDir" On="uninstall"/>
          </Component>
          <Directory Id="DATAPRODUCTDIR" Name="$(xml "$PRODUCT")">
            <Component Id="DataProductFolder" Guid="$(guid data-product-folder)">
              <RemoveFolder Id="RemoveDataProductDir" On="uninstall"/>
            </Component>
            <Directory Id="CONFIGDIR" Name="Pelora Posture">
              <Component Id="ConfigFolder" Guid="$(guid config-folder)">
                <CreateFolder/>
                <RemoveFolder Id="RemoveConfigDir" On="uninstall"/>
              </Component>
            </Directory>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1" Title="tpeloractrl">
      $refs
      <ComponentRef Id="ConfigFolder"/>
      <ComponentRef Id="DataProductFolder"/>
      <ComponentRef Id="DataMakerFolder"/>
      <ComponentRef Id="MakerFolder"/>
    </Feature>
    <CustomAction Id="SecureConfigFolder" FileKey="f_pelorahost_exe" ExeCommand="secure-config-folder"
                  Execute="deferred" Impersonate="no" Return="check"/>
    <CustomAction Id="RegisterEventSource" FileKey="f_pelorahost_exe" ExeCommand="register-eventsource"
                  Execute="deferred" Impersonate="no" Return="check"/>
    <CustomAction Id="UnregisterEventSource" FileKey="f_pelorahost_exe" ExeCommand="unregister-eventsource"
                  Execute="deferred" Impersonate="no" Return="ignore"/>
    <!-- Numbered: wixl places Before/After outside the install script.
         Unregistering runs while pelorahost is still there (RemoveFiles is
         3500); the other two once it is installed (InstallFiles, 4000). -->
    <InstallExecuteSequence>
      <Custom Action="UnregisterEventSource" Sequence="3450">REMOVE~="ALL"</Custom>
      <Custom Action="SecureConfigFolder" Sequence="4010">NOT REMOVE~="ALL"</Custom>
      <Custom Action="RegisterEventSource" Sequence="4020">NOT REMOVE~="ALL"</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>
WXS
rm -f "$OUT"
# wixl takes the sources relative to the folder it runs in.
out_abs=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")
(cd "$SRC" && wixl -a x86 -o "$out_abs" "$wxs") || { echo "build-msi: wixl failed on:" >&2; cat -n "$wxs" >&2; exit 1; }
echo "$OUT"
