#!/usr/bin/env bash
# Builds Vantrel and runs every test: installs what is missing, configures and builds in build/,
# then runs the whole ctest suite.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"
