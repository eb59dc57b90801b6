#!/usr/bin/env bash
# Installs, on Debian 12 as root, every package the build, the tests and the local demo need.
# Packages already present are left alone, so a second run costs only the dpkg queries.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  ccache                           # the compiler cache of scripts/test.sh
  qt6-base-dev                     # Core, Network, Gui, Widgets, Test, moc, offscreen platform
  qt6-translations-l10n            # Qt's own dialogs in French (qtbase_fr)
  libgtest-dev libgmock-dev        # tests
  libbenchmark-dev libssl-dev      # bench/ (OpenSSL is a reference point, not a dependency)
  python3 python3-aiosmtpd         # the real SMTP server of the integration tests and the demo
  openssl ca-certificates          # the TLS tests' certificates (openssl command); the trust store
  clang libclang-rt-14-dev         # the fuzz targets (clang 14: libFuzzer, ASan, UBSan)
  fonts-dejavu-extra               # the window's font (DejaVu Sans Condensed)
  dpkg-dev desktop-file-utils appstream  # the Debian packages: dpkg-shlibdeps, validators
  abigail-tools                    # the shared library's ABI check (abidw, abidiff)
  git git-email libmailtools-perl  # git send-email, a real caller of the sendmail face (no MTA comes
                                   # with them when recommends are left out)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
