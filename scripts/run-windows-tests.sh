#!/usr/bin/env bash
# Placeholder until the Wine runner lands.
echo "no Windows tests yet"
