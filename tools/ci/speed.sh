#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI for the cores on other CPUs: the portable build for aarch64 under qemu,
# whose trace tests must match the Nuked OPL3 1.8 renders sample for sample.
# About 4 minutes on two cores (build included).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/aarch64_test.sh build-aarch64
