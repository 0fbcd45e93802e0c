#!/usr/bin/env bash
# Runs one Windows program under Wine (CTest's emulator for the windows preset).
exec wine "$@"
