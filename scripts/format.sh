#!/usr/bin/env bash
# Applies the project's clang-format style (.clang-format) to every C++ file in the tree;
# the test run's checks pass fails when a file differs from it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -- '*.cpp' '*.h' | xargs clang-format -i
