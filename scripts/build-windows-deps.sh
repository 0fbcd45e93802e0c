#!/usr/bin/env bash
# Cross-builds static libusb and hidapi for the Windows DLL from Debian's
# source packages (verified by apt against Debian's keyring).
# Result: build/deps/windows/{include,lib}; rebuilt only when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/windows"
stamp="$prefix/.complete"
[ -f "$stamp" ] && exit 0

src="$deps/src"
apt_state="$deps/apt"
rm -rf "$src" "$prefix"
mkdir -p "$src" "$prefix/include" "$prefix/lib" "$apt_state/lists/partial"

# A private deb-src list, so the machine's own apt setup stays untouched.
cat > "$apt_state/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_state/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_state/lists" -qq)
apt-get "${apt_opts[@]}" update
(cd "$src" && apt-get "${apt_opts[@]}" source --download-only libusb-1.0 hidapi >/dev/null)
(cd "$src" && for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done)

host=x86_64-w64-mingw32
jobs=$(nproc)

libusb_dir=$(find "$src" -maxdepth 1 -type d -name 'libusb-1.0-*' | head -n1)
(
  cd "$libusb_dir"
  ./configure --host=$host --enable-static --disable-shared --prefix="$prefix" \
      CC=$host-gcc-posix CFLAGS="-O2" >/dev/null
  make -j"$jobs" >"$deps/libusb-build.log" 2>&1 || { cat "$deps/libusb-build.log"; exit 1; }
  make install >/dev/null
)

hidapi_dir=$(find "$src" -maxdepth 1 -type d -name 'hidapi-*' | head -n1)
cmake -S "$hidapi_dir" -B "$deps/hidapi-build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$deps/hidapi-build" -j"$jobs" >"$deps/hidapi-build.log" 2>&1 || { cat "$deps/hidapi-build.log"; exit 1; }
cmake --install "$deps/hidapi-build" >/dev/null

# hidapi's header marks its functions dllexport: drop the linker directives
# so the DLL does not re-export them.
for lib in "$prefix"/lib/libhidapi*.a; do
  $host-objcopy --remove-section .drectve "$lib"
done

touch "$stamp"
