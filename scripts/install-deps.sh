#!/usr/bin/env bash
# Installs the Debian packages Vantrel builds, tests and runs with. Idempotent and quiet: it asks
# dpkg which packages are missing and runs apt-get (with one `apt-get update`) only when some are.
# With --packages it only prints the package names, one a line.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang mold
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libisal-dev liblzma-dev libucl-dev liblz4-dev
  libsqlite3-0 libsqlite3-dev sqlite3
  libssl-dev libcurl4-openssl-dev libminizip-dev libxxhash-dev nlohmann-json3-dev
  libjpeg-dev libicu-dev uuid-dev libuemf-dev libemf-dev
  qt6-base-dev libqscintilla2-qt6-dev qt6-qpa-plugins qt6-translations-l10n
  xvfb xauth xdotool xxd fonts-liberation2 fonts-dejavu-core fonts-wine poppler-utils
  python3 python3-cryptography python3-xxhash locales
  nodejs curl netbase
  wrk nginx-light
  chromium chromium-driver
  osslsigncode
  gcovr
)

if [ "${1:-}" = "--packages" ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Comma-decimal locales, so tests can prove that nothing reads the C locale; de_DE, it_IT and
# pt_BR also group thousands with '.', which the number formats must not write. et_EE, lt_LT and
# tr_TR collate some letters out of code order or tell a dotted from a dotless i (the type-ahead).
for loc in fr_FR de_DE it_IT pt_BR et_EE lt_LT tr_TR; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$"; then
    echo "install-deps: generating ${loc}.UTF-8"
    if [ -f /etc/locale.gen ]; then
      $SUDO sed -i "s/^# *${loc}.UTF-8 UTF-8/${loc}.UTF-8 UTF-8/" /etc/locale.gen
      grep -q "^${loc}.UTF-8 UTF-8" /etc/locale.gen || echo "${loc}.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
    $SUDO localedef -i "$loc" -f UTF-8 "${loc}.UTF-8" >/dev/null 2>&1 || $SUDO locale-gen >/dev/null 2>&1
  fi
done
