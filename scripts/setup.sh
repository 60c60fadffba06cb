#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, where missing.
set -euo pipefail

packages=(
    build-essential cmake ccache pkg-config patch
    juce-modules-source
    googletest libgtest-dev libbenchmark-dev
    xvfb xauth
    lv2-dev sordi
    lilv-utils lv2file lv2proc imagemagick
    jalv jackd2 jack-tools sndfile-tools
    fonts-dejavu-core
    locales
    valgrind
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
