#!/usr/bin/env bash
# Builds the library, the command and every test, and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset test
